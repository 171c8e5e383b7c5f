#include "upload/upload_single.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "library/error_report.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/out_param.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/thread.h"
#include "upload/chunk_ranges.h"
#include "upload/file_ops.h"
#include "upload/format_path.h"
#include "library/page_intrinsics.h"
#include "library/url_decode.h"
#include "upload/vu_client.h"

namespace {

using Report = CComErrorReport<CLSID_UploadSingle>;

// Process-wide number of single-request temporary files; the first is 1.
std::atomic<int> tempFileCounter{0};
// Taken temporary names skipped before Start fails with ERROR_FILE_EXISTS.
constexpr int kTempNameAttempts = 1000;

// The largest total a chunked upload may name: the setting
// UploadChunkedMaxTotalMB (REG_DWORD), else 4096 MiB, the host's default
// largest body. The chunk file is written at the offsets the client names,
// so without a bound 20 bytes at the end of a "1 TiB" upload leave a file of
// that size.
LONGLONG MaxChunkedTotal() {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"UploadChunkedMaxTotalMB", RRF_RT_REG_DWORD,
                   &type, &value, &size) != ERROR_SUCCESS ||
      value == 0) {
    value = 4096;
  }
  return static_cast<LONGLONG>(value) << 20;
}

// A client's upload id names a file in the upload folder: it must stay a
// plain name there.
bool IsSafeFileId(const std::u16string& id) {
  return id.find_first_of(u"\\/:", 0) == std::u16string::npos && id.find(u"..") == std::u16string::npos &&
         id.find(u'\0') == std::u16string::npos;
}

// The last segment of a name a browser sent (after its last "\" or "/").
std::u16string LastSegment(const std::u16string& name) {
  const std::size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

}  // namespace

const velk::DispatchTable& CUploadSingle::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CUploadSingle::OnStartPage>(u"OnStartPage", 0x60020000),
      velk::Method<&CUploadSingle::OnEndPage>(u"OnEndPage", 0x60020001),
      velk::Method<&CUploadSingle::Start>(u"Start", 1),
      velk::PropGet<&CUploadSingle::get_FileNameHeader>(u"FileNameHeader", 2),
      velk::PropPut<&CUploadSingle::put_FileNameHeader>(u"FileNameHeader", 2),
      velk::PropGet<&CUploadSingle::get_ClientFileName>(u"ClientFileName", 3),
      velk::PropGet<&CUploadSingle::get_SaveName>(u"SaveName", 4),
      velk::PropGet<&CUploadSingle::get_ShortSaveName>(u"ShortSaveName", 5),
      velk::Method<&CUploadSingle::Save>(u"Save", 6),
      velk::Method<&CUploadSingle::SaveAs>(u"SaveAs", 7),
      velk::PropGet<&CUploadSingle::get_ChunkedUploadCompleted>(u"ChunkedUploadCompleted", 8),
      velk::Method<&CUploadSingle::StartChunked>(u"StartChunked", 9),
      velk::PropGet<&CUploadSingle::get_FileSize>(u"FileSize", 10),
  };
  return table;
}

CUploadSingle::~CUploadSingle() { page_.End(); }

HRESULT CUploadSingle::OnStartPage(IUnknown* context) {
  HRESULT hr = page_.Start(context);
  if (FAILED(hr)) return hr;
  pageFlag_ = 1;
  UploadUtil::RaiseScriptTimeout(page_.server(), kRaisedScriptTimeout);
  return S_OK;
}

HRESULT CUploadSingle::OnEndPage() {
  if (fileId_.empty()) {
    // A saved file was moved away already; the delete then finds nothing.
    if (!tempPath_.empty()) velk::DeleteFileByPath(tempPath_);
  } else if (failed_) {
    DeleteChunkFiles();
  }
  pageFlag_ = 0;
  page_.End();
  return S_OK;
}

void CUploadSingle::DeleteChunkFiles() {
  if (tempPath_.empty()) return;
  velk::DeleteFileByPath(tempPath_);
  velk::DeleteFileByPath(UploadUtil::CChunkRecord::PathFor(tempPath_));
}

std::u16string CUploadSingle::RequestHeader(const std::u16string& name) {
  return UploadUtil::RequestVariable(page_.request(), u"HTTP_" + name);
}

HRESULT CUploadSingle::CommonStart(BSTR uploadPath, LONGLONG* totalBytes) {
  if (!page_.request() || !page_.response()) return E_UNEXPECTED;
  const velk::DispatchDriver request(page_.request());
  *totalBytes = 0;
  velk::DispatchResult total = request.Get(u"TotalBytes");
  if (total.ok() && SUCCEEDED(total.value.ChangeType(VT_R8)) && total.value->dblVal > 0)
    *totalBytes = static_cast<LONGLONG>(total.value->dblVal);
  uploadPath_ = velk::BstrView(uploadPath);
  const std::u16string header = RequestHeader(fileNameHeader_);
  if (header.empty()) return Report::ReportError(625);
  UINT codePage = CP_UTF8;
  velk::DispatchResult cp = velk::DispatchDriver(page_.response()).Get(u"CodePage");
  if (cp.ok() && SUCCEEDED(cp.value.ChangeType(VT_I4))) codePage = static_cast<UINT>(cp.value->lVal);
  clientFileName_ = UrlDecode(header.c_str(), codePage);
  // "%00" decodes to a NUL, after which a page's checks and the file system
  // would see different names ("evil.asp%00.jpg"): the name ends there.
  if (const std::size_t nul = clientFileName_.find(u'\0'); nul != std::u16string::npos) clientFileName_.resize(nul);
  return S_OK;
}

LONGLONG CUploadSingle::CopyBody(velk::FileHandle& file, LONGLONG total, DWORD* writeError) {
  *writeError = 0;
  const velk::DispatchDriver request(page_.request());
  // The pieces BinaryRead hands over are kept until about kWriteBytes are
  // there and then written in one call, straight from their arrays: each
  // write call costs the file system a fixed share (its lock, the file's
  // times, the dirty-page accounting) that small writes pay again and again.
  struct Held {
    velk::Variant value;  // owns the array the piece points into
    std::unique_ptr<velk::SafeArrayData<BYTE>> bytes;  // its data, held in place
  };
  std::vector<Held> held;
  std::vector<velk::FileHandle::Piece> pieces;  // one per held array
  std::size_t heldBytes = 0;
  auto flush = [&] {
    // A lost write must not pass for a received file.
    if (*writeError == 0 && heldBytes > 0) *writeError = file.WriteGather(pieces.data(), pieces.size());
    pieces.clear();
    held.clear();
    heldBytes = 0;
  };
  LONGLONG received = 0;
  while (received < total) {
    velk::DispatchResult piece = request.Call(u"BinaryRead", {velk::Variant(static_cast<std::int32_t>(kReadPieceBytes))});
    if (!piece.ok() || piece.value.type() != (VT_ARRAY | VT_UI1)) break;
    auto bytes = std::make_unique<velk::SafeArrayData<BYTE>>(piece.value->parray);
    if (!bytes->ok() || bytes->size() == 0) break;
    // A body longer than announced never writes past what was announced.
    const std::size_t take = static_cast<std::size_t>(std::min<LONGLONG>(bytes->size(), total - received));
    received += static_cast<LONGLONG>(take);
    // After a failed write the rest of the body is still read (and dropped).
    if (*writeError != 0) continue;
    pieces.push_back({bytes->data(), take});
    held.push_back(Held{std::move(piece.value), std::move(bytes)});
    heldBytes += take;
    if (heldBytes >= static_cast<std::size_t>(kWriteBytes)) flush();
  }
  flush();
  return received;
}

HRESULT CUploadSingle::Start(BSTR uploadPath) {
  LONGLONG total = 0;
  HRESULT hr = CommonStart(uploadPath, &total);
  fileSize_ = total;
  if (FAILED(hr)) return hr;
  // Each name is created new (never opened when someone made it first, nor
  // followed when it is a link), with a random part so that nobody can take
  // the coming names in advance; a taken name moves on to the next one.
  velk::FileHandle file;
  DWORD e = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTempNameAttempts && e == ERROR_FILE_EXISTS; ++attempt) {
    WCHAR path[MAX_PATH + 1];
    if (FormatPath(path, u"%s/_UPLOADSINGLE_%d_%d_%08x.TMP", uploadPath_.c_str(),
                   static_cast<int>(GetCurrentThreadId()), ++tempFileCounter, UploadUtil::TempNameNonce()) < 0)
      return Report::ReportWin32Error(604, ERROR_FILENAME_EXCED_RANGE);
    e = file.Open(path, velk::FileHandle::Access::kCreateNew);
    if (e == 0) tempPath_ = path;
  }
  if (e != 0) return Report::ReportWin32Error(604, e);
  DWORD writeError = 0;
  const LONGLONG received = CopyBody(file, total, &writeError);
  file.Close();
  if (writeError != 0) return Report::ReportWin32Error(604, writeError);
  if (received < total) return Report::ReportError(623);
  return S_OK;
}

HRESULT CUploadSingle::StartChunked(BSTR uploadPath) {
  LONGLONG total = 0;
  HRESULT hr = CommonStart(uploadPath, &total);
  if (FAILED(hr)) return hr;
  const std::u16string id = RequestHeader(u"file-uid");
  if (id.empty() || !IsSafeFileId(id)) return Report::ReportError(627);
  failed_ = false;
  completed_ = false;
  fileId_ = id;

  UploadUtil::ContentRange range;
  LONGLONG begin = 0, end = 0;
  if (!UploadUtil::ParseContentRange(RequestHeader(u"Content-Range"), &range) ||
      !UploadUtil::ResolveContentRange(range, total, &begin, &end) || range.total > MaxChunkedTotal())
    return Report::ReportError(626);

  WCHAR path[MAX_PATH + 1];
  if (FormatPath(path, u"%s/_UPLOADCHUNKED_%s.TMP", uploadPath_.c_str(), fileId_.c_str()) < 0 ||
      UploadUtil::CChunkRecord::PathFor(path).size() > MAX_PATH) {
    failed_ = true;
    return Report::ReportWin32Error(604, ERROR_FILENAME_EXCED_RANGE);
  }
  tempPath_ = path;
  const std::u16string recordPath = UploadUtil::CChunkRecord::PathFor(tempPath_);
  const bool existed = velk::PathExists(tempPath_);
  velk::FileHandle file;
  if (DWORD e = file.Open(tempPath_, velk::FileHandle::Access::kOpenAlways); e != 0) {
    // Another request of this upload holds the file: leave it to that one.
    // Ranges received earlier stay for the piece to be sent again.
    if (e != ERROR_SHARING_VIOLATION) failed_ = !existed;
    return Report::ReportWin32Error(604, e);
  }
  // The record belongs to the chunk file: a file made anew starts an empty one.
  UploadUtil::CChunkRecord record;
  if (existed) record.Load(recordPath);
  UploadUtil::CChunkRecord updated = record;
  if (!updated.Add(begin, end, range.total)) {
    // Another total than the upload's first pieces named, or too many holes.
    failed_ = !existed;
    file.Close();
    if (!existed) DeleteChunkFiles();
    return Report::ReportError(626);
  }
  const long long size = file.Size();
  if (size < 0 || !file.Seek(begin - size)) {
    failed_ = !existed;
    file.Close();
    if (!existed) DeleteChunkFiles();
    return Report::ReportError(626);
  }
  DWORD writeError = 0;
  const LONGLONG received = CopyBody(file, total, &writeError);
  fileSize_ = file.Size();
  // The record changes only after the bytes are in the file, and while the
  // file is still held, so that no other request of the upload reads it
  // half-written.
  DWORD recordError = 0;
  if (writeError == 0 && received == total) recordError = updated.Store(recordPath, !existed);
  file.Close();
  // A piece cut off or not written counts for nothing, but the ranges that
  // earlier pieces brought stay in the file and its record, so that the
  // upload resumes with this piece; only a file this piece made goes.
  if (writeError != 0 || recordError != 0) {
    failed_ = !existed;
    return Report::ReportWin32Error(604, writeError != 0 ? writeError : recordError);
  }
  if (received < total) {
    failed_ = !existed;
    return Report::ReportError(623);
  }
  completed_ = updated.Complete();
  if (range.start == 0 || !existed) {
    // The service removes the files of an upload that is never finished.
    VuClient::CVuSession session;
    auto result = session.AddFileChecked(tempPath_, kChunkFileLifetimeMinutes);
    if (result == VuClient::CVuSession::Registration::kAccepted)
      result = VuClient::CVuSession().AddFileChecked(recordPath, kChunkFileLifetimeMinutes);
    if (result == VuClient::CVuSession::Registration::kRefused) {
      failed_ = true;
      completed_ = false;
      return Report::ReportWin32Error(604, ERROR_ACCESS_DENIED);
    }
  }
  return S_OK;
}

HRESULT CUploadSingle::get_FileNameHeader(BSTR* name) { return velk::CopyText(fileNameHeader_, name); }

HRESULT CUploadSingle::put_FileNameHeader(BSTR name) {
  fileNameHeader_ = velk::BstrView(name);
  return S_OK;
}

HRESULT CUploadSingle::get_ClientFileName(BSTR* name) { return velk::CopyText(clientFileName_, name); }
HRESULT CUploadSingle::get_SaveName(BSTR* name) { return velk::CopyText(saveName_, name); }

HRESULT CUploadSingle::get_ShortSaveName(BSTR* name) { return velk::CopyText(LastSegment(saveName_), name); }

HRESULT CUploadSingle::get_ChunkedUploadCompleted(VARIANT_BOOL* completed) {
  return velk::StoreValue<VARIANT_BOOL>(completed_ ? VARIANT_TRUE : VARIANT_FALSE, completed);
}

HRESULT CUploadSingle::get_FileSize(double* size) {
  return velk::StoreValue<double>(static_cast<double>(fileSize_), size);
}

HRESULT CUploadSingle::Save(BSTR savePath, VARIANT_BOOL overwrite, BSTR* savedPath) {
  std::u16string folder(velk::BstrView(savePath));
  if (folder.size() > 3)
    while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
  const std::u16string target = folder + u"/" + LastSegment(clientFileName_);
  velk::Bstr name(target);
  return SaveAs(name.get(), overwrite, savedPath);
}

HRESULT CUploadSingle::SaveAs(BSTR fileName, VARIANT_BOOL overwrite, BSTR* savedPath) {
  if (savedPath != nullptr) *savedPath = nullptr;
  const std::u16string path(velk::BstrView(fileName));
  const std::size_t slash = path.find_last_of(u"/\\");
  if (slash == std::u16string::npos) return E_INVALIDARG;
  const std::u16string folder = path.substr(0, slash);
  const std::u16string name = path.substr(slash + 1);
  // The client chose the name: it must stay a name inside the folder.
  if (name.empty() || name == u"." || name == u"..") return Report::ReportWin32Error(605, ERROR_INVALID_NAME);
  std::u16string target;
  const DWORD error = UploadUtil::MoveFileNumbered(tempPath_, folder, name, overwrite == VARIANT_TRUE, &target);
  if (error != 0) return Report::ReportWin32Error(605, error);
  // A saved chunked upload is over: its record goes with it, and neither
  // name stays in the service's list (a later upload of the same id would
  // otherwise be deleted when the first one's lifetime runs out).
  if (!fileId_.empty()) {
    const std::u16string recordPath = UploadUtil::CChunkRecord::PathFor(tempPath_);
    velk::DeleteFileByPath(recordPath);
    VuClient::CVuSession().DiscardFile(tempPath_);
    VuClient::CVuSession().DiscardFile(recordPath);
  }
  saveName_ = target;
  return savedPath == nullptr ? S_OK : velk::CopyText(saveName_, savedPath);
}
