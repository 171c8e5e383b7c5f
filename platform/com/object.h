// Reference-counted COM objects in the manner of the classes every component
// of this system is written with.
//
// A class is written as the interfaces it implements plus ordinary C++:
//
//   class CThing : public velk::Implements<IThing, IOther> { ... };   // vtable only
//   class CThing : public velk::Dispatch<CThing, IThing> { ... };     // scriptable (dispatch.h)
//
// and is only ever instantiated as velk::ComObject<CThing>, which supplies
// IUnknown: an atomic reference count, QueryInterface over the interface list
// of the class (IUnknown, IDispatch and every listed interface, each through
// its iid_of<> specialisation), and deletion on the last Release.
//
// Ownership: every live object holds one lock on the module of the library that
// created it (velk::ThisModule()), taken before the class is constructed and
// released after it is destroyed, so the library's DllCanUnloadNow answers
// S_FALSE while any of its objects lives. An object created with NewObject or
// Create starts with exactly the reference that is handed out.
//
// Threading: apartment model. Each object is used from the thread that
// created it (the page's thread); its methods take no locks. Only the reference
// count is atomic, so a reference may be released from another thread.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/module.h"
#include "platform/com/ptr.h"
#include "platform/com/types.h"

namespace velk {

namespace object_detail {
template <class First, class... Rest>
struct FirstOf {
  using type = First;
};

// The first interface of the list that derives from IDispatch (void when none).
template <class... Itfs>
struct FirstDispatch {
  using type = void;
};
template <class First, class... Rest>
struct FirstDispatch<First, Rest...> {
  using type =
      std::conditional_t<std::is_base_of_v<IDispatch, First>, First, typename FirstDispatch<Rest...>::type>;
};
}  // namespace object_detail

// The interface list of a class. QueryInterface answers IUnknown (always the
// same pointer: the first interface's), each listed interface, and IDispatch
// when one of them is a dispatch interface.
template <class... Itfs>
class Implements : public Itfs... {
  static_assert(sizeof...(Itfs) > 0, "an object implements at least one interface");
  using First = typename object_detail::FirstOf<Itfs...>::type;
  using DispatchItf = typename object_detail::FirstDispatch<Itfs...>::type;

 public:
  // The identity of the object (the pointer QueryInterface gives for IUnknown).
  IUnknown* Unknown() { return static_cast<First*>(this); }

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IUnknown* found = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      found = Unknown();
      *ppv = found;
    } else {
      (void)((Match<Itfs>(riid, ppv, &found)) || ...);
      if constexpr (!std::is_void_v<DispatchItf>) {
        if (found == nullptr && IsEqualGUID(riid, IID_IDispatch)) {
          IDispatch* d = static_cast<DispatchItf*>(this);
          found = d;
          *ppv = d;
        }
      }
    }
    if (found == nullptr) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
  }

 protected:
  Implements() = default;
  ~Implements() = default;
  Implements(const Implements&) = delete;
  Implements& operator=(const Implements&) = delete;

 private:
  template <class I>
  bool Match(REFIID riid, void** ppv, IUnknown** found) {
    if (!IsEqualGUID(riid, iid_of<I>())) return false;
    I* p = static_cast<I*>(this);
    *found = p;
    *ppv = p;
    return true;
  }
};

namespace object_detail {
// Holds the module lock around the whole life of the class (it is the first base).
struct ModuleLockHolder {
  ModuleLockHolder() { ThisModule().Lock(); }
  ~ModuleLockHolder() { ThisModule().Unlock(); }
  ModuleLockHolder(const ModuleLockHolder&) = delete;
  ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};
}  // namespace object_detail

// The concrete, reference-counted form of class T.
template <class T>
class ComObject final : private object_detail::ModuleLockHolder, public T {
 public:
  template <class... Args>
  explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return this->InternalQueryInterface(riid, ppv); }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // The creator for a class table (IClassFactory::CreateInstance): a new object
  // queried for riid. Aggregation is not supported.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComObject* obj = nullptr;
    HRESULT hr = New(&obj);
    if (FAILED(hr)) return hr;
    hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
  }

  // A new object with one reference, which *out receives. T's FinalConstruct
  // (HRESULT FinalConstruct(), when T has one; it must be public or protected
  // to be seen) runs after construction; its failure destroys the object and
  // is returned.
  template <class... Args>
  static HRESULT New(ComObject** out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // No exception leaves: construction may run out of memory inside a COM call.
    ComObject* obj = nullptr;
    try {
      obj = new ComObject(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
    obj->refs_.store(1, std::memory_order_relaxed);
    if constexpr (requires(T& t) { t.FinalConstruct(); }) {
      HRESULT hr = obj->FinalConstruct();
      if (FAILED(hr)) {
        obj->Release();
        return hr;
      }
    }
    *out = obj;
    return S_OK;
  }

 private:
  ~ComObject() = default;
  std::atomic<ULONG> refs_{0};
};

// Creates a T inside the library (not through a class factory) with one
// reference for the caller: velk::NewObject<CForm>(&form, args...).
template <class T, class... Args>
HRESULT NewObject(ComObject<T>** out, Args&&... args) {
  return ComObject<T>::New(out, std::forward<Args>(args)...);
}

// Creates a T and hands it out as interface I (e.g. IDispatch) with one
// reference: the form in which objects travel from one object to another.
template <class T, class I, class... Args>
HRESULT NewObjectAs(I** out, Args&&... args) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComObject<T>* obj = nullptr;
  HRESULT hr = ComObject<T>::New(&obj, std::forward<Args>(args)...);
  if (FAILED(hr)) return hr;
  *out = static_cast<I*>(obj);
  return S_OK;
}

// The same into owning pointers, which must be empty.
template <class T, class... Args>
HRESULT NewObject(ComPtr<ComObject<T>>* out, Args&&... args) {
  if (out == nullptr) return E_POINTER;
  return ComObject<T>::New(out->Receive(), std::forward<Args>(args)...);
}
template <class T, class I, class... Args>
HRESULT NewObjectAs(ComPtr<I>* out, Args&&... args) {
  if (out == nullptr) return E_POINTER;
  return NewObjectAs<T>(out->Receive(), std::forward<Args>(args)...);
}

}  // namespace velk
