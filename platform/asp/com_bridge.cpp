#include "platform/asp/com_bridge.h"

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "platform/asp/intrinsics_com.h"
#include "platform/asp/script_engine.h"
#include "platform/asp/text_codec.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace velk::asp {
namespace {

// See script_engine.cpp: blame the script line, not the C++ source.
constexpr duk_errcode_t kBlameScriptLine = 1L << 24;
// Hidden keys (never visible to scripts; reads through a proxy reach its target).
constexpr const char* kSlotKey = "\xFF" "velkSlot";
constexpr const char* kArrayKey = "\xFF" "velkArray";
constexpr const char* kDispIdKey = "\xFF" "velkDispId";
constexpr const char* kOwnerKey = "\xFF" "velkOwner";  // keeps the object's view alive
constexpr const char* kHandlerKey = "velkDispatchHandler";

struct Member {
  bool known = false;
  DISPID id = DISPID_UNKNOWN;
  bool typed = false;       // kinds come from type information
  bool property = false;    // a get that needs no argument
  bool callable = false;    // a method, or a get that needs arguments
  bool putRef = false;      // only a by-reference put
};

struct Slot {
  IDispatch* dispatch = nullptr;  // one reference, or null once released
  std::map<std::u16string, Member> members;
  bool started = false;           // OnStartPage was called
};

}  // namespace

struct ComBridge::State {
  duk_context* ctx = nullptr;
  PageHost* host = nullptr;
  std::vector<Slot> slots;
  std::vector<std::size_t> started;  // in creation order
  std::vector<std::size_t> freeSlots;  // released views, for reuse (a loop over items makes many)
  std::vector<IEnumVARIANT*> enums;
  std::vector<SAFEARRAY*> arrays;
  std::shared_ptr<PageLink> link;
  IScriptingContext* context = nullptr;
};

namespace {

thread_local ComBridge::State* tlsBridge = nullptr;

ComBridge::State& Bridge() { return *tlsBridge; }

std::u16string JsText16(duk_context* ctx, duk_idx_t i) {
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, i, &len);
  return Utf8ToUtf16(std::string_view(s, len));
}

void PushText16(duk_context* ctx, std::u16string_view s) {
  std::string cesu = Utf16ToCesu8(s);
  duk_push_lstring(ctx, cesu.data(), cesu.size());
}

std::u16string BstrView(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

std::string StandardMessage(HRESULT hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80020003: return "Object doesn't support this property or method";
    case 0x80020004: return "Argument not optional";
    case 0x80020005: return "Type mismatch";
    case 0x80020006: return "Unknown name";
    case 0x80020007: return "Named arguments are not supported";
    case 0x8002000B: return "Subscript out of range";
    case 0x8002000E: return "Wrong number of arguments or invalid property assignment";
    case 0x8002000A: return "Overflow";
    case 0x80070057: return "Invalid procedure call or argument";
    case 0x8007000E: return "Out of memory";
    case 0x80004001: return "Not implemented";
    case 0x80004005: return "Unspecified error";
    case 0x8000FFFF: return "Catastrophic failure";
    case 0x800401F3: return "Invalid class string";
    case 0x80040154: return "Class not registered";
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
      return buf;
    }
  }
}

// Throws a script exception carrying number, description and source.
[[noreturn]] void ThrowComError(duk_context* ctx, HRESULT number, const std::string& description,
                                const std::string& source) {
  std::string text = Utf16ToCesu8(Utf8ToUtf16(description));
  duk_push_error_object_raw(ctx, DUK_ERR_ERROR | kBlameScriptLine, nullptr, 0, "%s", text.c_str());
  duk_push_number(ctx, static_cast<double>(static_cast<std::int32_t>(number)));
  duk_put_prop_string(ctx, -2, "number");
  duk_push_string(ctx, text.c_str());
  duk_put_prop_string(ctx, -2, "description");
  std::string src = Utf16ToCesu8(Utf8ToUtf16(source));
  duk_push_string(ctx, src.c_str());
  duk_put_prop_string(ctx, -2, "source");
  (void)duk_throw(ctx);
  std::abort();
}

// The failure of an Invoke as a script exception: the exception information
// when the object gave one, else the thread's error information, else a
// standard text for the HRESULT.
[[noreturn]] void ThrowInvokeFailure(duk_context* ctx, HRESULT hr, EXCEPINFO& ei, const std::u16string& member) {
  HRESULT number = hr;
  std::u16string description, source;
  if (hr == DISP_E_EXCEPTION) {
    if (ei.pfnDeferredFillIn) ei.pfnDeferredFillIn(&ei);
    if (ei.scode != 0) number = ei.scode;
    else if (ei.wCode != 0) number = static_cast<HRESULT>(0x80040000u + ei.wCode);
    description = BstrView(ei.bstrDescription);
    source = BstrView(ei.bstrSource);
  } else {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Receive()) == S_OK && info) {
      Bstr d, s;
      info->GetDescription(d.Receive());
      info->GetSource(s.Receive());
      description = std::u16string(d.view());
      source = std::u16string(s.view());
    }
  }
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  ei = EXCEPINFO{};
  std::string text = Utf16ToUtf8(description);
  if (text.empty()) text = StandardMessage(number) + (member.empty() ? "" : ": '" + Utf16ToUtf8(member) + "'");
  ThrowComError(ctx, number, text, Utf16ToUtf8(source));
}

void PushVariant(duk_context* ctx, const VARIANT& v);
void ToVariant(duk_context* ctx, duk_idx_t idx, VARIANT* out);

// --- object views -------------------------------------------------------------------

bool SlotOf(duk_context* ctx, duk_idx_t idx, std::size_t* slot) {
  if (!duk_is_object(ctx, idx)) return false;
  duk_get_prop_string(ctx, idx, kSlotKey);
  bool ok = duk_is_number(ctx, -1);
  if (ok) *slot = static_cast<std::size_t>(duk_get_uint(ctx, -1));
  duk_pop(ctx);
  return ok && *slot < Bridge().slots.size();
}

IDispatch* DispatchOf(duk_context* ctx, duk_idx_t idx) {
  std::size_t slot = 0;
  if (!SlotOf(ctx, idx, &slot)) return nullptr;
  IDispatch* d = Bridge().slots[slot].dispatch;
  if (!d) ThrowComError(ctx, E_UNEXPECTED, "The object has been released.", "");
  return d;
}

duk_ret_t FinalizeTarget(duk_context* ctx) {
  std::size_t slot = 0;
  if (tlsBridge && SlotOf(ctx, 0, &slot)) {
    Slot& s = Bridge().slots[slot];
    // Objects the page created stay until OnEndPage; views of other objects go now.
    if (s.dispatch && !s.started) {
      s.dispatch->Release();
      s.dispatch = nullptr;
      s.members.clear();
      Bridge().freeSlots.push_back(slot);
    }
  }
  return 0;
}

duk_ret_t TargetCall(duk_context*) { return 0; }  // calls go through the proxy's apply trap

// Pushes a script view of d (adds a reference of its own); null for null.
std::size_t PushDispatch(duk_context* ctx, IDispatch* d) {
  if (!d) {
    duk_push_null(ctx);
    return static_cast<std::size_t>(-1);
  }
  auto& b = Bridge();
  std::size_t slot;
  if (!b.freeSlots.empty()) {
    slot = b.freeSlots.back();
    b.freeSlots.pop_back();
  } else {
    slot = b.slots.size();
    b.slots.emplace_back();
  }
  b.slots[slot] = Slot{};
  b.slots[slot].dispatch = d;
  d->AddRef();
  duk_push_c_function(ctx, TargetCall, DUK_VARARGS);
  duk_push_uint(ctx, static_cast<duk_uint_t>(slot));
  duk_put_prop_string(ctx, -2, kSlotKey);
  duk_push_c_function(ctx, FinalizeTarget, 2);
  duk_set_finalizer(ctx, -2);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kHandlerKey);
  duk_remove(ctx, -2);
  duk_push_proxy(ctx, 0);
  return slot;
}

Member Lookup(std::size_t slotIndex, const std::u16string& name) {
  Slot& slot = Bridge().slots[slotIndex];
  auto it = slot.members.find(name);
  if (it != slot.members.end()) return it->second;
  Member m;
  std::u16string copy = name;
  LPOLESTR names[1] = {copy.data()};
  if (SUCCEEDED(slot.dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &m.id))) {
    m.known = true;
    ComPtr<ITypeInfo> info;
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(slot.dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive())) && info &&
        SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
      bool hasPut = false;
      for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* fd = nullptr;
        if (FAILED(info->GetFuncDesc(i, &fd)) || !fd) continue;
        if (fd->memid == m.id) {
          m.typed = true;
          if (fd->invkind == INVOKE_FUNC) m.callable = true;
          if (fd->invkind == INVOKE_PROPERTYGET) {
            if (fd->cParams - fd->cParamsOpt <= 0) m.property = true;
            else m.callable = true;
          }
          if (fd->invkind == INVOKE_PROPERTYPUT) hasPut = true;
          if (fd->invkind == INVOKE_PROPERTYPUTREF) m.putRef = true;
        }
        info->ReleaseFuncDesc(fd);
      }
      if (hasPut) m.putRef = false;
      info->ReleaseTypeAttr(attr);
    }
  }
  slot.members[name] = m;
  return m;
}

// Invokes a member with the script values at [first, first + count) and
// pushes the result (nothing for a put).
void Invoke(duk_context* ctx, IDispatch* d, DISPID id, WORD flags, duk_idx_t first, duk_idx_t count,
            const std::u16string& memberName) {
  std::vector<Variant> args(static_cast<std::size_t>(count));
  for (duk_idx_t i = 0; i < count; ++i) ToVariant(ctx, first + i, args[count - 1 - i].AsInput());
  DISPID named = DISPID_PROPERTYPUT;
  bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  DISPPARAMS params{count ? reinterpret_cast<VARIANT*>(args.data()) : nullptr, put ? &named : nullptr,
                    static_cast<UINT>(count), put ? 1u : 0u};
  Variant result;
  EXCEPINFO ei{};
  UINT argErr = 0;
  HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, put ? nullptr : result.Receive(), &ei,
                         &argErr);
  args.clear();
  if (FAILED(hr)) ThrowInvokeFailure(ctx, hr, ei, memberName);
  if (Bridge().host->MustStop()) ThrowComError(ctx, E_ABORT, "The page has ended.", "");
  if (!put) PushVariant(ctx, result.get());
}

// Invokes the member that the member function on top of the stack stands
// for (popped) with the call's arguments [0, count).
void InvokeMemberFunction(duk_context* ctx, WORD flags, duk_idx_t count) {
  duk_get_prop_string(ctx, -1, kOwnerKey);
  IDispatch* d = DispatchOf(ctx, -1);
  duk_get_prop_string(ctx, -2, kDispIdKey);
  DISPID id = duk_get_int(ctx, -1);
  duk_get_prop_string(ctx, -3, "name");
  std::u16string name = JsText16(ctx, -1);
  duk_pop_n(ctx, 4);
  if (!d) ThrowComError(ctx, E_UNEXPECTED, "The object has been released.", "");
  Invoke(ctx, d, id, flags, 0, count, name);
}

duk_ret_t MemberCall(duk_context* ctx) {
  duk_idx_t count = duk_get_top(ctx);
  duk_push_current_function(ctx);
  InvokeMemberFunction(ctx, DISPATCH_METHOD | DISPATCH_PROPERTYGET, count);
  return 1;
}

// obj.Member.put(index..., value): the property put with index arguments
// that classic JScript writes as obj.Member(index...) = value, which is no
// assignment target in ECMAScript (JsonObject's obj.Item.put("name", 1)).
duk_ret_t MemberPut(duk_context* ctx) {
  duk_idx_t count = duk_get_top(ctx);
  if (count < 1) ThrowComError(ctx, DISP_E_BADPARAMCOUNT, StandardMessage(DISP_E_BADPARAMCOUNT), "");
  duk_push_this(ctx);
  InvokeMemberFunction(ctx, DISPATCH_PROPERTYPUT, count);
  return 0;
}

// A function that calls member id of the object whose view is at owner.
void PushMemberFunction(duk_context* ctx, duk_idx_t owner, DISPID id, const std::u16string& name) {
  owner = duk_require_normalize_index(ctx, owner);
  duk_push_c_function(ctx, MemberCall, DUK_VARARGS);
  duk_dup(ctx, owner);
  duk_put_prop_string(ctx, -2, kOwnerKey);
  duk_push_int(ctx, id);
  duk_put_prop_string(ctx, -2, kDispIdKey);
  duk_push_c_function(ctx, MemberPut, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "put");
  duk_push_string(ctx, "name");
  PushText16(ctx, name);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
}

// The default value (DISPID_VALUE), for toString and valueOf.
duk_ret_t DefaultValue(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kOwnerKey);
  std::size_t slot = 0;
  bool known = SlotOf(ctx, -1, &slot);
  duk_get_prop_string(ctx, -2, "toStringForm");
  bool asText = duk_to_boolean(ctx, -1);
  duk_pop_n(ctx, 3);
  IDispatch* d = known ? Bridge().slots[slot].dispatch : nullptr;
  if (!d) {
    duk_push_string(ctx, "[object]");
    return 1;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Variant result;
  EXCEPINFO ei{};
  UINT argErr = 0;
  HRESULT hr = d->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result.Receive(),
                         &ei, &argErr);
  if (FAILED(hr)) {
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrHelpFile);
    duk_push_string(ctx, "[object]");
    return 1;
  }
  if (result.type() == VT_DISPATCH || result.type() == VT_UNKNOWN) {
    duk_push_string(ctx, "[object]");
    return 1;
  }
  PushVariant(ctx, result.get());
  if (asText) duk_to_string(ctx, -1);
  return 1;
}

// Proxy traps: get(target, key, receiver), set(target, key, value, receiver),
// has(target, key), apply(target, this, args).
duk_ret_t TrapGet(duk_context* ctx) {
  std::size_t slot = 0;
  if (!SlotOf(ctx, 0, &slot) || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  std::string key = duk_get_string(ctx, 1);
  if (key == "toString" || key == "valueOf") {
    duk_push_c_function(ctx, DefaultValue, 0);
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, kOwnerKey);
    duk_push_boolean(ctx, key == "toString");
    duk_put_prop_string(ctx, -2, "toStringForm");
    return 1;
  }
  IDispatch* d = Bridge().slots[slot].dispatch;
  if (!d) return 0;
  std::u16string name = Utf8ToUtf16(key);
  Member m = Lookup(slot, name);
  if (!m.known) return 0;
  if (m.typed) {
    if (m.property) {
      Invoke(ctx, d, m.id, DISPATCH_PROPERTYGET, 0, 0, name);
      return 1;
    }
    if (m.callable) {
      PushMemberFunction(ctx, 0, m.id, name);
      return 1;
    }
    return 0;  // put-only
  }
  // No type information: a get without arguments that the object accepts is a
  // property; one it refuses for its arguments is a method.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Variant result;
  EXCEPINFO ei{};
  UINT argErr = 0;
  HRESULT hr = d->Invoke(m.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result.Receive(), &ei,
                         &argErr);
  if (SUCCEEDED(hr)) {
    PushVariant(ctx, result.get());
    return 1;
  }
  if (hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL || hr == DISP_E_MEMBERNOTFOUND) {
    PushMemberFunction(ctx, 0, m.id, name);
    return 1;
  }
  ThrowInvokeFailure(ctx, hr, ei, name);
}

duk_ret_t TrapSet(duk_context* ctx) {
  std::size_t slot = 0;
  if (!SlotOf(ctx, 0, &slot) || !duk_is_string(ctx, 1)) return 0;
  IDispatch* d = Bridge().slots[slot].dispatch;
  if (!d) ThrowComError(ctx, E_UNEXPECTED, "The object has been released.", "");
  std::u16string name = Utf8ToUtf16(duk_get_string(ctx, 1));
  Member m = Lookup(slot, name);
  if (!m.known) ThrowComError(ctx, DISP_E_MEMBERNOTFOUND, StandardMessage(DISP_E_MEMBERNOTFOUND) + ": '" + Utf16ToUtf8(name) + "'", "");
  std::size_t valueSlot = 0;
  WORD flags = (m.putRef && SlotOf(ctx, 2, &valueSlot)) ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
  Invoke(ctx, d, m.id, flags, 2, 1, name);
  duk_push_true(ctx);
  return 1;
}

duk_ret_t TrapHas(duk_context* ctx) {
  std::size_t slot = 0;
  bool has = false;
  if (SlotOf(ctx, 0, &slot) && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1) && Bridge().slots[slot].dispatch) {
    has = Lookup(slot, Utf8ToUtf16(duk_get_string(ctx, 1))).known;
  }
  duk_push_boolean(ctx, has);
  return 1;
}

duk_ret_t TrapApply(duk_context* ctx) {
  std::size_t slot = 0;
  if (!SlotOf(ctx, 0, &slot)) return 0;
  IDispatch* d = Bridge().slots[slot].dispatch;
  if (!d) ThrowComError(ctx, E_UNEXPECTED, "The object has been released.", "");
  duk_idx_t base = duk_get_top(ctx);
  duk_size_t n = duk_is_array(ctx, 2) ? duk_get_length(ctx, 2) : 0;
  for (duk_size_t i = 0; i < n; ++i) duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
  Invoke(ctx, d, DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, base, static_cast<duk_idx_t>(n), u"");
  return 1;
}

// --- arrays ---------------------------------------------------------------------------

duk_ret_t FinalizeArray(duk_context* ctx) {
  if (!tlsBridge || !duk_is_object(ctx, 0)) return 0;
  duk_get_prop_string(ctx, 0, kArrayKey);
  if (duk_is_number(ctx, -1)) {
    std::size_t i = duk_get_uint(ctx, -1);
    if (i < Bridge().arrays.size() && Bridge().arrays[i]) {
      SafeArrayDestroy(Bridge().arrays[i]);
      Bridge().arrays[i] = nullptr;
    }
  }
  return 0;
}

// A copy of psa as an opaque script value (what VBArray takes).
void PushArrayHandle(duk_context* ctx, SAFEARRAY* psa) {
  SAFEARRAY* copy = nullptr;
  if (FAILED(SafeArrayCopy(psa, &copy)) || !copy) ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
  auto& b = Bridge();
  b.arrays.push_back(copy);
  duk_push_object(ctx);
  duk_push_uint(ctx, static_cast<duk_uint_t>(b.arrays.size() - 1));
  duk_put_prop_string(ctx, -2, kArrayKey);
  duk_push_c_function(ctx, FinalizeArray, 2);
  duk_set_finalizer(ctx, -2);
}

SAFEARRAY* ArrayOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx) || duk_is_buffer_data(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, kArrayKey);
  SAFEARRAY* psa = nullptr;
  if (duk_is_number(ctx, -1)) {
    std::size_t i = duk_get_uint(ctx, -1);
    if (i < Bridge().arrays.size()) psa = Bridge().arrays[i];
  }
  duk_pop(ctx);
  return psa;
}

bool IsInstanceOfGlobal(duk_context* ctx, duk_idx_t idx, const char* ctor) {
  duk_get_global_string(ctx, ctor);
  bool r = duk_is_function(ctx, -1) && duk_instanceof(ctx, idx, -1);
  duk_pop(ctx);
  return r;
}

void ToVariant(duk_context* ctx, duk_idx_t idx, VARIANT* out) {
  idx = duk_require_normalize_index(ctx, idx);
  VariantInit(out);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED: return;
    case DUK_TYPE_NULL: out->vt = VT_NULL; return;
    case DUK_TYPE_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = duk_get_boolean(ctx, idx) ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d))) {
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(d);
      } else {
        out->vt = VT_R8;
        out->dblVal = d;
      }
      return;
    }
    case DUK_TYPE_STRING: {
      std::u16string s = JsText16(ctx, idx);
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
      if (!out->bstrVal) ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
      return;
    }
    default: break;
  }
  if (duk_is_buffer_data(ctx, idx)) {
    duk_size_t size = 0;
    void* data = duk_get_buffer_data(ctx, idx, &size);
    if (FAILED(MakeByteArray(std::span<const BYTE>(static_cast<const BYTE*>(data), size), out))) {
      ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
    }
    return;
  }
  std::size_t slot = 0;
  if (SlotOf(ctx, idx, &slot)) {
    IDispatch* d = Bridge().slots[slot].dispatch;
    out->vt = VT_DISPATCH;
    out->pdispVal = d;
    if (d) d->AddRef();
    return;
  }
  if (SAFEARRAY* psa = ArrayOf(ctx, idx)) {
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(psa, &vt);
    SAFEARRAY* copy = nullptr;
    if (FAILED(SafeArrayCopy(psa, &copy))) ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = copy;
    return;
  }
  if (IsInstanceOfGlobal(ctx, idx, "Date")) {
    duk_dup(ctx, idx);
    double ms = duk_to_number(ctx, -1);
    duk_pop(ctx);
    if (std::isnan(ms)) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "Type mismatch: invalid date", "");
    double seconds = std::floor(ms / 1000.0);
    out->vt = VT_DATE;
    out->date = VelkUnixToLocalDate(static_cast<std::int64_t>(seconds), static_cast<int>(ms - seconds * 1000.0));
    return;
  }
  if (IsInstanceOfGlobal(ctx, idx, "VBArray")) {
    duk_get_prop_string(ctx, idx, "_a");
    ToVariant(ctx, -1, out);
    duk_pop(ctx);
    return;
  }
  if (duk_is_array(ctx, idx)) {
    duk_size_t n = duk_get_length(ctx, idx);
    SafeArray sa(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
    if (!sa) ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
      Variant item;
      ToVariant(ctx, -1, item.AsInput());
      duk_pop(ctx);
      LONG index = static_cast<LONG>(i);
      SafeArrayPutElement(sa.get(), &index, item.ptr());
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = sa.Release();
    return;
  }
  ThrowComError(ctx, DISP_E_TYPEMISMATCH, "Type mismatch: this script value cannot be passed to an object", "");
}

void PushVariant(duk_context* ctx, const VARIANT& v) {
  if (v.vt & VT_BYREF) {
    Variant direct;
    if (FAILED(VariantCopyInd(direct.Receive(), &v))) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "Type mismatch", "");
    PushVariant(ctx, direct.get());
    return;
  }
  if (v.vt & VT_ARRAY) {
    if (!v.parray) {
      duk_push_null(ctx);
      return;
    }
    if ((v.vt & VT_TYPEMASK) == VT_UI1 && SafeArrayGetDim(v.parray) == 1) {
      std::vector<BYTE> bytes;
      if (FAILED(ReadByteArray(v, &bytes))) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "Type mismatch", "");
      void* data = duk_push_fixed_buffer(ctx, bytes.size());
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      return;
    }
    PushArrayHandle(ctx, v.parray);
    return;
  }
  switch (v.vt) {
    case VT_EMPTY: duk_push_undefined(ctx); return;
    case VT_NULL: duk_push_null(ctx); return;
    case VT_I1: duk_push_int(ctx, v.cVal); return;
    case VT_UI1: duk_push_uint(ctx, v.bVal); return;
    case VT_I2: duk_push_int(ctx, v.iVal); return;
    case VT_UI2: duk_push_uint(ctx, v.uiVal); return;
    case VT_I4: duk_push_int(ctx, v.lVal); return;
    case VT_UI4: duk_push_uint(ctx, v.ulVal); return;
    case VT_INT: duk_push_int(ctx, v.intVal); return;
    case VT_UINT: duk_push_uint(ctx, v.uintVal); return;
    case VT_I8: duk_push_number(ctx, static_cast<double>(v.llVal)); return;
    case VT_UI8: duk_push_number(ctx, static_cast<double>(v.ullVal)); return;
    case VT_R4: duk_push_number(ctx, v.fltVal); return;
    case VT_R8: duk_push_number(ctx, v.dblVal); return;
    case VT_CY: duk_push_number(ctx, static_cast<double>(v.cyVal.int64) / 10000.0); return;
    case VT_BOOL: duk_push_boolean(ctx, v.boolVal != VARIANT_FALSE); return;
    case VT_ERROR:
      if (v.scode == DISP_E_PARAMNOTFOUND) duk_push_undefined(ctx);
      else duk_push_int(ctx, v.scode);
      return;
    case VT_BSTR: PushText16(ctx, BstrView(v.bstrVal)); return;
    case VT_DATE: {
      double whole = std::floor(v.date);
      double frac = std::fabs(v.date - whole);
      std::int64_t seconds = VelkLocalDateToUnix(v.date);
      double ms = std::fmod(std::round(frac * 86400000.0), 1000.0);
      duk_get_global_string(ctx, "Date");
      duk_push_number(ctx, static_cast<double>(seconds) * 1000.0 + ms);
      duk_new(ctx, 1);
      return;
    }
    case VT_DISPATCH: PushDispatch(ctx, v.pdispVal); return;
    case VT_UNKNOWN: {
      ComPtr<IDispatch> d;
      if (v.punkVal && SUCCEEDED(v.punkVal->QueryInterface(IID_IDispatch, d.ReceiveVoid()))) {
        PushDispatch(ctx, d.get());
      } else {
        duk_push_null(ctx);
      }
      return;
    }
    case VT_DECIMAL: {
      Variant copy(v);
      if (FAILED(copy.ChangeType(VT_R8))) ThrowComError(ctx, DISP_E_OVERFLOW, "Overflow", "");
      duk_push_number(ctx, copy->dblVal);
      return;
    }
    default: ThrowComError(ctx, DISP_E_BADVARTYPE, "The object returned a value of a type scripts cannot use.", "");
  }
}

// --- natives for the prelude ----------------------------------------------------------

duk_ret_t NativeCreateObject(duk_context* ctx) {
  if (Bridge().host->MustStop()) ThrowComError(ctx, E_ABORT, "The page has ended.", "");
  std::u16string progid = JsText16(ctx, 0);
  std::string progid8 = Utf16ToUtf8(progid);
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progid.c_str(), &clsid);
  if (FAILED(hr)) ThrowComError(ctx, hr, "Server.CreateObject failed: invalid ProgID '" + progid8 + "'.", "Server object");
  ComPtr<IDispatch> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid());
  if (FAILED(hr)) ThrowComError(ctx, hr, "Server.CreateObject failed for '" + progid8 + "'.", "Server object");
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

duk_ret_t NativeIsObject(duk_context* ctx) {
  std::size_t slot = 0;
  duk_push_boolean(ctx, SlotOf(ctx, 0, &slot));
  return 1;
}

duk_ret_t NativeEnumNew(duk_context* ctx) {
  IDispatch* d = DispatchOf(ctx, 0);
  if (!d) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "Enumerator needs a collection.", "");
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Variant result;
  EXCEPINFO ei{};
  UINT argErr = 0;
  HRESULT hr = d->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                         result.Receive(), &ei, &argErr);
  if (FAILED(hr)) ThrowInvokeFailure(ctx, hr, ei, u"_NewEnum");
  IUnknown* unknown = result.type() == VT_UNKNOWN ? result->punkVal
                      : result.type() == VT_DISPATCH ? static_cast<IUnknown*>(result->pdispVal)
                                                     : nullptr;
  IEnumVARIANT* e = nullptr;
  if (!unknown || FAILED(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e))) || !e) {
    ThrowComError(ctx, DISP_E_TYPEMISMATCH, "The collection gives no enumerator.", "");
  }
  Bridge().enums.push_back(e);
  duk_push_uint(ctx, static_cast<duk_uint_t>(Bridge().enums.size() - 1));
  return 1;
}

IEnumVARIANT* EnumOf(duk_context* ctx) {
  std::size_t i = duk_require_uint(ctx, 0);
  if (i >= Bridge().enums.size() || !Bridge().enums[i]) ThrowComError(ctx, E_UNEXPECTED, "Invalid enumerator.", "");
  return Bridge().enums[i];
}

duk_ret_t NativeEnumNext(duk_context* ctx) {
  IEnumVARIANT* e = EnumOf(ctx);
  Variant item;
  ULONG fetched = 0;
  HRESULT hr = e->Next(1, item.Receive(), &fetched);
  if (FAILED(hr)) ThrowComError(ctx, hr, StandardMessage(hr), "");
  duk_push_object(ctx);
  duk_push_boolean(ctx, fetched == 0);
  duk_put_prop_string(ctx, -2, "done");
  if (fetched) {
    PushVariant(ctx, item.get());
    duk_put_prop_string(ctx, -2, "value");
  }
  return 1;
}

duk_ret_t NativeEnumReset(duk_context* ctx) {
  EnumOf(ctx)->Reset();
  return 0;
}

// Bounds of a byte array (a buffer) or a SAFEARRAY handle, per dimension.
struct ArrayShape {
  SAFEARRAY* psa = nullptr;
  const BYTE* bytes = nullptr;
  std::size_t size = 0;
  std::vector<LONG> lbound, ubound;
};

ArrayShape ShapeOf(duk_context* ctx, duk_idx_t idx) {
  ArrayShape s;
  if (duk_is_buffer_data(ctx, idx)) {
    duk_size_t size = 0;
    s.bytes = static_cast<const BYTE*>(duk_get_buffer_data(ctx, idx, &size));
    s.size = size;
    s.lbound = {0};
    s.ubound = {static_cast<LONG>(size) - 1};
    return s;
  }
  s.psa = ArrayOf(ctx, idx);
  if (!s.psa) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "VBArray needs a safe array.", "");
  for (UINT d = 1; d <= SafeArrayGetDim(s.psa); ++d) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(s.psa, d, &lo);
    SafeArrayGetUBound(s.psa, d, &hi);
    s.lbound.push_back(lo);
    s.ubound.push_back(hi);
  }
  return s;
}

void PushElement(duk_context* ctx, const ArrayShape& s, const std::vector<LONG>& index) {
  if (s.bytes) {
    duk_push_uint(ctx, s.bytes[index[0]]);
    return;
  }
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(s.psa, &vt);
  Variant element;
  VARIANT* raw = element.AsInput();
  HRESULT hr;
  if (vt == VT_VARIANT) {
    hr = SafeArrayGetElement(s.psa, index.data(), raw);
  } else if (vt == VT_DECIMAL) {
    // A DECIMAL fills the whole VARIANT, its type field included.
    DECIMAL d{};
    hr = SafeArrayGetElement(s.psa, index.data(), &d);
    if (SUCCEEDED(hr)) {
      raw->decVal = d;
      raw->vt = VT_DECIMAL;
    }
  } else {
    raw->vt = vt;
    hr = SafeArrayGetElement(s.psa, index.data(), &raw->llVal);
    if (FAILED(hr)) raw->vt = VT_EMPTY;
  }
  if (FAILED(hr)) ThrowComError(ctx, hr, StandardMessage(hr), "");
  PushVariant(ctx, element.get());
}

duk_ret_t NativeVbaInfo(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  duk_push_object(ctx);
  duk_idx_t lo = duk_push_array(ctx);
  for (std::size_t i = 0; i < s.lbound.size(); ++i) {
    duk_push_int(ctx, s.lbound[i]);
    duk_put_prop_index(ctx, lo, static_cast<duk_uarridx_t>(i));
  }
  duk_put_prop_string(ctx, -2, "lbound");
  duk_idx_t hi = duk_push_array(ctx);
  for (std::size_t i = 0; i < s.ubound.size(); ++i) {
    duk_push_int(ctx, s.ubound[i]);
    duk_put_prop_index(ctx, hi, static_cast<duk_uarridx_t>(i));
  }
  duk_put_prop_string(ctx, -2, "ubound");
  return 1;
}

duk_ret_t NativeVbaToArray(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  duk_idx_t arr = duk_push_array(ctx);
  std::vector<LONG> index = s.lbound;
  std::size_t dims = index.size();
  for (std::size_t d = 0; d < dims; ++d)
    if (s.ubound[d] < s.lbound[d]) return 1;
  duk_uarridx_t out = 0;
  // Storage order: the leftmost index varies fastest.
  while (true) {
    PushElement(ctx, s, index);
    duk_put_prop_index(ctx, arr, out++);
    std::size_t d = 0;
    while (d < dims) {
      if (index[d] < s.ubound[d]) {
        ++index[d];
        break;
      }
      index[d] = s.lbound[d];
      ++d;
    }
    if (d == dims) break;
  }
  return 1;
}

duk_ret_t NativeVbaGetItem(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  std::vector<LONG> index;
  duk_size_t n = duk_is_array(ctx, 1) ? duk_get_length(ctx, 1) : 0;
  for (duk_size_t i = 0; i < n; ++i) {
    duk_get_prop_index(ctx, 1, static_cast<duk_uarridx_t>(i));
    index.push_back(duk_to_int(ctx, -1));
    duk_pop(ctx);
  }
  if (index.size() != s.lbound.size()) ThrowComError(ctx, DISP_E_BADPARAMCOUNT, "Wrong number of indices", "");
  for (std::size_t d = 0; d < index.size(); ++d) {
    if (index[d] < s.lbound[d] || index[d] > s.ubound[d]) ThrowComError(ctx, DISP_E_BADINDEX, "Subscript out of range", "");
  }
  PushElement(ctx, s, index);
  return 1;
}

const duk_function_list_entry kBridgeNatives[] = {
    {"createObject", NativeCreateObject, 1}, {"isObject", NativeIsObject, 1},
    {"enumNew", NativeEnumNew, 1},           {"enumNext", NativeEnumNext, 1},
    {"enumReset", NativeEnumReset, 1},       {"vbaInfo", NativeVbaInfo, 1},
    {"vbaToArray", NativeVbaToArray, 1},     {"vbaGetItem", NativeVbaGetItem, 2},
    {nullptr, nullptr, 0}};

const duk_function_list_entry kTraps[] = {
    {"get", TrapGet, 3}, {"set", TrapSet, 4}, {"has", TrapHas, 2}, {"apply", TrapApply, 3}, {nullptr, nullptr, 0}};

}  // namespace

ComBridge::ComBridge(duk_context* ctx, PageHost& host) : state_(new State) {
  state_->ctx = ctx;
  state_->host = &host;
  state_->link = std::make_shared<PageLink>();
  state_->link->services = &host;
  tlsBridge = state_;
}

ComBridge::~ComBridge() {
  EndPage();
  if (tlsBridge == state_) tlsBridge = nullptr;
  delete state_;
}

void ComBridge::InstallNatives(duk_idx_t velkIndex) {
  duk_context* ctx = state_->ctx;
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

}  // namespace velk::asp
