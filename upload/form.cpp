#include "upload/form.h"

#include <vector>

#include "platform/com/out_param.h"
#include "platform/com/ptr.h"
#include "platform/win32/errors.h"
#include "library/credential/credential_logon.h"
#include "library/error_report.h"
#include "upload/ado_field.h"
#include "upload/file_ops.h"
#include "upload/format_detector.h"
#include "upload/format_path.h"
#include "library/impersonate_scope.h"
#include "library/library_guids.h"
#include "library/optional_args.h"

namespace {

constexpr std::size_t kMaxFileTypeChars = 31;
constexpr std::size_t kBlobPieceBytes = 65536;

using Report = CComErrorReport<CLSID_Form>;

// The browser chose the file name: it must stay a name inside the folder.
bool IsSafeFileName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." &&
         name.find_first_of(u"/\0", 0, 2) == std::u16string_view::npos;
}

// A file name as it is saved: control characters (CR, LF and the rest of
// C0, and DEL) from the client would reach listings, logs and scripts that
// read the folder, so each becomes "_".
std::u16string SavedFileName(std::u16string_view name) {
  std::u16string saved(name);
  for (char16_t& c : saved) {
    if (c < 0x20 || c == 0x7F) c = u'_';
  }
  return saved;
}

}  // namespace

const velk::DispatchTable& CForm::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CForm::get_Name>(u"Name", 1),
      velk::PropGet<&CForm::get_FileName>(u"FileName", 2),
      velk::PropGet<&CForm::get_FileSize>(u"FileSize", 3),
      velk::PropGet<&CForm::get_ContentType>(u"ContentType", 4),
      velk::Method<&CForm::Save>(u"Save", 5).Optional(3),
      velk::Method<&CForm::SaveAs>(u"SaveAs", 6).Optional(2),
      velk::Method<&CForm::Delete>(u"Delete", 7),
      velk::PropGet<&CForm::get_SaveName>(u"SaveName", 8),
      velk::PropGet<&CForm::get_IsFile>(u"IsFile", 9),
      velk::Method<&CForm::SaveAsBlob>(u"SaveAsBlob", 10),
      velk::PropGet<&CForm::get_FileType>(u"FileType", 11),
      velk::PropGet<&CForm::get_ImageType>(u"ImageType", 12),
      velk::PropGet<&CForm::get_ImageHeight>(u"ImageHeight", 13),
      velk::PropGet<&CForm::get_ImageWidth>(u"ImageWidth", 14),
      velk::PropGet<&CForm::get_ShortSaveName>(u"ShortSaveName", 15),
      velk::PropGet<&CForm::get_ClientFileName>(u"ClientFileName", 16),
      velk::PropGet<&CForm::get_IsInfected>(u"IsInfected", 17),
      velk::PropGet<&CForm::get_VirusName>(u"VirusName", 18),
      velk::PropGet<&CForm::get_Format>(u"Format", 19),
      velk::PropGet<&CForm::get_Value>(u"Value", DISPID_VALUE),
      velk::PropGet<&CForm::get_TmpFileName>(u"TmpFileName", 20),
      velk::PropGet<&CForm::get_FileCompleted>(u"FileCompleted", 21),
  };
  return table;
}

void CForm::SetText(std::u16string_view name, std::u16string value) {
  name_ = name;
  value_ = std::move(value);
}

bool CForm::SetFile(std::u16string_view name, std::u16string_view fileName, std::u16string_view clientPath,
                    std::u16string_view tempPath, LONGLONG fileSize, std::u16string_view contentType,
                    std::u16string_view uploadPath, LONG imageType, LONG imageHeight, LONG imageWidth, bool completed) {
  if (tempPath.size() > static_cast<std::size_t>(MAX_PATH) || uploadPath.size() > static_cast<std::size_t>(MAX_PATH))
    return false;
  name_ = name;
  value_ = fileName;
  clientPath_ = clientPath;
  tempPath_ = tempPath;
  fileSize_ = fileSize;
  contentType_ = contentType;
  uploadPath_ = uploadPath;
  const std::size_t dot = value_.rfind(u'.');
  fileType_ = dot == std::u16string::npos ? std::u16string() : value_.substr(dot + 1, kMaxFileTypeChars);
  imageType_ = imageType;
  imageHeight_ = imageHeight;
  imageWidth_ = imageWidth;
  completed_ = completed ? VARIANT_TRUE : VARIANT_FALSE;
  return true;
}

HRESULT CForm::get_Name(BSTR* value) { return velk::CopyText(name_, value); }
HRESULT CForm::get_FileName(BSTR* value) { return velk::CopyText(value_, value); }
HRESULT CForm::get_Value(BSTR* value) { return velk::CopyText(value_, value); }
HRESULT CForm::get_ContentType(BSTR* value) { return velk::CopyText(contentType_, value); }
HRESULT CForm::get_SaveName(BSTR* value) { return velk::CopyText(saveName_, value); }
HRESULT CForm::get_FileType(BSTR* value) { return velk::CopyText(fileType_, value); }
HRESULT CForm::get_ClientFileName(BSTR* value) { return velk::CopyText(clientPath_, value); }
HRESULT CForm::get_VirusName(BSTR* value) { return velk::CopyText(u"", value); }
HRESULT CForm::get_TmpFileName(BSTR* value) { return velk::CopyText(tempPath_, value); }
HRESULT CForm::get_ImageType(LONG* value) { return velk::StoreValue<LONG>(imageType_, value); }
HRESULT CForm::get_ImageHeight(LONG* value) { return velk::StoreValue<LONG>(imageHeight_, value); }
HRESULT CForm::get_ImageWidth(LONG* value) { return velk::StoreValue<LONG>(imageWidth_, value); }
HRESULT CForm::get_IsFile(VARIANT_BOOL* value) {
  return velk::StoreValue<VARIANT_BOOL>(tempPath_.empty() ? VARIANT_FALSE : VARIANT_TRUE, value);
}
HRESULT CForm::get_IsInfected(VARIANT_BOOL* value) { return velk::StoreValue<VARIANT_BOOL>(VARIANT_FALSE, value); }
HRESULT CForm::get_FileCompleted(VARIANT_BOOL* value) { return velk::StoreValue<VARIANT_BOOL>(completed_, value); }

HRESULT CForm::get_FileSize(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  velk::Variant(static_cast<double>(fileSize_)).Release(value);
  return S_OK;
}

HRESULT CForm::get_ShortSaveName(BSTR* value) {
  const std::size_t slash = saveName_.find_last_of(u'/');
  return velk::CopyText(slash == std::u16string::npos ? saveName_ : saveName_.substr(slash + 1), value);
}

HRESULT CForm::get_Format(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  // A detector of its own for each call: the rule file is read afresh, and
  // its errors (and 804 for a temporary file that is gone) reach the page.
  velk::ComPtr<velk::ComObject<CFormatDetector>> detector;
  const HRESULT hr = velk::NewObject(&detector);
  if (FAILED(hr)) return hr;
  const velk::Bstr path{std::u16string_view(tempPath_)};
  return detector->GuessFormat(path.get(), value);
}

HRESULT CForm::Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) {
  if (savedPath != nullptr) *savedPath = nullptr;
  if (tempPath_.empty()) return S_OK;
  std::u16string folder, token;
  bool replace = false;
  HRESULT hr = UploadUtil::OptionalText(savePath, &folder);
  if (SUCCEEDED(hr)) hr = UploadUtil::OptionalText(credential, &token);
  if (SUCCEEDED(hr)) hr = UploadUtil::OptionalBool(overwrite, &replace);
  if (FAILED(hr)) return hr;
  if (folder.empty()) folder = uploadPath_;
  return MoveTo(folder, value_, replace, token, savedPath);
}

HRESULT CForm::SaveAs(BSTR fileName, const VARIANT& overwrite, const VARIANT& credential, BSTR* savedPath) {
  if (savedPath != nullptr) *savedPath = nullptr;
  if (tempPath_.empty()) return S_OK;
  const std::u16string_view path = velk::BstrView(fileName);
  const std::size_t slash = path.find_last_of(u"/\\");
  if (path.empty() || slash == std::u16string_view::npos) return E_INVALIDARG;
  std::u16string token;
  bool replace = false;
  HRESULT hr = UploadUtil::OptionalText(credential, &token);
  if (SUCCEEDED(hr)) hr = UploadUtil::OptionalBool(overwrite, &replace);
  if (FAILED(hr)) return hr;
  return MoveTo(path.substr(0, slash), path.substr(slash + 1), replace, token, savedPath);
}

HRESULT CForm::MoveTo(std::u16string_view folderView, std::u16string_view nameView, bool overwrite,
                      std::u16string_view token, BSTR* savedPath) {
  const std::u16string folder(folderView);
  CCredentialLogon logon;
  HRESULT hr = logon.Logon(CLSID_Form, 621, token);
  if (FAILED(hr)) return hr;
  if (!IsSafeFileName(nameView)) return Report::ReportWin32Error(605, ERROR_INVALID_NAME);
  const std::u16string name = SavedFileName(nameView);
  DWORD error = 0;
  {
    // The move runs as the token's account; the thread is itself again
    // before any error is reported.
    DWORD impersonation = 0;
    CImpersonateScope scope(logon.token(), &impersonation);
    if (impersonation != 0) {
      logon.Close();
      return Report::ReportWin32Error(621, impersonation);
    }
    std::u16string target;
    error = UploadUtil::MoveFileNumbered(tempPath_, folder, name, overwrite, &target);
    if (error != ERROR_FILENAME_EXCED_RANGE || !target.empty()) saveName_ = target;
  }
  logon.Close();
  if (error != 0) return Report::ReportWin32Error(605, error);
  saved_ = true;
  return savedPath == nullptr ? S_OK : velk::CopyText(saveName_, savedPath);
}

HRESULT CForm::Delete() {
  if (!saveName_.empty()) velk::DeleteFileByPath(saveName_);
  return S_OK;
}

HRESULT CForm::SaveAsBlob(const VARIANT& field) {
  if (tempPath_.empty()) return S_OK;
  velk::ComPtr<ADOField> target;
  if (FAILED(UploadUtil::AdoFieldOf(field, &target))) return Report::ReportError(609);
  velk::FileHandle file;
  if (file.Open(tempPath_, velk::FileHandle::Access::kOpenExisting) != 0) return S_OK;
  std::vector<BYTE> piece(kBlobPieceBytes);
  for (;;) {
    const long long n = file.Read(piece.data(), piece.size());
    if (n <= 0) break;
    const velk::Variant chunk = velk::MakeByteArray(std::span<const BYTE>(piece.data(), static_cast<std::size_t>(n)));
    if (chunk.type() == VT_EMPTY) return Report::ReportError(616);
    // A piece the field refuses ends the save with the field's own error: the
    // value would otherwise be stored cut short.
    if (HRESULT hr = target->AppendChunk(chunk.get()); FAILED(hr)) return hr;
  }
  return S_OK;
}
