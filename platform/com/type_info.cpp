// ITypeInfo over a dispatch table.
#include "platform/com/type_info.h"

#include <atomic>
#include <new>

#include "platform/com/automation.h"

namespace velk {

namespace {

class TableTypeInfo final : public ITypeInfo {
 public:
  TableTypeInfo(const DispatchTable& table, IUnknown* owner, REFIID iid) : table_(table), owner_(owner), iid_(iid) {
    if (owner_ != nullptr) owner_->AddRef();
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ITypeInfo)) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (ppTypeAttr == nullptr) return E_POINTER;
    auto* attr = new (std::nothrow) TYPEATTR{};
    *ppTypeAttr = attr;
    if (attr == nullptr) return E_OUTOFMEMORY;
    attr->guid = iid_;
    attr->lcid = 0;
    attr->typekind = TKIND_DISPATCH;
    attr->cFuncs = static_cast<WORD>(table_.members().size());
    return S_OK;
  }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (ppFuncDesc == nullptr) return E_POINTER;
    *ppFuncDesc = nullptr;
    if (index >= table_.members().size()) return TYPE_E_ELEMENTNOTFOUND;
    const DispatchMember& m = table_.members()[index];
    auto* desc = new (std::nothrow) FUNCDESC{};
    if (desc == nullptr) return E_OUTOFMEMORY;
    desc->memid = m.dispid;
    desc->invkind = static_cast<INVOKEKIND>(m.kind);
    desc->cParams = m.cParams;
    desc->cParamsOpt = m.cOptional;
    desc->vtReturn = m.vtResult;
    *ppFuncDesc = desc;
    return S_OK;
  }

  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
    if (rgBstrNames == nullptr || pcNames == nullptr) return E_POINTER;
    *pcNames = 0;
    const char16_t* name = table_.NameOf(memid);
    if (name == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    if (cMaxNames == 0) return S_OK;
    rgBstrNames[0] = SysAllocString(name);
    if (rgBstrNames[0] == nullptr) return E_OUTOFMEMORY;
    *pcNames = 1;
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
    return table_.GetIDsOfNames(rgszNames, cNames, pMemId);
  }

  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { delete pFuncDesc; }

 private:
  ~TableTypeInfo() {
    if (owner_ != nullptr) owner_->Release();
  }

  const DispatchTable& table_;
  IUnknown* owner_;
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT CreateTableTypeInfo(const DispatchTable& table, IUnknown* owner, REFIID iid, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) TableTypeInfo(table, owner, iid);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT DispatchTable::CreateTypeInfo(IUnknown* owner, REFIID iid, ITypeInfo** out) const {
  return CreateTableTypeInfo(*this, owner, iid, out);
}

}  // namespace velk
