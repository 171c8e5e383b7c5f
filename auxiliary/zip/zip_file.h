// The zip product (auxiliary/zip, target velkzip): ZipFile and UnzipFile
// (zip_classes.cpp), the zip writer and reader. It may use library/,
// platform/, its own folder, zlib and minizip; no other product.
//
// ZipFile ("VELKUpload4.ZipFile"): lets a page build a zip archive on disk.
// Create opens the archive (optionally with a password, then every entry but
// folders is encrypted with the traditional PKWARE cipher); the adding
// methods write their entries at once and answer the writer's result codes;
// Close (or the object's final release) writes the central directory.
//
// Wrong use by the script (no archive, one already open, an unusable path)
// raises errors 1201-1205 (1205: a password the thread's code page cannot
// hold); everything the writer meets is a result code.
//
// Apartment-threaded: one page thread, no locks.
#pragma once

#include <memory>
#include <string>

#include "auxiliary/zip/zip_writer.h"
#include "library/error_report.h"
#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {0EA6A1D4-6EAD-4B7F-950F-62D0CD321773}
inline constexpr CLSID CLSID_ZipFile{0x0EA6A1D4, 0x6EAD, 0x4B7F, {0x95, 0x0F, 0x62, 0xD0, 0xCD, 0x32, 0x17, 0x73}};
// {BE89B9F1-7A72-4346-9D45-5A28947DA998}
inline constexpr IID IID_IZipFile{0xBE89B9F1, 0x7A72, 0x4346, {0x9D, 0x45, 0x5A, 0x28, 0x94, 0x7D, 0xA9, 0x98}};

// Dual interface; DISPIDs 1 to 7 in declaration order.
struct IZipFile : IDispatch {
  virtual HRESULT Create(BSTR zipFileName, BSTR Password, VARIANT_BOOL* retVal) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT AddFolder(BSTR folderName, LONG* retVal) = 0;
  virtual HRESULT AddFile(BSTR srcName, LONG* retVal) = 0;
  virtual HRESULT AddFileEx(BSTR srcName, BSTR fileNameInZip, LONG* retVal) = 0;
  virtual HRESULT AddBlob(const VARIANT& BlobData, BSTR fileNameInZip, LONG* retVal) = 0;
  virtual HRESULT AddFilesInFolder(BSTR folderPath, BSTR fileMask, LONG traverseSubFolder, LONG* retVal) = 0;
};

template <>
inline const IID& iid_of<IZipFile>() {
  return IID_IZipFile;
}

class CZipFile : public velk::Dispatch<CZipFile, IZipFile>, private CComErrorReport<CLSID_ZipFile> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT Create(BSTR zipFileName, BSTR Password, VARIANT_BOOL* retVal) override;
  HRESULT Close() override;
  HRESULT AddFolder(BSTR folderName, LONG* retVal) override;
  HRESULT AddFile(BSTR srcName, LONG* retVal) override;
  HRESULT AddFileEx(BSTR srcName, BSTR fileNameInZip, LONG* retVal) override;
  HRESULT AddBlob(const VARIANT& BlobData, BSTR fileNameInZip, LONG* retVal) override;
  HRESULT AddFilesInFolder(BSTR folderPath, BSTR fileMask, LONG traverseSubFolder, LONG* retVal) override;

 private:
  LONG AddFolderTree(const std::u16string& root, const std::u16string& relative, const std::u16string& mask,
                     bool descend);

  std::unique_ptr<ZipWriter> writer_;
};
