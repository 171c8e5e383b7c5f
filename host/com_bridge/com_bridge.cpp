#include "host/com_bridge/com_bridge.h"

#include "host/com_bridge/com_bridge_internal.h"

#include <atomic>
#include "platform/asp/text_codec.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/win32/registry.h"

namespace velk::asp {

using namespace bridge;

thread_local ComBridge::State* bridge::tlsBridge = nullptr;

namespace {
std::atomic<std::uint64_t> pagesBridged{0};
}  // namespace

bool bridge::OfThisPage(duk_context* ctx, duk_idx_t idx) {
  if (!tlsBridge) return false;
  duk_get_prop_string(ctx, idx, kPageKey);
  const bool ours = duk_is_number(ctx, -1) && duk_get_number(ctx, -1) == tlsBridge->page;
  duk_pop(ctx);
  return ours;
}

void bridge::MarkThisPage(duk_context* ctx) {
  duk_push_number(ctx, tlsBridge->page);
  duk_put_prop_string(ctx, -2, kPageKey);
}

namespace {

// --- natives for the prelude ----------------------------------------------------------

// JScript's error 429 for new ActiveXObject of an object that cannot be made.
constexpr HRESULT kCannotCreate = static_cast<HRESULT>(0x800A01ADu);

// Server.CreateObject(progid), or new ActiveXObject(progid) (activeX: with
// JScript's error when the object cannot be made).
duk_ret_t CreateObject(duk_context* ctx, bool activeX) {
  if (Bridge().host->MustStop()) ThrowComError(ctx, E_ABORT, "The page has ended.", "");
  std::u16string progid = JsText16(ctx, 0);
  std::string progid8 = Utf16ToUtf8(progid);
  CLSID clsid{};
  ComPtr<IDispatch> object;
  HRESULT hr;
  {
    // The ProgID, the class and its server from one look at each registry
    // file; the look ends before a script error can unwind past it.
    velk::RegistryLook look;
    hr = CLSIDFromProgID(progid.c_str(), &clsid);
    if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid());
  }
  // IIS's ASP 0177, with the HRESULT's own words.
  if (FAILED(hr) && activeX) ThrowComError(ctx, kCannotCreate, "Automation server can't create object", "");
  if (FAILED(hr)) ThrowComError(ctx, hr, StandardMessage(hr) + ": '" + progid8 + "'", "Server object", "ASP 0177",
                                "Server.CreateObject Failed");
  auto& b = Bridge();
  bool started = false;
  std::u16string hook = u"OnStartPage";
  LPOLESTR names[1] = {hook.data()};
  DISPID id = DISPID_UNKNOWN;
  if (SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
    if (!b.context) {
      hr = CreateScriptingContext(b.link, &b.context);
      if (FAILED(hr)) ThrowComError(ctx, hr, "The scripting context could not be made.", "Server object");
    }
    Variant arg(static_cast<IUnknown*>(b.context));
    DISPPARAMS params{arg.AsInput(), nullptr, 1, 0};
    EXCEPINFO ei{};
    UINT argErr = 0;
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &ei, &argErr);
    if (FAILED(hr)) ThrowInvokeFailure(ctx, hr, ei, hook);
    started = true;
  }
  std::size_t slot = PushDispatch(ctx, object.get());
  if (started) {
    b.slots[slot].started = true;
    b.started.push_back(slot);
  }
  if (b.host->MustStop()) ThrowComError(ctx, E_ABORT, "The page has ended.", "");
  return 1;
}

duk_ret_t NativeCreateObject(duk_context* ctx) { return CreateObject(ctx, false); }
duk_ret_t NativeActiveXObject(duk_context* ctx) { return CreateObject(ctx, true); }

duk_ret_t NativeIsObject(duk_context* ctx) {
  std::size_t slot = 0;
  duk_push_boolean(ctx, SlotOf(ctx, 0, &slot));
  return 1;
}

const duk_function_list_entry kBridgeNatives[] = {
    {"createObject", NativeCreateObject, 1}, {"activeXObject", NativeActiveXObject, 1}, {"isObject", NativeIsObject, 1},
    {"enumNew", NativeEnumNew, 1},           {"enumNext", NativeEnumNext, 1},
    {"enumReset", NativeEnumReset, 1},       {"vbaInfo", NativeVbaInfo, 1},
    {"vbaToArray", NativeVbaToArray, 1},     {"vbaGetItem", NativeVbaGetItem, 2},
    {"comPut", NativeComPut, 4},             {"getVarDate", NativeGetVarDate, 0},
    {nullptr, nullptr, 0}};

const duk_function_list_entry kTraps[] = {
    {"get", TrapGet, 3}, {"set", TrapSet, 4}, {"has", TrapHas, 2}, {"apply", TrapApply, 3}, {nullptr, nullptr, 0}};

}  // namespace

ComBridge::ComBridge(duk_context* ctx, PageHost& host) : state_(new State) {
  state_->ctx = ctx;
  state_->host = &host;
  state_->page = static_cast<double>(++pagesBridged);
  state_->link = std::make_shared<PageLink>();
  state_->link->services = &host;
  tlsBridge = state_;
}

ComBridge::~ComBridge() {
  EndPage();
  if (tlsBridge == state_) tlsBridge = nullptr;
  delete state_;
}

void ComBridge::InstallNatives(duk_context* ctx, duk_idx_t velkIndex) {
  velkIndex = duk_normalize_index(ctx, velkIndex);
  duk_put_function_list(ctx, velkIndex, kBridgeNatives);
  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  duk_put_function_list(ctx, -1, kTraps);
  duk_put_prop_string(ctx, -2, kHandlerKey);
  duk_pop(ctx);
}

void ComBridge::EndPage() {
  State& s = *state_;
  ComBridge::State* previous = tlsBridge;
  tlsBridge = state_;
  for (std::size_t slot : s.started) {
    IDispatch* d = s.slots[slot].dispatch;
    if (!d) continue;
    std::u16string hook = u"OnEndPage";
    LPOLESTR names[1] = {hook.data()};
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      EXCEPINFO ei{};
      UINT argErr = 0;
      d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, &ei, &argErr);
      SysFreeString(ei.bstrDescription);
      SysFreeString(ei.bstrSource);
      SysFreeString(ei.bstrHelpFile);
    }
  }
  s.started.clear();
  for (auto& slot : s.slots) {
    if (slot.dispatch) slot.dispatch->Release();
    slot.dispatch = nullptr;
  }
  for (auto*& e : s.enums) {
    if (e) e->Release();
    e = nullptr;
  }
  for (auto*& a : s.arrays) {
    if (a) SafeArrayDestroy(a);
    a = nullptr;
  }
  if (s.link) s.link->services = nullptr;
  if (s.context) s.context->Release();
  s.context = nullptr;
  tlsBridge = previous ? previous : state_;
}

bool ComBridge::StorableValue(duk_context* ctx, duk_idx_t idx, VARIANT* out) {
  idx = duk_normalize_index(ctx, idx);
  if (!duk_is_object(ctx, idx) || duk_is_function(ctx, idx)) return false;
  bool candidate = bridge::ArrayOf(ctx, idx) != nullptr;
  if (!candidate) {
    candidate = duk_get_prop_string(ctx, idx, bridge::kVarDateKey) != 0;  // a date a component gave
    duk_pop(ctx);
  }
  for (const char* ctor : {"Date", "VBArray"}) {
    if (candidate) break;
    duk_get_global_string(ctx, ctor);
    candidate = duk_is_function(ctx, -1) && duk_instanceof(ctx, idx, -1);
    duk_pop(ctx);
  }
  if (!candidate) return false;
  bridge::ToVariant(ctx, idx, out);
  return true;
}

void ComBridge::PushStoredValue(duk_context* ctx, const VARIANT& v) { bridge::PushVariant(ctx, v); }

}  // namespace velk::asp
