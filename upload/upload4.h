// Upload4 ("VELKUpload4.Upload"): receives a browser's multipart/form-data
// request in an ASP page. OnStartPage keeps the page's intrinsics; Start
// reads the body from Request in 32 KiB pieces through the streaming parser
// (file parts go straight to temporary files in the upload folder), writes
// the progress under ProgressID, and fills the FormCollection that the
// script then reads and saves from. OnEndPage deletes every temporary file
// that was not saved, except the files of split uploads, which stay for the
// following requests of the same upload.
//
// The intrinsics are used only through IDispatch. The temporary files belong
// to this object until Form.Save moves them away. Apartment-threaded: one
// page thread, no locks (the progress table guards itself).
#pragma once

#include <string>
#include <vector>

#include "library/page_intrinsics.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "upload/form_collection.h"
#include "upload/upload_parser.h"

inline constexpr GUID IID_IUpload4{0x02C39709, 0xE2A7, 0x4BF8, {0xBE, 0xCE, 0xA8, 0xB7, 0xA1, 0x17, 0x4D, 0x3C}};

struct IUpload4 : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* context) = 0;
  virtual HRESULT OnEndPage() = 0;
  virtual HRESULT get_Form(VARIANT* form) = 0;
  virtual HRESULT get_UploadPath(BSTR* path) = 0;
  virtual HRESULT get_CodePage(LONG* codePage) = 0;
  virtual HRESULT put_CodePage(LONG codePage) = 0;
  virtual HRESULT Start(BSTR uploadPath, const VARIANT& checkVirus) = 0;
  virtual HRESULT get_MaxBytesToAbort(LONG* value) = 0;
  virtual HRESULT put_MaxBytesToAbort(LONG value) = 0;
  virtual HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential) = 0;
  virtual HRESULT Delete() = 0;
  virtual HRESULT get_ProgressID(BSTR* id) = 0;
  virtual HRESULT put_ProgressID(BSTR id) = 0;
  virtual HRESULT get_UseIE5BugFix(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_UseIE5BugFix(VARIANT_BOOL value) = 0;
  virtual HRESULT get_TotalBytes(LONG* value) = 0;
  virtual HRESULT get_Item(BSTR index, VARIANT* item) = 0;
  virtual HRESULT get_SplitUploadStep(LONG* value) = 0;
  virtual HRESULT get_SplitUploadTotalStep(LONG* value) = 0;
  virtual HRESULT get_Debugging(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Debugging(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AllFormValues(BSTR* values) = 0;
};

template <>
inline const IID& iid_of<IUpload4>() {
  return IID_IUpload4;
}

class CUpload : public velk::Dispatch<CUpload, IUpload4> {
 public:
  static constexpr LONG kReadPieceBytes = 0x8000;
  static constexpr int kRaisedScriptTimeout = 600;

  static const velk::DispatchTable& DispatchMembers();

  ~CUpload();

  HRESULT OnStartPage(IUnknown* context) override;
  HRESULT OnEndPage() override;
  HRESULT get_Form(VARIANT* form) override;
  HRESULT get_UploadPath(BSTR* path) override;
  HRESULT get_CodePage(LONG* codePage) override;
  HRESULT put_CodePage(LONG codePage) override;
  HRESULT Start(BSTR uploadPath, const VARIANT& checkVirus) override;
  HRESULT get_MaxBytesToAbort(LONG* value) override;
  HRESULT put_MaxBytesToAbort(LONG value) override;
  HRESULT Save(const VARIANT& savePath, const VARIANT& overwrite, const VARIANT& credential) override;
  HRESULT Delete() override;
  HRESULT get_ProgressID(BSTR* id) override;
  HRESULT put_ProgressID(BSTR id) override;
  HRESULT get_UseIE5BugFix(VARIANT_BOOL* value) override;
  HRESULT put_UseIE5BugFix(VARIANT_BOOL value) override;
  HRESULT get_TotalBytes(LONG* value) override;
  HRESULT get_Item(BSTR index, VARIANT* item) override;
  HRESULT get_SplitUploadStep(LONG* value) override;
  HRESULT get_SplitUploadTotalStep(LONG* value) override;
  HRESULT get_Debugging(VARIANT_BOOL* value) override;
  HRESULT put_Debugging(VARIANT_BOOL value) override;
  HRESULT get_AllFormValues(BSTR* values) override;
  // The text bytes one body may carry in all its fields together (1 or more;
  // UploadUtil::kDefaultMaxTextBytes unless set); set before Start.
  HRESULT get_MaxTextBytes(LONG* value);
  HRESULT put_MaxTextBytes(LONG value);

  // The first part to take from a body that a browser may have sent twice
  // (the first copy with "&#" character references): an index into parts.
  // Deletes the temporary files of a dropped first copy.
  static std::size_t SkipRepeatedParts(const std::vector<std::unique_ptr<UploadUtil::CUploadPart>>& parts);

 private:
  void UpdateProgress(LONGLONG total, LONGLONG received, BYTE processing);
  // Fails a Start after the progress entry was touched: temporary files go,
  // and a polling page sees processing end.
  HRESULT FailParse(UploadUtil::CUploadParser& parser, LONGLONG total, LONGLONG received, HRESULT report);
  // A server variable as text; false when it cannot be read at all.
  bool ServerVariable(IDispatch* variables, const char16_t* name, std::u16string* value);

  CPageIntrinsics page_{CPageIntrinsics::kRequest | CPageIntrinsics::kResponse | CPageIntrinsics::kServer | CPageIntrinsics::kApplication};
  int pageFlag_ = 0;
  velk::ComPtr<velk::ComObject<CFormCollection>> forms_;
  bool hasUploadPath_ = false;
  std::u16string uploadPath_;
  int started_ = 0;
  LONG codePage_ = 0;
  LONG maxBytesToAbort_ = 0;
  LONGLONG totalBytes_ = 0;
  std::u16string progressId_;
  VARIANT_BOOL ie5Fix_ = VARIANT_TRUE;
  LONG splitStep_ = 0;
  LONG splitTotal_ = 0;
  VARIANT_BOOL debugging_ = VARIANT_FALSE;
  LONG maxTextBytes_ = static_cast<LONG>(UploadUtil::kDefaultMaxTextBytes);
  int logNumber_ = 0;
  std::vector<std::u16string> tempFiles_;
};
