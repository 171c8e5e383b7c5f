// Owning wrappers for the Automation values and for interface pointers: the one
// set every area uses instead of raw SysAllocString/VariantClear/AddRef/Release.
//
// Ownership vocabulary, the same in each wrapper:
// - Receive() hands out the address of the empty slot for an out-parameter (it
//   asserts that the slot is empty, so a value cannot leak by being overwritten);
// - Release() gives ownership away and leaves the wrapper empty;
// - Reset(...) frees what is held and takes the new value (or nothing).
// Each wrapper holds exactly what it wraps (asserted below), so an array of them
// can stand where an array of the raw type stands. Copying exists only where it
// has one clear meaning (Variant: VariantCopy; ComPtr: AddRef).
//
// Thread-safety: like the raw values, one wrapper is used by one thread at a time.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/automation.h"

namespace velk {

// The text of a BSTR someone else owns (an in-parameter, a VARIANT's bstrVal),
// embedded NULs included; null is the empty text.
inline std::u16string_view BstrView(BSTR b) {
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

// ---------------------------------------------------------------------------
// Bstr: owns one BSTR (null stays null: an empty view, length 0).
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  explicit Bstr(const char16_t* text) : bstr_(SysAllocString(text)) {}
  // UTF-8 text, converted (ill-formed sequences become U+FFFD).
  explicit Bstr(std::string_view utf8) : Bstr(FromUtf8(utf8)) {}
  static Bstr FromUtf8(std::string_view utf8);
  // Takes ownership of an existing BSTR.
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.bstr_ = b;
    return r;
  }
  // A new copy of b (embedded NULs and odd byte lengths kept).
  static Bstr Copy(BSTR b) { return Attach(b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : nullptr); }

  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : bstr_(std::exchange(o.bstr_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~Bstr() { SysFreeString(bstr_); }

  BSTR get() const { return bstr_; }
  UINT length() const { return SysStringLen(bstr_); }
  UINT byte_length() const { return SysStringByteLen(bstr_); }
  bool is_null() const { return bstr_ == nullptr; }
  std::u16string_view view() const { return BstrView(bstr_); }
  std::string ToUtf8() const;

  BSTR* Receive() {
    assert(bstr_ == nullptr && "Receive() into a Bstr that holds a value");
    return &bstr_;
  }
  [[nodiscard]] BSTR Release() { return std::exchange(bstr_, nullptr); }
  void Reset(BSTR b = nullptr) {
    if (b != bstr_) SysFreeString(std::exchange(bstr_, b));
  }

 private:
  BSTR bstr_ = nullptr;
};
static_assert(sizeof(Bstr) == sizeof(BSTR));

// ---------------------------------------------------------------------------
// ComPtr<T>: holds one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference of its own (the caller keeps its reference).
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) Reset(o.p_);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) Attach(o.Detach());
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }

  // Takes over a reference the caller already owns (no AddRef).
  static ComPtr Adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  void Attach(T* p) {
    T* old = std::exchange(p_, p);
    if (old) old->Release();
  }
  // Gives the reference away (no Release); the wrapper is empty afterwards.
  [[nodiscard]] T* Release() { return std::exchange(p_, nullptr); }
  [[nodiscard]] T* Detach() { return Release(); }
  // Frees the held reference and holds p with a reference of its own.
  void Reset(T* p = nullptr) {
    if (p) p->AddRef();
    Attach(p);
  }

  T* get() const { return p_; }
  T* operator->() const {
    assert(p_);
    return p_;
  }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  T** Receive() {
    assert(p_ == nullptr && "Receive() into a ComPtr that holds a reference");
    return &p_;
  }
  // For QueryInterface-style out parameters typed void**.
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // QueryInterface for U; *out must be empty.
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!out) return E_POINTER;
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(out->Receive()));
  }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};
static_assert(sizeof(ComPtr<IUnknown>) == sizeof(IUnknown*));

// ---------------------------------------------------------------------------
// Variant: owns one VARIANT (VT_EMPTY when empty). Copying is VariantCopy;
// a failed copy leaves VT_EMPTY (out of memory is the only cause).
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(bool b) : Variant() { Set(VT_BOOL).boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; }
  Variant(std::int8_t x) : Variant() { Set(VT_I1).cVal = static_cast<CHAR>(x); }
  Variant(std::uint8_t x) : Variant() { Set(VT_UI1).bVal = x; }
  Variant(std::int16_t x) : Variant() { Set(VT_I2).iVal = x; }
  Variant(std::uint16_t x) : Variant() { Set(VT_UI2).uiVal = x; }
  Variant(std::int32_t x) : Variant() { Set(VT_I4).lVal = x; }
  Variant(std::uint32_t x) : Variant() { Set(VT_UI4).ulVal = x; }
  Variant(long x) : Variant() { Set(VT_I8).llVal = x; }
  Variant(unsigned long x) : Variant() { Set(VT_UI8).ullVal = x; }
  Variant(long long x) : Variant() { Set(VT_I8).llVal = x; }
  Variant(unsigned long long x) : Variant() { Set(VT_UI8).ullVal = x; }
  Variant(float x) : Variant() { Set(VT_R4).fltVal = x; }
  Variant(double x) : Variant() { Set(VT_R8).dblVal = x; }
  Variant(const char*) = delete;  // 8-bit text would otherwise become a bool: use FromUtf8
  Variant(std::nullptr_t) = delete;
  Variant(const char16_t* s) : Variant() {
    if (s) Set(VT_BSTR).bstrVal = SysAllocString(s);
    else Set(VT_BSTR).bstrVal = nullptr;
  }
  Variant(std::u16string_view s) : Variant() {
    Set(VT_BSTR).bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  }
  // A VT_BSTR holding a copy of b. (A factory rather than a constructor: BSTR and
  // const char16_t* are the same C++ type, and only a real BSTR has a length prefix.)
  static Variant FromBstr(BSTR b) {
    Variant r;
    r.Set(VT_BSTR).bstrVal = Bstr::Copy(b).Release();
    return r;
  }
  static Variant FromUtf8(std::string_view utf8) {
    Variant r;
    r.Set(VT_BSTR).bstrVal = Bstr::FromUtf8(utf8).Release();
    return r;
  }
  // AddRefs the interface.
  Variant(IDispatch* p) : Variant() {
    Set(VT_DISPATCH).pdispVal = p;
    if (p) p->AddRef();
  }
  Variant(IUnknown* p) : Variant() {
    Set(VT_UNKNOWN).punkVal = p;
    if (p) p->AddRef();
  }
  // A copy of v (VariantCopy: a BYREF value stays a reference).
  explicit Variant(const VARIANT& v) : Variant() { VariantCopy(&v_, &v); }
  // Takes over v's contents and leaves v VT_EMPTY.
  static Variant Adopt(VARIANT* v) {
    Variant r;
    r.v_ = *v;
    VariantInit(v);
    return r;
  }
  static Variant Null() {
    Variant r;
    r.v_.vt = VT_NULL;
    return r;
  }
  static Variant Error(SCODE sc) {
    Variant r;
    r.Set(VT_ERROR).scode = sc;
    return r;
  }
  // VT_ERROR DISP_E_PARAMNOTFOUND: an optional argument left out.
  static Variant Missing() { return Error(DISP_E_PARAMNOTFOUND); }

  Variant(const Variant& o) : Variant() { VariantCopy(&v_, &o.v_); }
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  VARTYPE type() const { return v_.vt; }
  const VARIANT& get() const { return v_; }
  const VARIANT* ptr() const { return &v_; }
  // Direct access for filling a value in place; the caller keeps the VARIANT valid.
  VARIANT* AsInput() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

  // Coerces in place (VariantChangeType); on failure the value is unchanged.
  HRESULT ChangeType(VARTYPE vt, USHORT flags = 0) { return VariantChangeType(&v_, &v_, flags, vt); }

  VARIANT* Receive() {
    assert(v_.vt == VT_EMPTY && "Receive() into a Variant that holds a value");
    return &v_;
  }
  // Gives the contents away; the wrapper is VT_EMPTY afterwards.
  [[nodiscard]] VARIANT Release() {
    VARIANT r = v_;
    VariantInit(&v_);
    return r;
  }
  // Same, into *out, which is overwritten without being cleared (it must hold nothing).
  void Release(VARIANT* out) {
    *out = v_;
    VariantInit(&v_);
  }
  void Reset() { VariantClear(&v_); }

 private:
  VARIANT& Set(VARTYPE vt) {
    v_.vt = vt;
    return v_;
  }
  VARIANT v_;
};
static_assert(sizeof(Variant) == sizeof(VARIANT));

// ---------------------------------------------------------------------------
// SafeArray: owns one SAFEARRAY*.
class SafeArray {
 public:
  SafeArray() = default;
  explicit SafeArray(SAFEARRAY* psa) : psa_(psa) {}  // takes ownership
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  SafeArray(SafeArray&& o) noexcept : psa_(std::exchange(o.psa_, nullptr)) {}
  SafeArray& operator=(SafeArray&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~SafeArray() { SafeArrayDestroy(psa_); }

  static SafeArray CreateVector(VARTYPE vt, LONG lbound, ULONG count) {
    return SafeArray(SafeArrayCreateVector(vt, lbound, count));
  }
  // A deep copy of psa (null for null or out of memory).
  static SafeArray Copy(SAFEARRAY* psa) {
    SAFEARRAY* out = nullptr;
    SafeArrayCopy(psa, &out);
    return SafeArray(out);
  }

  SAFEARRAY* get() const { return psa_; }
  explicit operator bool() const { return psa_ != nullptr; }
  UINT dims() const { return SafeArrayGetDim(psa_); }
  // Bounds of dimension nDim (1 = leftmost).
  HRESULT LBound(UINT nDim, LONG* out) const { return SafeArrayGetLBound(psa_, nDim, out); }
  HRESULT UBound(UINT nDim, LONG* out) const { return SafeArrayGetUBound(psa_, nDim, out); }

  SAFEARRAY** Receive() {
    assert(psa_ == nullptr && "Receive() into a SafeArray that holds an array");
    return &psa_;
  }
  [[nodiscard]] SAFEARRAY* Release() { return std::exchange(psa_, nullptr); }
  void Reset(SAFEARRAY* psa = nullptr) {
    if (psa != psa_) SafeArrayDestroy(std::exchange(psa_, psa));
  }

 private:
  SAFEARRAY* psa_ = nullptr;
};
static_assert(sizeof(SafeArray) == sizeof(SAFEARRAY*));

// SafeArrayData<T>: AccessData for the life of the object; the array stays locked
// (and so cannot be destroyed or redimensioned) until then. ok() tells whether
// access was granted and the element size matches T.
template <class T>
class SafeArrayData {
 public:
  explicit SafeArrayData(SAFEARRAY* psa) {
    if (!psa || SafeArrayGetElemsize(psa) != sizeof(T)) {
      hr_ = E_INVALIDARG;
      return;
    }
    void* data = nullptr;
    hr_ = SafeArrayAccessData(psa, &data);
    if (FAILED(hr_)) return;
    psa_ = psa;
    std::uint64_t n = 1;
    for (UINT d = 1; d <= SafeArrayGetDim(psa); ++d) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(psa, d, &lo);
      SafeArrayGetUBound(psa, d, &hi);
      n *= static_cast<std::uint64_t>(std::int64_t{hi} - lo + 1);
    }
    span_ = std::span<T>(static_cast<T*>(data), static_cast<std::size_t>(n));
  }
  SafeArrayData(const SafeArrayData&) = delete;
  SafeArrayData& operator=(const SafeArrayData&) = delete;
  ~SafeArrayData() {
    if (psa_) SafeArrayUnaccessData(psa_);
  }

  bool ok() const { return psa_ != nullptr; }
  HRESULT hr() const { return hr_; }
  // All elements in storage order (leftmost index fastest).
  std::span<T> span() const { return span_; }
  T* data() const { return span_.data(); }
  std::size_t size() const { return span_.size(); }

 private:
  SAFEARRAY* psa_ = nullptr;
  HRESULT hr_ = S_OK;
  std::span<T> span_;
};

// ---------------------------------------------------------------------------
// Byte arrays (VT_ARRAY | VT_UI1, one dimension, lower bound 0): the form in
// which scripts and ADO pass binary data.

// A new byte array VARIANT holding a copy of bytes. VT_EMPTY if out of memory
// (or when more than 2^31 - 1 bytes are given).
Variant MakeByteArray(std::span<const BYTE> bytes);
// Same, as an HRESULT-returning fill of *out (which must be empty or is cleared).
HRESULT MakeByteArray(std::span<const BYTE> bytes, VARIANT* out);
// Reads the bytes of a one-dimensional VT_UI1 (or VT_I1) array, given directly,
// by reference (VT_BYREF | VT_ARRAY | VT_UI1) or behind a VT_BYREF | VT_VARIANT,
// from its lower to its upper bound. E_INVALIDARG for anything else; the array
// is locked while it is read.
HRESULT ReadByteArray(const VARIANT& v, std::vector<BYTE>* out);

}  // namespace velk
