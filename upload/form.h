// Form ("VELKUpload4.Form"): one text field or one uploaded file of an
// upload. A file item names its temporary file in the upload folder; Save and
// SaveAs move that file to its final name (with "name[n].ext" on a name
// collision unless overwrite is asked), SaveAsBlob hands its bytes to a
// database field. The item never deletes the temporary file itself: it
// belongs to the Upload4 object until it is saved.
//
// Filled once by Insert/InsertEx (through Forms); afterwards only the save
// name changes. Apartment-threaded: one page thread, no locks.
#pragma once

#include <string>

#include "platform/com/dispatch.h"
#include "upload/form_interfaces.h"

class CForm : public velk::Dispatch<CForm, IForm> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  // A text item.
  // The value is moved in: a text field's one copy in the form model.
  void SetText(std::u16string_view name, std::u16string value);
  // A file item; false (nothing changed) when a path does not fit in 260 characters.
  bool SetFile(std::u16string_view name, std::u16string_view fileName, std::u16string_view clientPath,
               std::u16string_view tempPath, LONGLONG fileSize, std::u16string_view contentType,
               std::u16string_view uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth, bool completed);
  const std::u16string& value() const { return value_; }
  const std::u16string& tempPath() const { return tempPath_; }
  // Save or SaveAs moved the temporary file to its final name.
  bool saved() const { return saved_; }

  HRESULT get_Name(BSTR* value) override;
  HRESULT get_FileName(BSTR* value) override;
  HRESULT get_FileSize(VARIANT* value) override;
  HRESULT get_ContentType(BSTR* value) override;
  HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) override;
  HRESULT SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) override;
  HRESULT Delete() override;
  HRESULT get_SaveName(BSTR* value) override;
  HRESULT get_IsFile(VARIANT_BOOL* value) override;
  HRESULT SaveAsBlob(const VARIANT& field) override;
  HRESULT get_FileType(BSTR* value) override;
  HRESULT get_ImageType(LONG* value) override;
  HRESULT get_ImageHeight(LONG* value) override;
  HRESULT get_ImageWidth(LONG* value) override;
  HRESULT get_ShortSaveName(BSTR* value) override;
  HRESULT get_ClientFileName(BSTR* value) override;
  HRESULT get_IsInfected(VARIANT_BOOL* value) override;
  HRESULT get_VirusName(BSTR* value) override;
  HRESULT get_Format(VARIANT* value) override;
  HRESULT get_Value(BSTR* value) override;
  HRESULT get_TmpFileName(BSTR* value) override;
  HRESULT get_FileCompleted(VARIANT_BOOL* value) override;

 private:
  // Moves the temporary file to folder/name (collision names unless
  // overwrite); the save name becomes the last target tried. A non-empty
  // credential token logs on first, and the move runs as that account.
  HRESULT MoveTo(std::u16string_view folder, std::u16string_view name, bool overwrite, std::u16string_view token,
                 BSTR* savedPath);

  std::u16string name_;
  std::u16string value_;  // the value of a text item, the short file name of a file item
  std::u16string clientPath_;
  std::u16string tempPath_;
  LONGLONG fileSize_ = 0;
  std::u16string contentType_;
  std::u16string uploadPath_;
  std::u16string saveName_;
  std::u16string fileType_;
  LONG imageType_ = 0;
  LONG imageHeight_ = 0;
  LONG imageWidth_ = 0;
  VARIANT_BOOL completed_ = VARIANT_FALSE;
  bool saved_ = false;
};
