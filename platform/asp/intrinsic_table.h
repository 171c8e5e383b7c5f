// The ASP intrinsics' members, each named once: the object it belongs to, its
// name as spelled, whether it is a method or a property (read, write, or
// both), and its dispatch id on the COM objects that components reach through
// IScriptingContext. The COM dispatch tables (intrinsics_com.cpp) take their
// ids from here, the script host takes its member names from here (for the
// case-blind lookup COM gives), and a test holds the script side's objects to
// exactly these members. A member the COM objects do not expose (the script
// side has more: collections' Key, cookies, ASPError...) has kScriptOnly as
// its id.
//
// Guaranteed: every (object, name) pair is listed once (checked here); a
// dispatch id asked for a pair not listed, script-only, or used as another
// kind (a method read as a property) does not compile.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/com/types.h"

namespace velk::asp {

enum class IntrinsicObject {
  kRequest,
  kRequestCollection,  // QueryString, Form, ServerVariables, Cookies, ClientCertificate
  kFieldValues,        // the values of one request field: Request.QueryString("a")
  kRequestCookie,      // Request.Cookies("c"): the cookie's keys
  kResponse,
  kResponseCookies,    // Response.Cookies
  kResponseCookie,     // Response.Cookies("c")
  kServer,
  kAspError,           // Server.GetLastError()
  kApplication,
  kApplicationContents,  // Application.Contents
};

enum class MemberKind { kMethod, kGet, kPut, kGetPut };

// The id of a member only the script side has.
inline constexpr DISPID kScriptOnly = DISPID_UNKNOWN;

struct IntrinsicMember {
  IntrinsicObject object;
  std::string_view name;
  MemberKind kind;
  DISPID id;
};

namespace intrinsic_detail {
using enum IntrinsicObject;
using enum MemberKind;

inline constexpr IntrinsicMember kIntrinsicMembers[] = {
    // Request: called as Request("name"), the first collection holding it.
    {kRequest, "Item", kGet, DISPID_VALUE},
    {kRequest, "TotalBytes", kGet, 1},
    {kRequest, "BinaryRead", kMethod, 2},
    {kRequest, "ServerVariables", kGet, 3},
    {kRequest, "QueryString", kGet, 4},
    {kRequest, "Form", kGet, 5},
    {kRequest, "Cookies", kGet, kScriptOnly},
    {kRequest, "ClientCertificate", kGet, kScriptOnly},
    // A request collection (called as c("name") or c(index)).
    {kRequestCollection, "Item", kGet, DISPID_VALUE},
    {kRequestCollection, "Count", kGet, 1},
    {kRequestCollection, "Key", kGet, 2},
    // A field's values (called as v(index); v() is all of them joined).
    {kFieldValues, "Item", kGet, DISPID_VALUE},
    {kFieldValues, "Count", kGet, 1},
    // A request cookie (c=k1=v1&k2=v2: c("k1")).
    {kRequestCookie, "Item", kGet, kScriptOnly},
    {kRequestCookie, "Key", kGet, kScriptOnly},
    {kRequestCookie, "HasKeys", kGet, kScriptOnly},
    {kRequestCookie, "Count", kGet, kScriptOnly},
    // Response
    {kResponse, "Write", kMethod, 1},
    {kResponse, "BinaryWrite", kMethod, 2},
    {kResponse, "AddHeader", kMethod, 3},
    {kResponse, "ContentType", kGetPut, 4},
    {kResponse, "Charset", kGetPut, 5},
    {kResponse, "CodePage", kGetPut, 6},
    {kResponse, "Status", kGetPut, 7},
    {kResponse, "Buffer", kGetPut, 8},
    {kResponse, "Flush", kMethod, 9},
    {kResponse, "Clear", kMethod, 10},
    {kResponse, "End", kMethod, 11},
    {kResponse, "IsClientConnected", kGet, 12},
    {kResponse, "CacheControl", kGetPut, 13},
    {kResponse, "Redirect", kMethod, 14},
    {kResponse, "AppendToLog", kMethod, kScriptOnly},
    {kResponse, "Expires", kGetPut, kScriptOnly},
    {kResponse, "ExpiresAbsolute", kGetPut, kScriptOnly},
    {kResponse, "LCID", kGetPut, kScriptOnly},
    {kResponse, "PICS", kPut, kScriptOnly},
    {kResponse, "Cookies", kGet, kScriptOnly},
    // Response.Cookies (called as Response.Cookies("c"))
    {kResponseCookies, "Item", kGet, kScriptOnly},
    {kResponseCookies, "Key", kGet, kScriptOnly},
    {kResponseCookies, "Count", kGet, kScriptOnly},
    // One response cookie: its value set as Response.Cookies("c") = v, its
    // keys as Response.Cookies("c")("k") = v; the attributes are write-only.
    {kResponseCookie, "Item", kGet, kScriptOnly},
    {kResponseCookie, "Expires", kPut, kScriptOnly},
    {kResponseCookie, "Domain", kPut, kScriptOnly},
    {kResponseCookie, "Path", kPut, kScriptOnly},
    {kResponseCookie, "Secure", kPut, kScriptOnly},
    {kResponseCookie, "HasKeys", kGet, kScriptOnly},
    // Server
    {kServer, "CreateObject", kMethod, 1},
    {kServer, "MapPath", kMethod, 2},
    {kServer, "ScriptTimeout", kGetPut, 3},
    {kServer, "URLEncode", kMethod, 4},
    {kServer, "HTMLEncode", kMethod, 5},
    {kServer, "URLPathEncode", kMethod, 6},
    {kServer, "Execute", kMethod, kScriptOnly},
    {kServer, "Transfer", kMethod, kScriptOnly},
    {kServer, "GetLastError", kMethod, kScriptOnly},
    // ASPError (read-only properties)
    {kAspError, "ASPCode", kGet, kScriptOnly},
    {kAspError, "Number", kGet, kScriptOnly},
    {kAspError, "Source", kGet, kScriptOnly},
    {kAspError, "Category", kGet, kScriptOnly},
    {kAspError, "File", kGet, kScriptOnly},
    {kAspError, "Line", kGet, kScriptOnly},
    {kAspError, "Column", kGet, kScriptOnly},
    {kAspError, "Description", kGet, kScriptOnly},
    {kAspError, "ASPDescription", kGet, kScriptOnly},
    // Application (called as Application("name"), assigned as Application("name") = v)
    {kApplication, "Value", kGetPut, DISPID_VALUE},
    {kApplication, "Lock", kMethod, 1},
    {kApplication, "Unlock", kMethod, 2},
    {kApplication, "Contents", kGet, 3},
    {kApplication, "StaticObjects", kGet, kScriptOnly},
    // Application.Contents
    {kApplicationContents, "Item", kGet, kScriptOnly},
    {kApplicationContents, "Key", kGet, kScriptOnly},
    {kApplicationContents, "Count", kGet, kScriptOnly},
    {kApplicationContents, "Remove", kMethod, kScriptOnly},
    {kApplicationContents, "RemoveAll", kMethod, kScriptOnly},
};
}  // namespace intrinsic_detail

using intrinsic_detail::kIntrinsicMembers;

namespace intrinsic_detail {
consteval bool EachMemberOnce() {
  constexpr std::size_t count = sizeof kIntrinsicMembers / sizeof kIntrinsicMembers[0];
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = i + 1; j < count; ++j)
      if (kIntrinsicMembers[i].object == kIntrinsicMembers[j].object &&
          kIntrinsicMembers[i].name == kIntrinsicMembers[j].name)
        return false;
  return true;
}
static_assert(EachMemberOnce(), "an intrinsic member is listed twice");
}  // namespace intrinsic_detail

// Whether a member of kind `kind` can be used as `use` (kMethod, kGet or kPut).
constexpr bool IntrinsicKindAllows(MemberKind kind, MemberKind use) {
  if (kind == use) return true;
  return kind == MemberKind::kGetPut && (use == MemberKind::kGet || use == MemberKind::kPut);
}

// The dispatch id of object's member name, used as `use`; a pair that is not
// listed, is script-only, or is of another kind has none (the call then does
// not compile).
consteval DISPID IntrinsicDispId(IntrinsicObject object, std::string_view name, MemberKind use) {
  for (const IntrinsicMember& m : kIntrinsicMembers) {
    if (m.object == object && m.name == name) {
      if (m.id == kScriptOnly) throw "the member is not on the COM object";
      if (!IntrinsicKindAllows(m.kind, use)) throw "the member is of another kind";
      return m.id;
    }
  }
  throw "no such intrinsic member";
}

}  // namespace velk::asp
