// Forms ("VELKUpload4.Forms"): the items sent under one field name, in
// arrival order. Most members act on the first item; the default member
// reads one item by its 1-based index, or every value joined with commas.
//
// Holds one reference to each item. Apartment-threaded: one page thread.
#pragma once

#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "upload/form.h"
#include "upload/form_interfaces.h"

class CForms : public velk::Dispatch<CForms, IForms> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  std::size_t size() const { return items_.size(); }
  CForm* at(std::size_t index) const { return items_[index].get(); }
  // Appends a file item; E_INVALIDARG when a path does not fit in 260 characters.
  HRESULT AddFile(std::u16string_view name, std::u16string_view fileName, std::u16string_view clientPath,
                  std::u16string_view tempPath, LONGLONG fileSize, std::u16string_view contentType,
                  std::u16string_view uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth, bool completed);
  // A text item with the value moved in; *added (when given) receives it.
  HRESULT AddText(std::u16string_view name, std::u16string value, CForm** added = nullptr);

  HRESULT get_Count(LONG* count) override;
  HRESULT Insert(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT InsertEx(const OLECHAR* name, const OLECHAR* fileName, const OLECHAR* filePath, const OLECHAR* tmpFileName,
                   LONGLONG fileSize, const OLECHAR* contentType, const OLECHAR* uploadPath, LONG imageType,
                   LONG imageHeight, LONG imageWidth, LONG transferCompleted) override;
  HRESULT Delete() override;
  HRESULT get_ContentType(BSTR* value) override;
  HRESULT get_FileName(BSTR* value) override;
  HRESULT get_FileSize(VARIANT* value) override;
  HRESULT get_IsFile(VARIANT_BOOL* value) override;
  HRESULT get_Name(BSTR* value) override;
  HRESULT get_SaveName(BSTR* value) override;
  HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) override;
  HRESULT SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) override;
  HRESULT SaveAsBlob(const VARIANT& field) override;
  HRESULT get_Value(BSTR* value) override;
  HRESULT get_FileType(BSTR* value) override;
  HRESULT get_ImageType(LONG* value) override;
  HRESULT get_ImageWidth(LONG* value) override;
  HRESULT get_ImageHeight(LONG* value) override;
  HRESULT get_ShortSaveName(BSTR* value) override;
  HRESULT get_ClientFileName(BSTR* value) override;
  HRESULT get_IsInfected(VARIANT_BOOL* value) override;
  HRESULT get_VirusName(BSTR* value) override;
  HRESULT get_Format(VARIANT* value) override;
  HRESULT get_Item(LONG index, VARIANT* item) override;
  HRESULT get__NewEnum(IUnknown** out) override;
  HRESULT get_TmpFileName(BSTR* value) override;
  HRESULT get_FileCompleted(VARIANT_BOOL* value) override;

 private:
  // The first item, or null (its members then answer E_FAIL).
  CForm* First() const { return items_.empty() ? nullptr : items_.front().get(); }

  std::vector<velk::ComPtr<velk::ComObject<CForm>>> items_;
};
