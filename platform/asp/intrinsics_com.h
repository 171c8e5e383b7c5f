// The page intrinsics as COM objects, for the components that take them in
// OnStartPage: the scripting context (IScriptingContext, also reachable by
// dispatch) hands out Request, Response, Server and Application, each an
// IDispatch object whose members carry the classic names.
//
// Members, as the components use them:
//   Request      TotalBytes (get, long; a double past 2^31 - 1 bytes); BinaryRead(count) -> VT_ARRAY|VT_UI1,
//                a VT_BYREF count is set to the bytes read; ServerVariables,
//                QueryString, Form (get, collections; "HTTP_" + a header name
//                finds that header); Item (default: QueryString, Form, then
//                ServerVariables).
//   Response     Write, BinaryWrite, AddHeader, ContentType, Charset, CodePage,
//                Status, Buffer, CacheControl, Flush, Clear, End (ends the page:
//                the script stops), IsClientConnected, Redirect; for
//                components, IResponseFileSend (scripting_context.h).
//   Server       CreateObject, MapPath, ScriptTimeout (get/put), URLEncode,
//                URLPathEncode, HTMLEncode.
//   Application  Value (default, get/put by name), Contents (the same store),
//                Lock, Unlock.
// A collection's default member Item(name or 1-based index) answers the text
// as VT_BSTR, VT_EMPTY when absent; Count, Key(index) and _NewEnum (the names).
//
// Ownership and lifetime: the objects reach the page through a PageLink that
// the page owner cuts when the page ends (EndPage); after that every member
// answers E_UNEXPECTED, so a component that keeps an intrinsic too long
// cannot touch a finished page. Apartment-threaded: used on the page's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/asp/application.h"
#include "platform/asp/scripting_context.h"
#include "platform/asp/request.h"
#include "platform/asp/response.h"
#include "platform/com/ptr.h"

namespace velk::asp {

// What the COM intrinsics reach of a page.
class PageServices {
 public:
  virtual ~PageServices() = default;
  virtual AspRequest& Request() = 0;
  virtual AspResponse& Response() = 0;
  virtual AspApplication& Application() = 0;
  virtual int ScriptTimeout() const = 0;
  virtual void SetScriptTimeout(int seconds) = 0;
  // Empty when the path leads outside the site.
  virtual std::string MapPath(const std::string& path) const = 0;
};

struct PageLink {
  PageServices* services = nullptr;  // null once the page has ended
};

// A new scripting context for the page behind link, with one reference.
HRESULT CreateScriptingContext(std::shared_ptr<PageLink> link, IScriptingContext** out);

// The value of a request field as components receive it: a string list whose
// default member Item() is the values joined by ", " (VT_EMPTY when the field
// is absent), Item(i) the i-th value (1-based), Count and _NewEnum (the
// values). Immutable; it needs no page, so it may outlive one.
HRESULT NewStringList(std::vector<std::u16string> values, IDispatch** out);

}  // namespace velk::asp
