// UploadSingle ("VELKUpload4.UploadSingle"): receives a request whose whole
// body is one file, as script uploaders in browsers send it. The file's name
// comes in a request header (FileNameHeader, "file-name" by default,
// URL-decoded with Response.CodePage); the body goes byte for byte into a
// temporary file in the upload folder, which Save / SaveAs then move to
// their final name.
//
// Start takes a single-request upload ("_UPLOADSINGLE_<thread>_<n>_<random>.TMP",
// deleted by OnEndPage unless saved). StartChunked takes one byte range of a
// large file: the request carries "file-uid" (the upload's id) and
// Content-Range, and every range of an id goes into one chunk file,
// "_UPLOADCHUNKED_<id>.TMP", beside which a small record of the ranges
// received is kept (upload/chunk_ranges.h). ChunkedUploadCompleted is TRUE
// once the record covers the whole file. A piece that fails (cut off, not
// written) is not counted, but leaves the file and the ranges received
// before it, so that sending the piece again resumes the upload. The first range (and any request
// that had to make the chunk file anew) registers the chunk file and its
// record with the service's temporary-file server for 720 minutes, so that
// an abandoned upload is removed; a registration the service refuses fails
// the request (604, access denied) rather than leave a file nobody removes.
//
// The intrinsics are used only through IDispatch. The temporary file belongs
// to this object until it is saved; a chunk file belongs to its upload id.
// Apartment-threaded: one page thread, no locks (the chunk file, opened
// without sharing, keeps two requests of one id apart).
#pragma once

#include <string>

#include "library/page_intrinsics.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/win32/file_system.h"

// {4C1B07B5-C941-4691-B8D9-784E63D6EEEC}
inline constexpr CLSID CLSID_UploadSingle{
    0x4C1B07B5, 0xC941, 0x4691, {0xB8, 0xD9, 0x78, 0x4E, 0x63, 0xD6, 0xEE, 0xEC}};
// {0FEDA2A3-D7E8-4091-AFD1-57E65B8D5DAC}
inline constexpr IID IID_IUploadSingle{0x0FEDA2A3, 0xD7E8, 0x4091, {0xAF, 0xD1, 0x57, 0xE6, 0x5B, 0x8D, 0x5D, 0xAC}};

struct IUploadSingle : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* context) = 0;
  virtual HRESULT OnEndPage() = 0;
  virtual HRESULT Start(BSTR uploadPath) = 0;
  virtual HRESULT get_FileNameHeader(BSTR* name) = 0;
  virtual HRESULT put_FileNameHeader(BSTR name) = 0;
  virtual HRESULT get_ClientFileName(BSTR* name) = 0;
  virtual HRESULT get_SaveName(BSTR* name) = 0;
  virtual HRESULT get_ShortSaveName(BSTR* name) = 0;
  virtual HRESULT Save(BSTR savePath, VARIANT_BOOL overwrite, BSTR* savedPath) = 0;
  virtual HRESULT SaveAs(BSTR fileName, VARIANT_BOOL overwrite, BSTR* savedPath) = 0;
  virtual HRESULT get_ChunkedUploadCompleted(VARIANT_BOOL* completed) = 0;
  virtual HRESULT StartChunked(BSTR uploadPath) = 0;
  virtual HRESULT get_FileSize(double* size) = 0;
};

template <>
inline const IID& iid_of<IUploadSingle>() {
  return IID_IUploadSingle;
}

class CUploadSingle : public velk::Dispatch<CUploadSingle, IUploadSingle> {
 public:
  static constexpr LONG kReadPieceBytes = 32768;
  // The body goes to the file in gathered writes of this size (the last one
  // smaller; more when a piece ends past it).
  static constexpr LONG kWriteBytes = 256 * 1024;
  static constexpr int kRaisedScriptTimeout = 600;
  // How long the temporary-file service keeps a chunk file (minutes).
  static constexpr LONG kChunkFileLifetimeMinutes = 720;

  static const velk::DispatchTable& DispatchMembers();

  ~CUploadSingle();

  HRESULT OnStartPage(IUnknown* context) override;
  HRESULT OnEndPage() override;
  HRESULT Start(BSTR uploadPath) override;
  HRESULT get_FileNameHeader(BSTR* name) override;
  HRESULT put_FileNameHeader(BSTR name) override;
  HRESULT get_ClientFileName(BSTR* name) override;
  HRESULT get_SaveName(BSTR* name) override;
  HRESULT get_ShortSaveName(BSTR* name) override;
  HRESULT Save(BSTR savePath, VARIANT_BOOL overwrite, BSTR* savedPath) override;
  HRESULT SaveAs(BSTR fileName, VARIANT_BOOL overwrite, BSTR* savedPath) override;
  HRESULT get_ChunkedUploadCompleted(VARIANT_BOOL* completed) override;
  HRESULT StartChunked(BSTR uploadPath) override;
  HRESULT get_FileSize(double* size) override;

 private:
  // Reads TotalBytes, stores the upload path and reads the client file name
  // (625 when its header is missing).
  HRESULT CommonStart(BSTR uploadPath, LONGLONG* totalBytes);
  // A request header ("HTTP_" + name); empty when missing.
  std::u16string RequestHeader(const std::u16string& name);
  // Copies up to total body bytes from Request into file; the count copied,
  // and *writeError the first failed write (0 when none).
  LONGLONG CopyBody(velk::FileHandle& file, LONGLONG total, DWORD* writeError);
  void DeleteChunkFiles();

  CPageIntrinsics page_{CPageIntrinsics::kRequest | CPageIntrinsics::kResponse | CPageIntrinsics::kServer};
  int pageFlag_ = 0;
  LONGLONG fileSize_ = 0;
  std::u16string uploadPath_;
  std::u16string tempPath_;
  std::u16string fileNameHeader_ = u"file-name";
  std::u16string clientFileName_;
  std::u16string saveName_;
  std::u16string fileId_;
  bool failed_ = false;
  bool completed_ = false;
};
