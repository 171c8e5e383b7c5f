// The dual interfaces of the form model (IForm, IForms, IFormCollection):
// what Upload4 hands to scripts to read the fields and files of an upload.
// Their members are listed in the order their vtables keep; the DISPIDs are
// in the classes' dispatch tables.
#pragma once

#include "platform/com/types.h"

inline constexpr GUID IID_IFormCollection{0x08D4701E, 0xEC77, 0x46DD, {0x95, 0xD4, 0x71, 0x52, 0x1E, 0x30, 0x29, 0xC1}};
inline constexpr GUID IID_IForms{0x785B1E24, 0xAF12, 0x4DE6, {0x8F, 0xE7, 0x1F, 0x52, 0x4B, 0x33, 0xC5, 0xEA}};
inline constexpr GUID IID_IForm{0x48EA6898, 0x528A, 0x4FCF, {0x8D, 0x7D, 0xAC, 0x8B, 0xD7, 0x33, 0x42, 0x65}};

struct IForm : IDispatch {
  virtual HRESULT get_Name(BSTR* value) = 0;
  virtual HRESULT get_FileName(BSTR* value) = 0;
  virtual HRESULT get_FileSize(VARIANT* value) = 0;
  virtual HRESULT get_ContentType(BSTR* value) = 0;
  virtual HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential,
                       BSTR* savedPath) = 0;
  virtual HRESULT SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) = 0;
  virtual HRESULT Delete() = 0;
  virtual HRESULT get_SaveName(BSTR* value) = 0;
  virtual HRESULT get_IsFile(VARIANT_BOOL* value) = 0;
  virtual HRESULT SaveAsBlob(const VARIANT& field) = 0;
  virtual HRESULT get_FileType(BSTR* value) = 0;
  virtual HRESULT get_ImageType(LONG* value) = 0;
  virtual HRESULT get_ImageHeight(LONG* value) = 0;
  virtual HRESULT get_ImageWidth(LONG* value) = 0;
  virtual HRESULT get_ShortSaveName(BSTR* value) = 0;
  virtual HRESULT get_ClientFileName(BSTR* value) = 0;
  virtual HRESULT get_IsInfected(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_VirusName(BSTR* value) = 0;
  virtual HRESULT get_Format(VARIANT* value) = 0;
  virtual HRESULT get_Value(BSTR* value) = 0;
  virtual HRESULT get_TmpFileName(BSTR* value) = 0;
  virtual HRESULT get_FileCompleted(VARIANT_BOOL* value) = 0;
};

struct IForms : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Insert(const OLECHAR* name, const OLECHAR* value) = 0;
  virtual HRESULT InsertEx(const OLECHAR* name, const OLECHAR* fileName, const OLECHAR* filePath,
                           const OLECHAR* tmpFileName, LONGLONG fileSize, const OLECHAR* contentType,
                           const OLECHAR* uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth,
                           LONG transferCompleted) = 0;
  virtual HRESULT Delete() = 0;
  virtual HRESULT get_ContentType(BSTR* value) = 0;
  virtual HRESULT get_FileName(BSTR* value) = 0;
  virtual HRESULT get_FileSize(VARIANT* value) = 0;
  virtual HRESULT get_IsFile(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_Name(BSTR* value) = 0;
  virtual HRESULT get_SaveName(BSTR* value) = 0;
  virtual HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential,
                       BSTR* savedPath) = 0;
  virtual HRESULT SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) = 0;
  virtual HRESULT SaveAsBlob(const VARIANT& field) = 0;
  virtual HRESULT get_Value(BSTR* value) = 0;
  virtual HRESULT get_FileType(BSTR* value) = 0;
  virtual HRESULT get_ImageType(LONG* value) = 0;
  virtual HRESULT get_ImageWidth(LONG* value) = 0;
  virtual HRESULT get_ImageHeight(LONG* value) = 0;
  virtual HRESULT get_ShortSaveName(BSTR* value) = 0;
  virtual HRESULT get_ClientFileName(BSTR* value) = 0;
  virtual HRESULT get_IsInfected(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_VirusName(BSTR* value) = 0;
  virtual HRESULT get_Format(VARIANT* value) = 0;
  virtual HRESULT get_Item(LONG index, VARIANT* item) = 0;
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
  virtual HRESULT get_TmpFileName(BSTR* value) = 0;
  virtual HRESULT get_FileCompleted(VARIANT_BOOL* value) = 0;
};

struct IFormCollection : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(BSTR index, VARIANT* item) = 0;
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
};

template <>
inline const IID& iid_of<IForm>() {
  return IID_IForm;
}
template <>
inline const IID& iid_of<IForms>() {
  return IID_IForms;
}
template <>
inline const IID& iid_of<IFormCollection>() {
  return IID_IFormCollection;
}
