// The base of every scriptable class: IDispatch and ISupportErrorInfo built
// from the class's dispatch table.
//
//   // IThing: the class's dual interface (derives from IDispatch), with
//   // template <> inline const IID& iid_of<IThing>() { return IID_IThing; }
//   class CThing : public velk::Dispatch<CThing, IThing> {
//    public:
//     static const velk::DispatchTable& DispatchMembers();   // dispatch_table.h
//     HRESULT get_Count(LONG* count) override;
//     ...
//   };
//   velk::ComObject<CThing>::Create   // the creator for the class table
//
// Itf may be IDispatch itself for a class without a vtable interface of its
// own; Extra lists further (non-dispatch) interfaces. A class has exactly one
// dispatch interface, so its IDispatch is unambiguous.
//
// Invoke, GetIDsOfNames and the type information follow DispatchTable (see
// dispatch_table.h for the Automation rules). ISupportErrorInfo answers S_OK
// for the dispatch interface: every member reports its failures through error
// information (error_report.h).
//
// Threading: apartment model, as velk::ComObject.
#pragma once

#include "platform/com/dispatch_table.h"
#include "platform/com/object.h"

namespace velk {

template <class T, class Itf = IDispatch, class... Extra>
class Dispatch : public Implements<Itf, ISupportErrorInfo, Extra...> {
  static_assert(std::is_base_of_v<IDispatch, Itf>, "the dispatch interface derives from IDispatch");

 public:
  // This object as its dispatch interface (no reference added).
  IDispatch* DispatchPointer() { return static_cast<Itf*>(this); }

  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }

  HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return T::DispatchMembers().CreateTypeInfo(this->Unknown(), iid_of<Itf>(), ppTInfo);
  }

  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return T::DispatchMembers().GetIDsOfNames(rgszNames, cNames, rgDispId);
  }

  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return T::DispatchMembers().Invoke(DispatchPointer(), dispIdMember, wFlags, pDispParams, pVarResult,
                                       pExcepInfo, puArgErr);
  }

  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualGUID(riid, iid_of<Itf>()) || IsEqualGUID(riid, IID_IDispatch) ? S_OK : S_FALSE;
  }

 protected:
  Dispatch() = default;
  ~Dispatch() = default;
};

}  // namespace velk
