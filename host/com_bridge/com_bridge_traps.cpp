// Script views of IDispatch objects: a proxy per view whose traps read and
// write the object's members through IDispatch, with member kinds taken from
// the object's type information where it has some.
#include "host/com_bridge/com_bridge_internal.h"

#include "platform/asp/text_codec.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace velk::asp::bridge {

bool SlotOf(duk_context* ctx, duk_idx_t idx, std::size_t* slot) {
  if (!duk_is_object(ctx, idx) || !OfThisPage(ctx, idx)) return false;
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

namespace {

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

// Whether a script may call the object itself (obj(args) reaches its default
// member). A view that cannot be called is a plain object to the engine, so
// typeof answers "object" as for any object on IIS; the engine can call only
// what typeof calls "function", so objects with a default member keep that.
bool HasDefaultMember(IDispatch* d) {
  ComPtr<ITypeInfo> info;
  TYPEATTR* attr = nullptr;
  if (FAILED(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive())) || !info || FAILED(info->GetTypeAttr(&attr)) ||
      !attr) {
    return true;  // nothing known: keep the call open
  }
  bool found = false;
  for (UINT i = 0; i < attr->cFuncs && !found; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(info->GetFuncDesc(i, &fd)) || !fd) continue;
    found = fd->memid == DISPID_VALUE;
    info->ReleaseFuncDesc(fd);
  }
  info->ReleaseTypeAttr(attr);
  return found;
}

}  // namespace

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
  if (HasDefaultMember(d)) duk_push_c_function(ctx, TargetCall, DUK_VARARGS);
  else duk_push_object(ctx);
  duk_push_uint(ctx, static_cast<duk_uint_t>(slot));
  duk_put_prop_string(ctx, -2, kSlotKey);
  MarkThisPage(ctx);
  duk_push_c_function(ctx, FinalizeTarget, 2);
  duk_set_finalizer(ctx, -2);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kHandlerKey);
  duk_remove(ctx, -2);
  duk_push_proxy(ctx, 0);
  return slot;
}

namespace {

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
            if (fd->cParams - fd->cParamsOpt <= 0) {
              m.property = true;
              if (fd->cParams > 0) m.optionalArgs = true;
            } else {
              m.callable = true;
            }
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

// toString / valueOf of a member function that carries the member's value
// read without arguments (see TrapGet).
duk_ret_t CarriedValue(duk_context* ctx) {
  duk_push_this(ctx);
  duk_get_prop_string(ctx, -1, kValueKey);
  duk_push_current_function(ctx);
  bool asText = duk_get_prop_string(ctx, -1, "toStringForm") && duk_to_boolean(ctx, -1);
  duk_pop_2(ctx);
  if (asText) duk_to_string(ctx, -1);
  return 1;
}

void PutCarriedValueFunction(duk_context* ctx, duk_idx_t fn, const char* name, bool asText) {
  fn = duk_require_normalize_index(ctx, fn);
  duk_push_c_function(ctx, CarriedValue, 0);
  duk_push_boolean(ctx, asText);
  duk_put_prop_string(ctx, -2, "toStringForm");
  duk_put_prop_string(ctx, fn, name);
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
  Variant result;
  if (!ReadDefaultValue(d, result.Receive()) || result.type() == VT_DISPATCH || result.type() == VT_UNKNOWN) {
    duk_push_string(ctx, "[object]");
    return 1;
  }
  PushVariant(ctx, result.get());
  if (asText) duk_to_string(ctx, -1);
  return 1;
}

}  // namespace

bool ReadDefaultValue(IDispatch* d, VARIANT* out) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXCEPINFO ei{};
  UINT argErr = 0;
  const HRESULT hr = d->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out, &ei,
                               &argErr);
  if (SUCCEEDED(hr)) return true;
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  return false;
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
  // The prelude's own probes (names it gives its script-side objects) are
  // answered as absent; any other unknown member raises 438 as on IIS.
  if (std::string_view(key).substr(0, kPreludePrefix.size()) == kPreludePrefix || key == "toJSON") return 0;
  std::u16string name = Utf8ToUtf16(key);
  Member m = Lookup(slot, name);
  if (!m.known) ThrowComError(ctx, kNoSuchMember, StandardMessage(kNoSuchMember), "");
  if (m.typed) {
    if (m.property) {
      Invoke(ctx, d, m.id, DISPATCH_PROPERTYGET, 0, 0, name);
      // A property with optional arguments is read as a value and called with
      // arguments (coll.Item or coll.Item(1)): an object value answers calls
      // through its default member; any other value comes as a function that
      // calls the member and converts to the value read without arguments.
      if (m.optionalArgs && !duk_is_object(ctx, -1)) {
        PushMemberFunction(ctx, 0, m.id, name);
        duk_dup(ctx, -2);
        duk_put_prop_string(ctx, -2, kValueKey);
        PutCarriedValueFunction(ctx, -1, "toString", true);
        PutCarriedValueFunction(ctx, -1, "valueOf", false);
      }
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
  if (!m.known) ThrowComError(ctx, kNoSuchMember, StandardMessage(kNoSuchMember), "");
  std::size_t valueSlot = 0;
  WORD flags = (m.putRef && SlotOf(ctx, 2, &valueSlot)) ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
  Invoke(ctx, d, m.id, flags, 2, 1, name);
  duk_push_true(ctx);
  return 1;
}

// comPut(view, name | null, [args], value): the put JScript makes of
// view.name(args) = value (or view(args) = value, the default member).
duk_ret_t NativeComPut(duk_context* ctx) {
  std::size_t slot = 0;
  if (!SlotOf(ctx, 0, &slot)) ThrowComError(ctx, kNoSuchMember, StandardMessage(kNoSuchMember), "");
  IDispatch* d = Bridge().slots[slot].dispatch;
  if (!d) ThrowComError(ctx, E_UNEXPECTED, "The object has been released.", "");
  DISPID id = DISPID_VALUE;
  std::u16string name;
  bool putRef = false;
  if (!duk_is_null_or_undefined(ctx, 1)) {
    name = JsText16(ctx, 1);
    Member m = Lookup(slot, name);
    if (!m.known) ThrowComError(ctx, kNoSuchMember, StandardMessage(kNoSuchMember), "");
    id = m.id;
    putRef = m.putRef;
  }
  duk_idx_t base = duk_get_top(ctx);
  duk_size_t n = duk_is_array(ctx, 2) ? duk_get_length(ctx, 2) : 0;
  for (duk_size_t i = 0; i < n; ++i) duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
  duk_dup(ctx, 3);
  std::size_t valueSlot = 0;
  WORD flags = (putRef && SlotOf(ctx, 3, &valueSlot)) ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
  Invoke(ctx, d, id, flags, base, static_cast<duk_idx_t>(n + 1), name);
  return 0;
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

}  // namespace velk::asp::bridge
