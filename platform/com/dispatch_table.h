// Dispatch tables: the scriptable members of a class, declared once beside its
// methods, and the IDispatch behaviour that a script sees built from them.
//
//   const velk::DispatchTable& CThing::DispatchMembers() {
//     static const velk::DispatchTable table{
//         velk::PropGet<&CThing::get_Count>(u"Count", 1),
//         velk::PropGet<&CThing::get_Item>(u"Item", DISPID_VALUE).Optional(1),
//         velk::PropGet<&CThing::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
//         velk::Method<&CThing::Seal>(u"Seal", 6).ParamType(1, VT_DATE),
//         velk::Method<&CThing::Encrypt>(u"Encrypt", 7).Defaults({128}),
//     };
//     return table;
//   }
//
// Each entry names a member function `HRESULT F(in..., [out])`: the inputs are
// coerced from the script's VARIANTs (VariantChangeType, BYREF arguments
// dereferenced) and a trailing out-parameter becomes the result. Inputs: BSTR
// (borrowed for the call; the adapter owns any coerced copy), LONG, SHORT,
// BYTE, USHORT, ULONG, LONGLONG, ULONGLONG, double, float, CY, IDispatch*,
// IUnknown*; `const VARIANT&` or VARIANT, which receive the argument exactly
// as the caller passed it (a script variable may arrive as VT_BYREF |
// VT_VARIANT: see DerefVariant); and VARIANT* before the result, an in/out
// argument that is the caller's own VARIANT. Outputs: BSTR*, LONG*, SHORT*,
// BYTE*, USHORT*, ULONG*, LONGLONG*, ULONGLONG*, double*, float*, CY*,
// VARIANT*, IDispatch**, IUnknown**.
//
// Windows type names that share a C++ type are told apart by the VARIANT type
// that is declared for them: SHORT (= VARIANT_BOOL) is coerced and returned as
// VT_BOOL and double (= DATE) as VT_R8 unless ParamType / Returns says VT_I2
// or VT_DATE.
//
// Optional parameters: Optional(n) makes the last n arguments optional (for a
// put, the last n index arguments before the value); Defaults({...}) makes the
// last arguments optional with declared values. A left-out VARIANT argument
// arrives as VT_ERROR / DISP_E_PARAMNOTFOUND, a left-out argument of another
// type without a declared default as 0, a null BSTR or a null pointer.
//
// Tables are immutable after construction; a table may be read from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/types.h"

namespace velk {

inline constexpr std::size_t kMaxDispatchParams = 16;

enum class MemberKind : BYTE {
  Method = INVOKE_FUNC,
  Get = INVOKE_PROPERTYGET,
  Put = INVOKE_PROPERTYPUT,
  PutRef = INVOKE_PROPERTYPUTREF,
};

// A declared default value of an optional parameter (an integer, a real, a
// boolean or a text), coerced to the parameter's type like a script's argument.
class DefaultValue {
 public:
  constexpr DefaultValue() = default;  // no default declared
  constexpr DefaultValue(int v) : vt_(VT_I4), i_(v) {}
  constexpr DefaultValue(long v) : vt_(VT_I8), i_(v) {}
  constexpr DefaultValue(long long v) : vt_(VT_I8), i_(v) {}
  constexpr DefaultValue(double v) : vt_(VT_R8), d_(v) {}
  constexpr DefaultValue(bool v) : vt_(VT_BOOL), i_(v ? VARIANT_TRUE : VARIANT_FALSE) {}
  constexpr DefaultValue(const char16_t* s) : vt_(VT_BSTR), s_(s) {}

  constexpr bool declared() const { return vt_ != VT_EMPTY; }
  // Fills *out (treated as empty) with the value; a text is allocated as a BSTR.
  HRESULT ToVariant(VARIANT* out) const;

 private:
  VARTYPE vt_ = VT_EMPTY;
  union {
    LONGLONG i_ = 0;
    double d_;
    const char16_t* s_;
  };
};

// Stands in a Defaults list for a parameter that is optional without a
// declared value (a VARIANT parameter then sees VT_ERROR / DISP_E_PARAMNOTFOUND).
inline constexpr DefaultValue kNoDefault{};

// The VARIANT a VT_BYREF | VT_VARIANT argument refers to (followed through
// nested references; a null reference gives a VT_EMPTY value); any other
// argument itself.
const VARIANT& DerefVariant(const VARIANT& v);

struct DispatchMember {
  // Calls the member with cParams arguments in natural order (never null: a
  // left-out argument is VT_ERROR / DISP_E_PARAMNOTFOUND). A failing coercion
  // stores the argument's index in *failedArg and returns the coercion's error.
  using Invoker = HRESULT (*)(IDispatch* self, const VARIANT* const* args, const VARTYPE* vtParams,
                              VARIANT* result, VARTYPE vtResult, UINT* failedArg);

  const char16_t* name = nullptr;
  DISPID dispid = 0;
  MemberKind kind = MemberKind::Method;
  BYTE cParams = 0;    // inputs of the method, a put's value included
  BYTE cOptional = 0;  // trailing arguments (before a put's value) that may be left out
  VARTYPE vtResult = VT_EMPTY;  // VT_EMPTY: no result
  VARTYPE vtParams[kMaxDispatchParams] = {};
  DefaultValue defaults[kMaxDispatchParams] = {};
  Invoker invoker = nullptr;

  // Arguments a caller passes positionally (a put's value is passed as the
  // named DISPID_PROPERTYPUT argument instead).
  constexpr int ArgCount() const {
    return (kind == MemberKind::Put || kind == MemberKind::PutRef) ? cParams - 1 : cParams;
  }
  constexpr DispatchMember Optional(int n) const {
    DispatchMember m = *this;
    m.cOptional = static_cast<BYTE>(n < 0 ? 0 : (n > ArgCount() ? ArgCount() : n));
    return m;
  }
  constexpr DispatchMember Defaults(std::initializer_list<DefaultValue> values) const {
    DispatchMember m = Optional(static_cast<int>(values.size()) > cOptional ? static_cast<int>(values.size())
                                                                            : cOptional);
    int first = ArgCount() - static_cast<int>(values.size());
    int i = 0;
    for (const DefaultValue& v : values) {
      if (first + i >= 0) m.defaults[first + i] = v;
      ++i;
    }
    return m;
  }
  constexpr DispatchMember Returns(VARTYPE vt) const {
    DispatchMember m = *this;
    m.vtResult = vt;
    return m;
  }
  constexpr DispatchMember ParamType(int index, VARTYPE vt) const {
    DispatchMember m = *this;
    if (index >= 0 && index < cParams) m.vtParams[index] = vt;
    return m;
  }
};

// The members of one class, searched by DISPID and by name (without regard to
// case), with the IDispatch behaviour built on them.
class DispatchTable {
 public:
  DispatchTable(std::initializer_list<DispatchMember> members);

  std::span<const DispatchMember> members() const { return members_; }
  const DispatchMember* Find(DISPID id, MemberKind kind) const;
  const char16_t* NameOf(DISPID id) const;  // null when no member has the id

  // IDispatch::GetIDsOfNames: rgszNames[0] is a member name; further names
  // (parameter names) are not known and give DISPID_UNKNOWN.
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const;

  // IDispatch::Invoke on self, the object's IDispatch. Selects the member by
  // DISPID and flags (METHOD and PROPERTYGET may come together; a method is
  // preferred then), checks the argument count, coerces the arguments and
  // calls the member. A property get given more arguments than it takes is
  // called with the ones it takes and the rest go to the default member of
  // the object it returns. A member failure with error information on the
  // thread gives DISP_E_EXCEPTION and a filled *excepInfo (without excepInfo,
  // the member's HRESULT, and the error information stays on the thread for
  // GetErrorInfo); without error information, the member's HRESULT. Error
  // information left by earlier calls is cleared before the member runs.
  // Exceptions thrown by a member end here (E_OUTOFMEMORY, E_UNEXPECTED).
  HRESULT Invoke(IDispatch* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) const;

  // A type description of the table (type_info.h); owner is kept alive by it.
  HRESULT CreateTypeInfo(IUnknown* owner, REFIID iid, ITypeInfo** out) const;

 private:
  std::vector<DispatchMember> members_;
};

// ---------------------------------------------------------------------------
// Typed adapters (used by the builders below).

namespace dispatch_detail {

// Coercion helpers shared by all adapters (dispatch_table.cpp).
bool IsMissing(const VARIANT& v);
// *used = the argument itself (dereferenced) when it already has type vt (or vt
// is VT_VARIANT), else holder filled with the coerced value.
HRESULT CoerceArg(const VARIANT* arg, VARTYPE vt, VARIANT* holder, const VARIANT** used);
LONGLONG ReadInteger(const VARIANT& v);  // from an integer, boolean or currency VARIANT
double ReadReal(const VARIANT& v);       // from a real or date VARIANT
void StoreInteger(VARIANT* out, VARTYPE vt, LONGLONG value);
void StoreReal(VARIANT* out, VARTYPE vt, double value);
void ClearHolder(VARIANT* holder);
void InitHolder(VARIANT* holder);
void FreeBstr(BSTR b);

template <class P>
inline constexpr VARTYPE kVtOf = VT_EMPTY;
template <> inline constexpr VARTYPE kVtOf<CHAR> = VT_I1;
template <> inline constexpr VARTYPE kVtOf<BYTE> = VT_UI1;
template <> inline constexpr VARTYPE kVtOf<SHORT> = VT_BOOL;  // = VARIANT_BOOL; ParamType/Returns VT_I2 for a number
template <> inline constexpr VARTYPE kVtOf<USHORT> = VT_UI2;
template <> inline constexpr VARTYPE kVtOf<LONG> = VT_I4;
template <> inline constexpr VARTYPE kVtOf<ULONG> = VT_UI4;
template <> inline constexpr VARTYPE kVtOf<LONGLONG> = VT_I8;
template <> inline constexpr VARTYPE kVtOf<ULONGLONG> = VT_UI8;
template <> inline constexpr VARTYPE kVtOf<float> = VT_R4;
template <> inline constexpr VARTYPE kVtOf<double> = VT_R8;  // = DATE; ParamType/Returns VT_DATE for a date
template <> inline constexpr VARTYPE kVtOf<CY> = VT_CY;
template <> inline constexpr VARTYPE kVtOf<BSTR> = VT_BSTR;
template <> inline constexpr VARTYPE kVtOf<const OLECHAR*> = VT_BSTR;
template <> inline constexpr VARTYPE kVtOf<IDispatch*> = VT_DISPATCH;
template <> inline constexpr VARTYPE kVtOf<IUnknown*> = VT_UNKNOWN;
template <> inline constexpr VARTYPE kVtOf<VARIANT> = VT_VARIANT;
template <> inline constexpr VARTYPE kVtOf<VARIANT*> = VT_BYREF | VT_VARIANT;

// A number passed by value, or written through a trailing V* (a character
// type is text, never a number, also when const-qualified).
template <class P>
inline constexpr bool kIsScalar = std::is_arithmetic_v<P> && !std::is_const_v<P> && !std::is_volatile_v<P> &&
                                  !std::is_same_v<P, bool> && !std::is_same_v<P, char16_t> &&
                                  !std::is_same_v<P, char32_t> && !std::is_same_v<P, wchar_t>;

// --- inputs ----------------------------------------------------------------
class ArgHolder {
 public:
  ArgHolder() { InitHolder(&holder_); }
  ~ArgHolder() { ClearHolder(&holder_); }
  ArgHolder(const ArgHolder&) = delete;
  ArgHolder& operator=(const ArgHolder&) = delete;

 protected:
  HRESULT Coerce(const VARIANT* arg, VARTYPE vt) { return CoerceArg(arg, vt, &holder_, &used_); }
  VARIANT holder_;
  const VARIANT* used_ = nullptr;
};

template <class P, class Enable = void>
class ArgSlot;

template <class P>
class ArgSlot<P, std::enable_if_t<kIsScalar<P>>> : ArgHolder {
 public:
  HRESULT Load(const VARIANT* arg, VARTYPE vt) {
    if (IsMissing(*arg)) return S_OK;
    HRESULT hr = Coerce(arg, vt);
    if (FAILED(hr)) return hr;
    if constexpr (std::is_floating_point_v<P>)
      value_ = static_cast<P>(ReadReal(*used_));
    else
      value_ = static_cast<P>(ReadInteger(*used_));
    return S_OK;
  }
  P Get() const { return value_; }

 private:
  P value_{};
};

template <>
class ArgSlot<CY> : ArgHolder {
 public:
  HRESULT Load(const VARIANT* arg, VARTYPE vt) {
    if (IsMissing(*arg)) return S_OK;
    HRESULT hr = Coerce(arg, vt);
    if (SUCCEEDED(hr)) value_ = used_->cyVal;
    return hr;
  }
  CY Get() const { return value_; }

 private:
  CY value_{};
};

// BSTR, const OLECHAR*, IDispatch*, IUnknown*: the pointer held by the
// (possibly coerced) argument, borrowed for the call.
template <class P>
class ArgSlot<P, std::enable_if_t<std::is_pointer_v<P>>> : ArgHolder {
 public:
  HRESULT Load(const VARIANT* arg, VARTYPE vt) {
    if (IsMissing(*arg)) return S_OK;
    return Coerce(arg, vt);
  }
  P Get() const {
    if (used_ == nullptr) return nullptr;
    if constexpr (std::is_same_v<P, IDispatch*>)
      return used_->pdispVal;
    else if constexpr (std::is_same_v<P, IUnknown*>)
      return used_->punkVal;
    else
      return used_->bstrVal;
  }
};

template <>
class ArgSlot<VARIANT> {
 public:
  HRESULT Load(const VARIANT* arg, VARTYPE) {
    arg_ = arg;
    return S_OK;
  }
  const VARIANT& Get() const { return *arg_; }

 private:
  const VARIANT* arg_ = nullptr;
};

// In/out: the caller's VARIANT (rgvarg is the caller's writable memory); a
// left-out argument gets a VT_ERROR / DISP_E_PARAMNOTFOUND VARIANT of its own.
template <>
class ArgSlot<VARIANT*> : ArgHolder {
 public:
  HRESULT Load(const VARIANT* arg, VARTYPE) {
    if (IsMissing(*arg)) {
      holder_ = *arg;
      arg_ = &holder_;
    } else {
      arg_ = const_cast<VARIANT*>(arg);
    }
    return S_OK;
  }
  VARIANT* Get() const { return arg_; }

 private:
  VARIANT* arg_ = nullptr;
};

// --- outputs ---------------------------------------------------------------
template <class V, class Enable = void>
class OutSlot;

template <class V>
class OutSlot<V, std::enable_if_t<kIsScalar<V>>> {
 public:
  V* Ptr() { return &value_; }
  void Store(VARIANT* out, VARTYPE vt) {
    if constexpr (std::is_floating_point_v<V>)
      StoreReal(out, vt, static_cast<double>(value_));
    else
      StoreInteger(out, vt, static_cast<LONGLONG>(value_));
  }

 private:
  V value_{};
};

template <>
class OutSlot<CY> {
 public:
  CY* Ptr() { return &value_; }
  void Store(VARIANT* out, VARTYPE) {
    out->vt = VT_CY;
    out->cyVal = value_;
  }

 private:
  CY value_{};
};

template <>
class OutSlot<BSTR> {
 public:
  OutSlot() = default;
  OutSlot(const OutSlot&) = delete;
  OutSlot& operator=(const OutSlot&) = delete;
  ~OutSlot() { FreeBstr(value_); }
  BSTR* Ptr() { return &value_; }
  void Store(VARIANT* out, VARTYPE) {
    out->vt = VT_BSTR;
    out->bstrVal = value_;
    value_ = nullptr;
  }

 private:
  BSTR value_ = nullptr;
};

template <class I>
class OutSlot<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
 public:
  OutSlot() = default;
  OutSlot(const OutSlot&) = delete;
  OutSlot& operator=(const OutSlot&) = delete;
  ~OutSlot() {
    if (value_ != nullptr) value_->Release();
  }
  I** Ptr() { return &value_; }
  void Store(VARIANT* out, VARTYPE) {
    if constexpr (std::is_same_v<I, IDispatch>) {
      out->vt = VT_DISPATCH;
      out->pdispVal = value_;
    } else {
      out->vt = VT_UNKNOWN;
      out->punkVal = value_;
    }
    value_ = nullptr;
  }

 private:
  I* value_ = nullptr;
};

template <>
class OutSlot<VARIANT> {
 public:
  OutSlot() { InitHolder(&value_); }
  OutSlot(const OutSlot&) = delete;
  OutSlot& operator=(const OutSlot&) = delete;
  ~OutSlot() { ClearHolder(&value_); }
  VARIANT* Ptr() { return &value_; }
  void Store(VARIANT* out, VARTYPE) {
    *out = value_;
    InitHolder(&value_);
  }

 private:
  VARIANT value_;
};

template <class P>
struct OutTraits {
  static constexpr bool kIsOut = false;
  static constexpr VARTYPE kVt = VT_EMPTY;
};
// A trailing pointer to const (const OLECHAR*: a text argument) is always
// read, never written: only a pointer to a writable value is an out-parameter.
template <class V>
  requires(!std::is_const_v<V> && ((kIsScalar<V> && !std::is_same_v<V, CHAR>) || std::is_same_v<V, CY> ||
                                    std::is_same_v<V, BSTR> || std::is_same_v<V, VARIANT>))
struct OutTraits<V*> {
  static constexpr bool kIsOut = true;
  static constexpr VARTYPE kVt = std::is_same_v<V, VARIANT> ? VT_VARIANT : kVtOf<V>;
};
template <>
struct OutTraits<IDispatch**> {
  static constexpr bool kIsOut = true;
  static constexpr VARTYPE kVt = VT_DISPATCH;
};
template <>
struct OutTraits<IUnknown**> {
  static constexpr bool kIsOut = true;
  static constexpr VARTYPE kVt = VT_UNKNOWN;
};

template <class P>
using InType = std::remove_cvref_t<P>;

template <class P>
inline constexpr bool kIsIn = kVtOf<InType<P>> != VT_EMPTY &&
                              (!std::is_reference_v<P> || std::is_same_v<InType<P>, VARIANT>);

template <auto Fn, class C, class... Ps>
struct AdapterImpl {
  using All = std::tuple<Ps...>;
  static constexpr std::size_t kCount = sizeof...(Ps);
  using Last = std::tuple_element_t<kCount == 0 ? 0 : kCount - 1, std::tuple<Ps..., void>>;
  static constexpr bool kHasOut = kCount > 0 && OutTraits<Last>::kIsOut;
  static constexpr std::size_t kIn = kCount - (kHasOut ? 1 : 0);
  static constexpr VARTYPE kVtResult = kHasOut ? OutTraits<Last>::kVt : VT_EMPTY;
  static_assert(kIn <= kMaxDispatchParams, "too many parameters for a dispatch member");

  template <std::size_t I>
  using In = std::tuple_element_t<I, All>;

  template <std::size_t... I>
  static constexpr bool InputsSupported(std::index_sequence<I...>) {
    return (kIsIn<In<I>> && ...);
  }
  static_assert(InputsSupported(std::make_index_sequence<kIn>{}),
                "unsupported parameter type for a dispatch member (see dispatch_table.h)");

  template <std::size_t... I>
  static constexpr void FillVts(VARTYPE* vts, std::index_sequence<I...>) {
    ((vts[I] = kVtOf<InType<In<I>>>), ...);
  }

  template <std::size_t... I>
  static HRESULT CallWith(IDispatch* self, const VARIANT* const* args, const VARTYPE* vts, VARIANT* result,
                          VARTYPE vtResult, UINT* failedArg, std::index_sequence<I...>) {
    (void)failedArg;  // unused when the member takes no arguments
    std::tuple<ArgSlot<InType<In<I>>>...> slots;
    HRESULT hr = S_OK;
    bool loaded = ((SUCCEEDED(hr = std::get<I>(slots).Load(args[I], vts[I])) ||
                    (*failedArg = static_cast<UINT>(I), false)) &&
                   ...);
    if (!loaded) return hr;
    C* obj = static_cast<C*>(self);
    if constexpr (kHasOut) {
      OutSlot<std::remove_pointer_t<Last>> out;
      hr = (obj->*Fn)(std::get<I>(slots).Get()..., out.Ptr());
      if (SUCCEEDED(hr) && result != nullptr) out.Store(result, vtResult);
      return hr;
    } else {
      (void)result;
      (void)vtResult;
      return (obj->*Fn)(std::get<I>(slots).Get()...);
    }
  }

  static HRESULT Call(IDispatch* self, const VARIANT* const* args, const VARTYPE* vts, VARIANT* result,
                      VARTYPE vtResult, UINT* failedArg) {
    return CallWith(self, args, vts, result, vtResult, failedArg, std::make_index_sequence<kIn>{});
  }
};

template <auto Fn, class Sig = decltype(Fn)>
struct Adapter;
template <auto Fn, class C, class... Ps>
struct Adapter<Fn, HRESULT (C::*)(Ps...)> : AdapterImpl<Fn, C, Ps...> {};
template <auto Fn, class C, class... Ps>
struct Adapter<Fn, HRESULT (C::*)(Ps...) noexcept> : AdapterImpl<Fn, C, Ps...> {};
template <auto Fn, class C, class... Ps>
struct Adapter<Fn, HRESULT (C::*)(Ps...) const> : AdapterImpl<Fn, const C, Ps...> {};
template <auto Fn, class C, class... Ps>
struct Adapter<Fn, HRESULT (C::*)(Ps...) const noexcept> : AdapterImpl<Fn, const C, Ps...> {};

template <auto Fn>
constexpr DispatchMember MakeMember(const char16_t* name, DISPID id, MemberKind kind) {
  using A = Adapter<Fn>;
  DispatchMember m;
  m.name = name;
  m.dispid = id;
  m.kind = kind;
  m.cParams = static_cast<BYTE>(A::kIn);
  m.vtResult = A::kVtResult;
  A::FillVts(m.vtParams, std::make_index_sequence<A::kIn>{});
  m.invoker = &A::Call;
  return m;
}

}  // namespace dispatch_detail

// ---------------------------------------------------------------------------
// Builders: one per member kind.

template <auto Fn>
constexpr DispatchMember Method(const char16_t* name, DISPID id) {
  return dispatch_detail::MakeMember<Fn>(name, id, MemberKind::Method);
}

template <auto Fn>
constexpr DispatchMember PropGet(const char16_t* name, DISPID id) {
  static_assert(dispatch_detail::Adapter<Fn>::kHasOut,
                "a property get returns its value through a trailing out-parameter");
  return dispatch_detail::MakeMember<Fn>(name, id, MemberKind::Get);
}

template <auto Fn>
constexpr DispatchMember PropPut(const char16_t* name, DISPID id) {
  static_assert(!dispatch_detail::Adapter<Fn>::kHasOut && dispatch_detail::Adapter<Fn>::kIn >= 1,
                "a property put takes its value as its last parameter and returns nothing");
  return dispatch_detail::MakeMember<Fn>(name, id, MemberKind::Put);
}

template <auto Fn>
constexpr DispatchMember PropPutRef(const char16_t* name, DISPID id) {
  static_assert(!dispatch_detail::Adapter<Fn>::kHasOut && dispatch_detail::Adapter<Fn>::kIn >= 1,
                "a property putref takes its value as its last parameter and returns nothing");
  return dispatch_detail::MakeMember<Fn>(name, id, MemberKind::PutRef);
}

}  // namespace velk
