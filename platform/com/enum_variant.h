// IEnumVARIANT over a list of values: what a collection's _NewEnum hands out
// (For Each in VBScript, Enumerator in JScript).
//
// The enumerator owns its values (a copy taken when it is made); clones share
// them and keep a position of their own. Next hands out copies (VariantCopy)
// and answers S_FALSE when fewer than asked remain.
//
// Threading: apartment model, as velk::ComObject; the shared list is never
// changed after creation.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/com/object.h"
#include "platform/com/ptr.h"

namespace velk {

class EnumVariant : public Implements<IEnumVARIANT> {
 public:
  using Items = std::shared_ptr<const std::vector<Variant>>;

  explicit EnumVariant(Items items, std::size_t position = 0) : items_(std::move(items)), position_(position) {}

  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
    if (pCeltFetched != nullptr) *pCeltFetched = 0;
    if (celt == 0) return S_OK;
    if (rgVar == nullptr) return E_POINTER;
    if (celt > 1 && pCeltFetched == nullptr) return E_INVALIDARG;
    ULONG fetched = 0;
    for (; fetched < celt && position_ < items_->size(); ++fetched, ++position_) {
      VariantInit(&rgVar[fetched]);
      HRESULT hr = VariantCopy(&rgVar[fetched], (*items_)[position_].ptr());
      if (FAILED(hr)) {
        for (ULONG i = 0; i < fetched; ++i) VariantClear(&rgVar[i]);
        position_ -= fetched;
        return hr;
      }
    }
    if (pCeltFetched != nullptr) *pCeltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG celt) override {
    std::size_t left = items_->size() - position_;
    if (celt > left) {
      position_ = items_->size();
      return S_FALSE;
    }
    position_ += celt;
    return S_OK;
  }

  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(IEnumVARIANT** ppEnum) override {
    return NewObjectAs<EnumVariant>(ppEnum, items_, position_);
  }

 private:
  Items items_;
  std::size_t position_;
};

// A new enumerator over copies of items, handed out as IUnknown (the type of
// a _NewEnum property) with one reference.
inline HRESULT NewEnumVariant(std::span<const Variant> items, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<std::vector<Variant>> copy;
  try {
    copy = std::make_shared<std::vector<Variant>>(items.begin(), items.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Variant's copy leaves VT_EMPTY only when out of memory.
    if ((*copy)[i].type() != items[i].type()) return E_OUTOFMEMORY;
  }
  IEnumVARIANT* e = nullptr;
  HRESULT hr = NewObjectAs<EnumVariant>(&e, EnumVariant::Items(std::move(copy)));
  *out = e;
  return hr;
}

}  // namespace velk
