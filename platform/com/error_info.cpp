// Error information objects and the per-thread error slot.
//
// One object implements ICreateErrorInfo (the writer's view) and IErrorInfo
// (the reader's view). Its reference count is atomic; its fields are meant to
// be filled by one thread before the object is handed over with SetErrorInfo.
#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "platform/com/automation.h"
#include "platform/com/runtime.h"
#include "platform/com/thread_state.h"

namespace {

class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown (both bases share these bodies).
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // IErrorInfo
  HRESULT GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    *pGUID = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* p) override { return Out(source_, p); }
  HRESULT GetDescription(BSTR* p) override { return Out(description_, p); }
  HRESULT GetHelpFile(BSTR* p) override { return Out(helpFile_, p); }
  HRESULT GetHelpContext(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = helpContext_;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID g) override {
    guid_ = g;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override { return In(s, &source_); }
  HRESULT SetDescription(LPOLESTR s) override { return In(s, &description_); }
  HRESULT SetHelpFile(LPOLESTR s) override { return In(s, &helpFile_); }
  HRESULT SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

 private:
  ~ErrorInfo() = default;

  // A text never set reads as a null BSTR.
  static HRESULT Out(const std::optional<std::u16string>& field, BSTR* p) {
    if (!p) return E_INVALIDARG;
    *p = nullptr;
    if (!field) return S_OK;
    *p = SysAllocStringLen(field->data(), static_cast<UINT>(field->size()));
    return *p ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT In(LPCOLESTR s, std::optional<std::u16string>* field) {
    try {
      if (s) {
        *field = std::u16string(s);
      } else {
        field->reset();
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  GUID guid_{};
  std::optional<std::u16string> source_;
  std::optional<std::u16string> description_;
  std::optional<std::u16string> helpFile_;
  DWORD helpContext_ = 0;
};

// The thread's slot; the thread's end releases what is left in it.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot tSlot;

}  // namespace

namespace velk::com {
void ClearThreadErrorInfo() { SetErrorInfo(0, nullptr); }
}  // namespace velk::com

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  auto* info = new (std::nothrow) ErrorInfo;
  *pperrinfo = info ? static_cast<ICreateErrorInfo*>(info) : nullptr;
  return info ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = tSlot.info;
  tSlot.info = perrinfo;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = tSlot.info;
  tSlot.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}
