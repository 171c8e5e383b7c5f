// Late binding for C++ callers: get, put and call members of any IDispatch by
// name or DISPID with VARIANT arguments in natural order, the same path a
// script takes (GetIDsOfNames, then Invoke with the flags a script host uses:
// METHOD|PROPERTYGET for a call, PROPERTYGET for a read, PROPERTYPUT(REF) with
// the named DISPID_PROPERTYPUT argument for an assignment).
//
// Every call answers a DispatchResult: the HRESULT of Invoke, the result value,
// the exception information when Invoke answered DISP_E_EXCEPTION, and the
// position of a rejected argument.
//
// A driver holds one reference to its object and is used from the object's
// thread, like the object.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/com/ptr.h"

namespace velk {

// EXCEPINFO with owned texts.
struct ExcepInfo {
  WORD wCode = 0;
  SCODE scode = S_OK;
  Bstr source;
  Bstr description;
  Bstr helpFile;
  DWORD helpContext = 0;
};

struct DispatchResult {
  HRESULT hr = E_UNEXPECTED;
  Variant value;            // VT_EMPTY unless the member returned a value
  ExcepInfo excepInfo;      // filled when hr == DISP_E_EXCEPTION
  UINT argErr = ~0u;        // index in rgvarg (reverse order) of a rejected argument, as Invoke reports it
  bool ok() const { return SUCCEEDED(hr); }
  // The rejected argument's position in natural order (0 = first), or -1.
  int ArgPosition(std::size_t argCount) const {
    return argErr < argCount ? static_cast<int>(argCount - 1 - argErr) : -1;
  }
};

class DispatchDriver {
 public:
  explicit DispatchDriver(IDispatch* target) : target_(target) {}
  explicit DispatchDriver(ComPtr<IDispatch> target) : target_(std::move(target)) {}

  IDispatch* target() const { return target_.get(); }

  // GetIDsOfNames for one name; DISP_E_UNKNOWNNAME when the object has no such member.
  HRESULT GetIdOfName(std::u16string_view name, DISPID* id) const;

  DispatchResult Call(std::u16string_view name, std::span<const Variant> args = {}) const;
  DispatchResult Call(std::u16string_view name, std::initializer_list<Variant> args) const {
    return Call(name, std::span<const Variant>(args.begin(), args.size()));
  }
  DispatchResult Get(std::u16string_view name, std::span<const Variant> args = {}) const;
  DispatchResult Get(std::u16string_view name, std::initializer_list<Variant> args) const {
    return Get(name, std::span<const Variant>(args.begin(), args.size()));
  }
  DispatchResult Put(std::u16string_view name, const Variant& value, std::span<const Variant> args = {}) const;
  DispatchResult PutRef(std::u16string_view name, const Variant& value, std::span<const Variant> args = {}) const;

  // The same by DISPID, with explicit flags; putValue (for the put flags) is
  // passed as the named DISPID_PROPERTYPUT argument.
  DispatchResult Invoke(DISPID id, WORD flags, std::span<const Variant> args, const Variant* putValue = nullptr) const;

 private:
  DispatchResult ByName(std::u16string_view name, WORD flags, std::span<const Variant> args,
                        const Variant* putValue) const;
  ComPtr<IDispatch> target_;
};

}  // namespace velk
