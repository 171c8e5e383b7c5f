#include "auxiliary/zip/zip_file.h"

#include <algorithm>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/out_param.h"
#include "platform/com/ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The longest file name (name and extension) a path may end in.
constexpr std::size_t kMaxFileNameChars = 255;

}  // namespace

const velk::DispatchTable& CZipFile::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CZipFile::Create>(u"Create", 1),
      velk::Method<&CZipFile::Close>(u"Close", 2),
      velk::Method<&CZipFile::AddFolder>(u"AddFolder", 3),
      velk::Method<&CZipFile::AddFile>(u"AddFile", 4),
      velk::Method<&CZipFile::AddFileEx>(u"AddFileEx", 5),
      velk::Method<&CZipFile::AddBlob>(u"AddBlob", 6),
      velk::Method<&CZipFile::AddFilesInFolder>(u"AddFilesInFolder", 7),
  };
  return table;
}

HRESULT CZipFile::Create(BSTR zipFileName, BSTR Password, VARIANT_BOOL* retVal) {
  if (retVal == nullptr) return E_POINTER;
  *retVal = VARIANT_FALSE;
  if (writer_) return ReportError(1201);
  std::string password;
  if (!velk::BstrView(Password).empty()) {
    // A character the code page lacks would become "?": the archive would
    // open with another password than the one given. Such a password is
    // refused rather than changed.
    bool lost = false;
    password = velk::WideToMultiByte(CP_THREAD_ACP, velk::BstrView(Password), &lost);
    if (lost || password.empty()) {
      std::fill(password.begin(), password.end(), '\0');
      return ReportErrorWithDetail(1205, u"(code page " +
                                             velk::Utf8ToUtf16(std::to_string(velk::ResolveCodePage(CP_THREAD_ACP))) +
                                             u")");
    }
  }
  writer_ = ZipWriter::Create(velk::BstrView(zipFileName), std::move(password));
  *retVal = writer_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CZipFile::Close() {
  writer_.reset();  // the writer's end writes the central directory
  return S_OK;
}

HRESULT CZipFile::AddFolder(BSTR folderName, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  if (!writer_) return ReportError(1202);
  *retVal = writer_->AddFolder(velk::BstrView(folderName));
  return S_OK;
}

HRESULT CZipFile::AddFile(BSTR srcName, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  if (!writer_) return ReportError(1202);
  const std::u16string_view path = velk::BstrView(srcName);
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  const std::u16string_view fileName = path.substr(start);
  if (fileName.empty() || fileName.size() > kMaxFileNameChars) return ReportError(1203);
  *retVal = writer_->AddFile(fileName, path);
  return S_OK;
}

HRESULT CZipFile::AddFileEx(BSTR srcName, BSTR fileNameInZip, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  if (!writer_) return ReportError(1202);
  *retVal = writer_->AddFile(velk::BstrView(fileNameInZip), velk::BstrView(srcName));
  return S_OK;
}

HRESULT CZipFile::AddBlob(const VARIANT& BlobData, BSTR fileNameInZip, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  if (!writer_) return ReportError(1202);
  const VARIANT& value = velk::DerefVariant(BlobData);
  if ((value.vt & VT_ARRAY) == 0) return E_INVALIDARG;
  SAFEARRAY* array = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
  if (array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  velk::SafeArrayData<BYTE> bytes(array);  // locked while the entry is written
  if (!bytes.ok()) return E_INVALIDARG;
  *retVal = writer_->AddBytes(velk::BstrView(fileNameInZip), bytes.span());
  return S_OK;
}

HRESULT CZipFile::AddFilesInFolder(BSTR folderPath, BSTR fileMask, LONG traverseSubFolder, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  if (!writer_) return ReportError(1202);
  const std::u16string root(velk::BstrView(folderPath));
  if (root.size() <= 3 || IsSeparator(root.back())) return ReportError(1204);
  *retVal = AddFolderTree(root, u"", std::u16string(velk::BstrView(fileMask)), traverseSubFolder == VARIANT_TRUE);
  return S_OK;
}

LONG CZipFile::AddFolderTree(const std::u16string& root, const std::u16string& relative, const std::u16string& mask,
                             bool descend) {
  // The relative path names entries with "\\" (the writer turns it into
  // "/"); on disk the levels are joined with "/".
  std::u16string folder = root;
  if (!relative.empty()) {
    std::u16string onDisk = relative;
    std::replace(onDisk.begin(), onDisk.end(), u'\\', u'/');
    folder += u"/" + onDisk;
  }
  std::vector<velk::FoundFile> found;
  if (descend && velk::FindFiles(folder, u"*.*", &found) == 0) {
    for (const velk::FoundFile& sub : found) {
      // A linked folder is not entered: it may lead back up the tree.
      if (!sub.folder || sub.link) continue;
      AddFolderTree(root, relative.empty() ? sub.name : relative + u"\\" + sub.name, mask, descend);
    }
  }
  if (velk::FindFiles(folder, mask, &found) != 0) return ZIP_OK;
  bool first = true;
  for (const velk::FoundFile& file : found) {
    // A link is never followed: one planted in the folder could name any
    // file the process may read (a key, a password file). Links to files are
    // skipped as links to folders are.
    if (file.folder || file.link) continue;
    if (first && !relative.empty()) {
      if (const LONG r = writer_->AddFolder(relative); r != 0) return r;
    }
    first = false;
    const std::u16string name = relative.empty() ? file.name : relative + u"\\" + file.name;
    if (const LONG r = writer_->AddFile(name, folder + u"/" + file.name, false); r != 0) {
      velk::FileInfo now;
      if (r == ZIP_ERR_OPEN && velk::GetFileInfo(velk::Utf16ToUtf8(folder + u"/" + file.name), &now, false) &&
          now.link) {
        continue;  // made a link since the folder was listed
      }
      return r;
    }
  }
  return ZIP_OK;
}
