#include "upload/forms.h"

#include "platform/com/enum_variant.h"
#include "library/error_report.h"
#include "library/library_guids.h"

namespace {

std::u16string_view View(const OLECHAR* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace

const velk::DispatchTable& CForms::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CForms::get_Count>(u"Count", 1),
      velk::Method<&CForms::Insert>(u"Insert", 2),
      velk::Method<&CForms::InsertEx>(u"InsertEx", 3),
      velk::Method<&CForms::Delete>(u"Delete", 4),
      velk::PropGet<&CForms::get_ContentType>(u"ContentType", 5),
      velk::PropGet<&CForms::get_FileName>(u"FileName", 6),
      velk::PropGet<&CForms::get_FileSize>(u"FileSize", 7),
      velk::PropGet<&CForms::get_IsFile>(u"IsFile", 8),
      velk::PropGet<&CForms::get_Name>(u"Name", 9),
      velk::PropGet<&CForms::get_SaveName>(u"SaveName", 10),
      velk::Method<&CForms::Save>(u"Save", 11).Optional(3),
      velk::Method<&CForms::SaveAs>(u"SaveAs", 12).Optional(2),
      velk::Method<&CForms::SaveAsBlob>(u"SaveAsBlob", 13),
      velk::PropGet<&CForms::get_Value>(u"Value", 14),
      velk::PropGet<&CForms::get_FileType>(u"FileType", 15),
      velk::PropGet<&CForms::get_ImageType>(u"ImageType", 16),
      velk::PropGet<&CForms::get_ImageWidth>(u"ImageWidth", 17),
      velk::PropGet<&CForms::get_ImageHeight>(u"ImageHeight", 18),
      velk::PropGet<&CForms::get_ShortSaveName>(u"ShortSaveName", 19),
      velk::PropGet<&CForms::get_ClientFileName>(u"ClientFileName", 20),
      velk::PropGet<&CForms::get_IsInfected>(u"IsInfected", 21),
      velk::PropGet<&CForms::get_VirusName>(u"VirusName", 22),
      velk::PropGet<&CForms::get_Format>(u"Format", 23),
      velk::PropGet<&CForms::get_Item>(u"Item", DISPID_VALUE).Optional(1),
      velk::PropGet<&CForms::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
      velk::PropGet<&CForms::get_TmpFileName>(u"TmpFileName", 24),
      velk::PropGet<&CForms::get_FileCompleted>(u"FileCompleted", 25),
  };
  return table;
}

HRESULT CForms::AddText(std::u16string_view name, std::u16string value, CForm** added) {
  velk::ComPtr<velk::ComObject<CForm>> item;
  HRESULT hr = velk::NewObject<CForm>(&item);
  if (FAILED(hr)) return hr;
  item->SetText(name, std::move(value));
  if (added != nullptr) *added = item.get();
  items_.push_back(std::move(item));
  return S_OK;
}

HRESULT CForms::AddFile(std::u16string_view name, std::u16string_view fileName, std::u16string_view clientPath,
                        std::u16string_view tempPath, LONGLONG fileSize, std::u16string_view contentType,
                        std::u16string_view uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth,
                        bool completed) {
  velk::ComPtr<velk::ComObject<CForm>> item;
  HRESULT hr = velk::NewObject<CForm>(&item);
  if (FAILED(hr)) return hr;
  if (!item->SetFile(name, fileName, clientPath, tempPath, fileSize, contentType, uploadPath, imageType, imageHeight,
                     imageWidth, completed))
    return E_INVALIDARG;
  items_.push_back(std::move(item));
  return S_OK;
}

HRESULT CForms::get_Count(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CForms::Insert(const OLECHAR* name, const OLECHAR* value) {
  return AddText(View(name), std::u16string(View(value)));
}

HRESULT CForms::InsertEx(const OLECHAR* name, const OLECHAR* fileName, const OLECHAR* filePath,
                         const OLECHAR* tmpFileName, LONGLONG fileSize, const OLECHAR* contentType,
                         const OLECHAR* uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth,
                         LONG transferCompleted) {
  return AddFile(View(name), View(fileName), View(filePath), View(tmpFileName), fileSize, View(contentType),
                 View(uploadPath), imageType, imageHeight, imageWidth, transferCompleted == 1);
}

// The members that act on the first item; E_FAIL without one.
#define VELK_FORWARD_TO_FIRST(call)               \
  if (CForm* first = First()) return first->call; \
  return E_FAIL

HRESULT CForms::Delete() { VELK_FORWARD_TO_FIRST(Delete()); }
HRESULT CForms::get_ContentType(BSTR* value) { VELK_FORWARD_TO_FIRST(get_ContentType(value)); }
HRESULT CForms::get_FileName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_FileName(value)); }
HRESULT CForms::get_FileSize(VARIANT* value) { VELK_FORWARD_TO_FIRST(get_FileSize(value)); }
HRESULT CForms::get_IsFile(VARIANT_BOOL* value) { VELK_FORWARD_TO_FIRST(get_IsFile(value)); }
HRESULT CForms::get_Name(BSTR* value) { VELK_FORWARD_TO_FIRST(get_Name(value)); }
HRESULT CForms::get_SaveName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_SaveName(value)); }
HRESULT CForms::Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) {
  VELK_FORWARD_TO_FIRST(Save(savePath, overwrite, credential, savedPath));
}
HRESULT CForms::SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) {
  VELK_FORWARD_TO_FIRST(SaveAs(fileName, overwrite, credential, savedPath));
}
HRESULT CForms::SaveAsBlob(const VARIANT& field) { VELK_FORWARD_TO_FIRST(SaveAsBlob(field)); }
HRESULT CForms::get_Value(BSTR* value) { VELK_FORWARD_TO_FIRST(get_Value(value)); }
HRESULT CForms::get_FileType(BSTR* value) { VELK_FORWARD_TO_FIRST(get_FileType(value)); }
HRESULT CForms::get_ImageType(LONG* value) { VELK_FORWARD_TO_FIRST(get_ImageType(value)); }
HRESULT CForms::get_ImageWidth(LONG* value) { VELK_FORWARD_TO_FIRST(get_ImageWidth(value)); }
HRESULT CForms::get_ImageHeight(LONG* value) { VELK_FORWARD_TO_FIRST(get_ImageHeight(value)); }
HRESULT CForms::get_ShortSaveName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_ShortSaveName(value)); }
HRESULT CForms::get_ClientFileName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_ClientFileName(value)); }
HRESULT CForms::get_IsInfected(VARIANT_BOOL* value) { VELK_FORWARD_TO_FIRST(get_IsInfected(value)); }
HRESULT CForms::get_VirusName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_VirusName(value)); }
HRESULT CForms::get_Format(VARIANT* value) { VELK_FORWARD_TO_FIRST(get_Format(value)); }
HRESULT CForms::get_TmpFileName(BSTR* value) { VELK_FORWARD_TO_FIRST(get_TmpFileName(value)); }
HRESULT CForms::get_FileCompleted(VARIANT_BOOL* value) { VELK_FORWARD_TO_FIRST(get_FileCompleted(value)); }

#undef VELK_FORWARD_TO_FIRST

HRESULT CForms::get_Item(LONG index, VARIANT* item) {
  if (item == nullptr) return E_POINTER;
  VariantInit(item);
  const LONG count = static_cast<LONG>(items_.size());
  if (index == 0) {
    // How a script reads a field as text: every value, joined with commas.
    std::u16string joined;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) joined += u',';
      joined += items_[i]->value();
    }
    velk::Variant(std::u16string_view(joined)).Release(item);
    return S_OK;
  }
  if (index < 1 || index > count) return ReportError(CLSID_Forms, 600);
  velk::Variant(static_cast<IDispatch*>(items_[static_cast<std::size_t>(index - 1)].get())).Release(item);
  return S_OK;
}

HRESULT CForms::get__NewEnum(IUnknown** out) {
  std::vector<velk::Variant> copy;
  copy.reserve(items_.size());
  for (const auto& form : items_) copy.emplace_back(static_cast<IDispatch*>(form.get()));
  return velk::NewEnumVariant(copy, out);
}
