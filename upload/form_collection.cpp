#include "upload/form_collection.h"

#include <cwctype>

#include "platform/com/enum_variant.h"
#include "library/error_report.h"
#include "library/library_guids.h"

const velk::DispatchTable& CFormCollection::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CFormCollection::get_Count>(u"Count", 1),
      velk::PropGet<&CFormCollection::get_Item>(u"Item", DISPID_VALUE),
      velk::PropGet<&CFormCollection::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
  };
  return table;
}

std::u16string CFormCollection::Key(std::u16string_view name) {
  std::u16string key(name.substr(0, kMaxNameChars));
  for (char16_t& c : key) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return key;
}

CForms* CFormCollection::FormsOf(std::u16string_view name) {
  std::u16string key = Key(name);
  if (auto it = index_.find(key); it != index_.end()) return items_[it->second].get();
  velk::ComPtr<velk::ComObject<CForms>> forms;
  if (FAILED(velk::NewObject<CForms>(&forms))) return nullptr;
  index_.emplace(std::move(key), items_.size());
  items_.push_back(std::move(forms));
  return items_.back().get();
}

HRESULT CFormCollection::AddItem(std::u16string_view name, std::u16string value) {
  CForms* forms = FormsOf(name);
  if (forms == nullptr) return E_OUTOFMEMORY;
  CForm* added = nullptr;
  const HRESULT hr = forms->AddText(name, std::move(value), &added);
  if (SUCCEEDED(hr)) texts_.push_back(added);
  return hr;
}

std::u16string CFormCollection::TextValues() const {
  std::size_t size = 0;
  for (const CForm* text : texts_) size += text->value().size() + 1;
  std::u16string all;
  all.reserve(size);
  for (const CForm* text : texts_) {
    all += text->value();
    all += u' ';
  }
  return all;
}

HRESULT CFormCollection::AddFileItem(const UploadUtil::CUploadPart& part, std::u16string_view fileName,
                                     std::u16string_view uploadPath, std::u16string_view clientPath) {
  CForms* forms = FormsOf(part.name);
  if (forms == nullptr) return E_OUTOFMEMORY;
  return forms->AddFile(part.name, fileName, clientPath, part.tempPath, part.fileSize, part.contentType, uploadPath,
                        part.imageType, part.imageHeight, part.imageWidth, !part.split || part.splitCompleted);
}

velk::Variant CFormCollection::GetItemAt(std::size_t index) const {
  if (index >= items_.size()) return velk::Variant();
  return velk::Variant(static_cast<IDispatch*>(items_[index].get()));
}

HRESULT CFormCollection::get_Count(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CFormCollection::get_Item(BSTR index, VARIANT* item) {
  if (item == nullptr) return E_POINTER;
  VariantInit(item);
  if (index == nullptr) return ReportError(CLSID_FormCollection, 600);
  if (auto it = index_.find(Key(velk::BstrView(index))); it != index_.end()) {
    GetItemAt(it->second).Release(item);
    return S_OK;
  }
  // A name that was not sent: an empty Forms, not kept.
  velk::ComPtr<IDispatch> empty;
  HRESULT hr = velk::NewObjectAs<CForms>(&empty);
  if (FAILED(hr)) return hr;
  velk::Variant(empty.get()).Release(item);
  return S_OK;
}

HRESULT CFormCollection::get__NewEnum(IUnknown** out) {
  std::vector<velk::Variant> copy;
  copy.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) copy.push_back(GetItemAt(i));
  return velk::NewEnumVariant(copy, out);
}
