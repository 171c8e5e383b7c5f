// A tiny in-process component written by hand (no object templates): two
// classes over one counter object, registered through the module frame.
#include <atomic>
#include <new>

#include "platform/com/module.h"
#include "platform/com/runtime.h"
#include "test_component.h"

namespace {

class Counter final : public ICounter {
 public:
  explicit Counter(const char16_t* source) : source_(source) { velk::ThisModule().Lock(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICounter) {
      *ppv = static_cast<ICounter*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Next(LONG* value) override {
    if (!value) return E_POINTER;
    *value = ++count_;
    return S_OK;
  }
  HRESULT Fail() override {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      create->SetSource(const_cast<LPOLESTR>(source_));
      create->SetDescription(const_cast<LPOLESTR>(kFailText));
      IErrorInfo* info = nullptr;
      if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
      }
      create->Release();
    }
    return kFailResult;
  }

 private:
  ~Counter() { velk::ThisModule().Unlock(); }

  std::atomic<ULONG> refs_{0};
  LONG count_ = 0;
  const char16_t* source_;
};

template <const char16_t* kSource>
HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* c = new (std::nothrow) Counter(kSource);
  if (!c) return E_OUTOFMEMORY;
  c->AddRef();
  HRESULT hr = c->QueryInterface(riid, ppv);
  c->Release();
  return hr;
}

constexpr char16_t kCounterSource[] = u"VelkTest.Counter.1";
constexpr char16_t kOtherSource[] = u"VelkTest.Other.1";

const velk::ClassEntry kClasses[] = {
    {CLSID_TestCounter, kCounterProgId, u"Test Counter Class", &Create<kCounterSource>},
    {CLSID_TestOther, kOtherProgId, u"Test Other Class", &Create<kOtherSource>},
};
const velk::ModuleInfo kModule{LIBID_TestLib, u"velktestLib", APPID_TestLib, u"velktest", kClasses};

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
