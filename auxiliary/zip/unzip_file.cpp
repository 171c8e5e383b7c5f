#include "auxiliary/zip/unzip_file.h"

#include <memory>
#include <string>

#include "auxiliary/zip/unzip_reader.h"
#include "platform/com/automation.h"
#include "platform/com/ptr.h"
#include "platform/win32/codepage.h"

namespace {

LONG UnzipAll(std::u16string_view archive, std::u16string_view password, std::u16string_view outPath,
              bool overwrite) {
  std::string bytes;
  if (!password.empty()) bytes = velk::WideToMultiByte(CP_THREAD_ACP, password);
  if (outPath.empty()) return ZIP_ERR_ARGUMENT;
  std::unique_ptr<ZipReader> reader;
  if (const LONG r = ZipReader::Open(archive, std::move(bytes), &reader); r != 0) return r;
  if (const LONG r = reader->CheckLimits(ZipReader::LimitsFromSettings()); r != 0) return r;
  reader->SetBaseDir(outPath);
  ZipReaderItem count;
  reader->GetItem(-1, &count);
  for (LONG i = 0; i < count.index; ++i) {
    ZipReaderItem item;
    if (const LONG r = reader->GetItem(i, &item); r != 0) return r;
    if (const LONG r = reader->Extract(i, overwrite); r != 0) return r;
  }
  return ZIP_OK;
}

}  // namespace

const velk::DispatchTable& CUnzipFile::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CUnzipFile::Unzip>(u"Unzip", 1),
      velk::Method<&CUnzipFile::Unzip2>(u"Unzip2", 2),
  };
  return table;
}

HRESULT CUnzipFile::Unzip(BSTR zipFileName, BSTR Password, BSTR outPath, LONG* retVal) {
  return Unzip2(zipFileName, Password, outPath, TRUE, retVal);
}

HRESULT CUnzipFile::Unzip2(BSTR zipFileName, BSTR Password, BSTR outPath, LONG Overwrite, LONG* retVal) {
  if (retVal == nullptr) return E_POINTER;
  *retVal = UnzipAll(velk::BstrView(zipFileName), velk::BstrView(Password), velk::BstrView(outPath), Overwrite != 0);
  return S_OK;
}
