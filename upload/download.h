// Download ("VELKUpload4.Download"): sends a file, a database field (the ADO
// Field interface) or a script byte array to the browser through the page's
// Response. The content type comes from the name's extension (the
// mime-type table, library/mime_type.h) unless MimeType is set; the
// Content-Disposition carries the file name in the RFC 6266 form
// (upload/download_headers.h). Files also get Last-Modified and, when
// resumable, an ETag and byte ranges: a Range the file cannot satisfy is
// answered 416 with "Content-Range: bytes */size", and a Range whose
// If-Range names another version of the file gets the whole file.
//
// A file may be opened under another account given as a credential token;
// the thread is itself again before anything is sent or reported, and no
// error text ever holds the token. Bodies go out in 512 KiB pieces, each
// flushed, so memory stays flat for a file of any size; a transfer stops as
// soon as the client has gone.
//
// The intrinsics are used only through IDispatch. Apartment-threaded: one
// page thread, no locks.
#pragma once

#include <string>

#include "library/page_intrinsics.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"

// {51ECEFF3-0184-47E6-BF4F-4582C279EC8A}
inline constexpr CLSID CLSID_Download{0x51ECEFF3, 0x0184, 0x47E6, {0xBF, 0x4F, 0x45, 0x82, 0xC2, 0x79, 0xEC, 0x8A}};
// {0E9898CC-CC44-4DC1-BE17-365D70926F5C}
inline constexpr IID IID_IDownload{0x0E9898CC, 0xCC44, 0x4DC1, {0xBE, 0x17, 0x36, 0x5D, 0x70, 0x92, 0x6F, 0x5C}};

struct IDownload : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* context) = 0;
  virtual HRESULT OnEndPage() = 0;
  virtual HRESULT TransferFile(const VARIANT& forceSave, const VARIANT& resumable, const VARIANT& credential) = 0;
  virtual HRESULT TransferBlob(const VARIANT& field, const VARIANT& forceSave) = 0;
  virtual HRESULT get_FilePath(BSTR* path) = 0;
  virtual HRESULT put_FilePath(BSTR path) = 0;
  virtual HRESULT get_FileName(BSTR* name) = 0;
  virtual HRESULT put_FileName(BSTR name) = 0;
  virtual HRESULT get_MimeType(BSTR* type) = 0;
  virtual HRESULT put_MimeType(BSTR type) = 0;
  virtual HRESULT get_IsAccept(VARIANT_BOOL* accept) = 0;
  virtual HRESULT get_EncodingFileName(VARIANT_BOOL* encode) = 0;
  virtual HRESULT put_EncodingFileName(VARIANT_BOOL encode) = 0;
  virtual HRESULT TransferBinaryStream(const VARIANT& binaryData, const VARIANT& forceSave) = 0;
};

template <>
inline const IID& iid_of<IDownload>() {
  return IID_IDownload;
}

class CDownload : public velk::Dispatch<CDownload, IDownload> {
 public:
  static constexpr int kRaisedScriptTimeout = 3600;
  static constexpr std::size_t kSendPieceBytes = 0x80000;
  // FilePath and FileName keep at most this many characters, MimeType 127.
  static constexpr std::size_t kMaxNameChars = 259;
  static constexpr std::size_t kMaxTypeChars = 127;

  static const velk::DispatchTable& DispatchMembers();

  ~CDownload();

  HRESULT OnStartPage(IUnknown* context) override;
  HRESULT OnEndPage() override;
  HRESULT TransferFile(const VARIANT& forceSave, const VARIANT& resumable, const VARIANT& credential) override;
  HRESULT TransferBlob(const VARIANT& field, const VARIANT& forceSave) override;
  HRESULT get_FilePath(BSTR* path) override;
  HRESULT put_FilePath(BSTR path) override;
  HRESULT get_FileName(BSTR* name) override;
  HRESULT put_FileName(BSTR name) override;
  HRESULT get_MimeType(BSTR* type) override;
  HRESULT put_MimeType(BSTR type) override;
  HRESULT get_IsAccept(VARIANT_BOOL* accept) override;
  HRESULT get_EncodingFileName(VARIANT_BOOL* encode) override;
  HRESULT put_EncodingFileName(VARIANT_BOOL encode) override;
  HRESULT TransferBinaryStream(const VARIANT& binaryData, const VARIANT& forceSave) override;

 private:
  // Sets mimeType_ from the file name (else the file path) when it is empty;
  // false when neither is set.
  bool DeriveMimeType();
  std::u16string Variable(const char16_t* name);
  // Response.Buffer, ContentType, Content-Disposition, CacheControl and
  // Connection for a whole body of length bytes (TransferBlob, TransferBinaryStream).
  void SendWholeHead(bool forceSave, LONGLONG length);
  bool WantsLength(bool forceSave) const;
  // Response.BinaryWrite of bytes as a byte array, then Response.Flush; false
  // when the write failed.
  bool WritePiece(const BYTE* bytes, std::size_t size);
  // Response.BinaryWrite of a byte array as it is, then Response.Flush.
  bool SendPiece(const velk::Variant& piece);

  CPageIntrinsics page_{CPageIntrinsics::kRequest | CPageIntrinsics::kResponse | CPageIntrinsics::kServer};
  int pageFlag_ = 0;
  std::u16string filePath_;
  std::u16string fileName_;
  std::u16string mimeType_;
  bool encodeFileName_ = true;
};
