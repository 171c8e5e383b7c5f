// Internals of the JScript <-> COM bridge (com_bridge.h), shared by its
// files: the page's bridge state (one per page thread, reached through the
// thread's current bridge), the hidden keys of script views, and the pieces
// each file offers the others. Not for use outside the bridge.
//
//   com_bridge.cpp             the bridge object, Server.CreateObject, the natives table
//   com_bridge_values.cpp      VARIANT <-> script value conversion
//   com_bridge_traps.cpp       script views of IDispatch objects (proxy traps)
//   com_bridge_vbarray.cpp     SAFEARRAY handles and VBArray
//   com_bridge_enumerator.cpp  Enumerator over IEnumVARIANT
//   com_bridge_errors.cpp      COM errors as script exceptions
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duktape.h"
#include "host/com_bridge/com_bridge.h"
#include "platform/asp/intrinsics_com.h"
#include "host/script/script_engine.h"
#include "platform/com/types.h"

namespace velk::asp {
namespace bridge {

// See script_engine.cpp: blame the script line, not the C++ source.
constexpr duk_errcode_t kBlameScriptLine = 1L << 24;
// Hidden keys (never visible to scripts; reads through a proxy reach its target).
constexpr const char* kSlotKey = "\xFF" "velkSlot";
constexpr const char* kArrayKey = "\xFF" "velkArray";
// The page whose bridge a view or array handle belongs to (State::page).
constexpr const char* kPageKey = "\xFF" "velkPage";
constexpr const char* kDispIdKey = "\xFF" "velkDispId";
constexpr const char* kOwnerKey = "\xFF" "velkOwner";  // keeps the object's view alive
constexpr const char* kValueKey = "\xFF" "velkValue";  // a member's value read without arguments
constexpr const char* kHandlerKey = "velkDispatchHandler";
constexpr const char* kVarDateKey = "\xFF" "velkVarDate";          // on the prototype of date values
constexpr const char* kVarDateProtoKey = "velkVarDateProto";        // in the stash
// The values of a request field on the prelude's string list (a script array).
constexpr const char* kStringListKey = "__velkValues";
// Script-side names the bridge's views answer as absent instead of raising 438.
constexpr std::string_view kPreludePrefix = "__velk";

// JScript's error 438, "Object doesn't support this property or method": what
// reading or writing a member an object does not have raises.
constexpr HRESULT kNoSuchMember = static_cast<HRESULT>(0x800A01B6u);

struct Member {
  bool known = false;
  DISPID id = DISPID_UNKNOWN;
  bool typed = false;       // kinds come from type information
  bool property = false;    // a get that needs no argument
  bool callable = false;    // a method, or a get that needs arguments
  bool putRef = false;      // only a by-reference put
  bool optionalArgs = false;  // a property whose arguments may all be left out
};

struct Slot {
  IDispatch* dispatch = nullptr;  // one reference, or null once released
  std::map<std::u16string, Member> members;
  bool started = false;           // OnStartPage was called
};

}  // namespace bridge

struct ComBridge::State {
  duk_context* ctx = nullptr;
  PageHost* host = nullptr;
  std::vector<bridge::Slot> slots;
  std::vector<std::size_t> started;  // in creation order
  std::vector<std::size_t> freeSlots;  // released views, for reuse (a loop over items makes many)
  std::vector<IEnumVARIANT*> enums;
  std::vector<SAFEARRAY*> arrays;
  // This bridge's number among all pages': a view or array handle that
  // outlives its page (in a reference cycle, until the heap is next
  // collected) carries another, and is then nothing to the bridge.
  double page = 0;
  std::shared_ptr<PageLink> link;
  IScriptingContext* context = nullptr;
};

namespace bridge {

// The bridge of the page running on this thread (null between pages).
extern thread_local ComBridge::State* tlsBridge;
inline ComBridge::State& Bridge() { return *tlsBridge; }
// Whether the object at idx carries the page number of this thread's bridge.
bool OfThisPage(duk_context* ctx, duk_idx_t idx);
// Marks the object on the top of the stack as this page's.
void MarkThisPage(duk_context* ctx);

// Script text <-> UTF-16 (the engine keeps CESU-8).
std::u16string JsText16(duk_context* ctx, duk_idx_t i);
void PushText16(duk_context* ctx, std::u16string_view s);

// Errors (com_bridge_errors.cpp).
std::string StandardMessage(HRESULT hr);
// Throws a script exception carrying number, description and source (and,
// for a failure IIS numbers, its ASP code and short title).
[[noreturn]] void ThrowComError(duk_context* ctx, HRESULT number, const std::string& description,
                                const std::string& source, const char* aspCode = nullptr,
                                const char* aspTitle = nullptr);
// The failure of an Invoke as a script exception (frees ei's texts).
[[noreturn]] void ThrowInvokeFailure(duk_context* ctx, HRESULT hr, EXCEPINFO& ei, const std::u16string& member);

// Values (com_bridge_values.cpp).
void PushVariant(duk_context* ctx, const VARIANT& v);
void ToVariant(duk_context* ctx, duk_idx_t idx, VARIANT* out);
void PushVarDate(duk_context* ctx, double ms);
duk_ret_t NativeGetVarDate(duk_context* ctx);

// Object views (com_bridge_traps.cpp).
bool SlotOf(duk_context* ctx, duk_idx_t idx, std::size_t* slot);
IDispatch* DispatchOf(duk_context* ctx, duk_idx_t idx);
// Pushes a script view of d (adds a reference of its own); null for null.
std::size_t PushDispatch(duk_context* ctx, IDispatch* d);
// d's default member (DISPID_VALUE) read as a property into *out (empty):
// false when the read fails, the error's texts freed (a view's toString and
// valueOf, and Response.Write of a component's object).
bool ReadDefaultValue(IDispatch* d, VARIANT* out);
duk_ret_t TrapGet(duk_context* ctx);
duk_ret_t TrapSet(duk_context* ctx);
duk_ret_t TrapHas(duk_context* ctx);
duk_ret_t TrapApply(duk_context* ctx);
duk_ret_t NativeComPut(duk_context* ctx);

// Arrays (com_bridge_vbarray.cpp).
// A copy of psa as an opaque script value (what VBArray takes).
void PushArrayHandle(duk_context* ctx, SAFEARRAY* psa);
SAFEARRAY* ArrayOf(duk_context* ctx, duk_idx_t idx);
duk_ret_t NativeVbaInfo(duk_context* ctx);
duk_ret_t NativeVbaToArray(duk_context* ctx);
duk_ret_t NativeVbaGetItem(duk_context* ctx);

// Enumerators (com_bridge_enumerator.cpp).
duk_ret_t NativeEnumNew(duk_context* ctx);
duk_ret_t NativeEnumNext(duk_context* ctx);
duk_ret_t NativeEnumReset(duk_context* ctx);

}  // namespace bridge
}  // namespace velk::asp
