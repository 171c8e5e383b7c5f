#include "upload/download.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "library/credential/credential_logon.h"
#include "library/error_report.h"
#include "library/impersonate_scope.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/out_param.h"
#include "platform/asp/scripting_context.h"
#include "platform/com/ptr.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "upload/ado_field.h"
#include "upload/byte_array.h"
#include "upload/download_headers.h"
#include "library/mime_type.h"
#include "library/optional_args.h"
#include "library/page_intrinsics.h"

namespace {

using Report = CComErrorReport<CLSID_Download>;

// The types a browser shows without an Accept header naming them.
constexpr std::u16string_view kBuiltInAccept =
    u"text/plain,text/html,text/xml,image/gif,image/jpeg,image/x-xbitmap,image/png,image/pjpeg,image/x-png";

std::u16string Cut(BSTR text, std::size_t maxChars) { return std::u16string(velk::BstrView(text).substr(0, maxChars)); }

// A true ForceSave or Resumable: only what converts to VARIANT_TRUE.
bool Flag(const VARIANT& arg) {
  bool on = false;
  return SUCCEEDED(UploadUtil::OptionalBool(arg, &on)) && on;
}

std::u16string Decimal(LONGLONG v) {
  const std::string digits = std::to_string(v);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

const velk::DispatchTable& CDownload::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CDownload::OnStartPage>(u"OnStartPage", 0x60020000),
      velk::Method<&CDownload::OnEndPage>(u"OnEndPage", 0x60020001),
      velk::Method<&CDownload::TransferFile>(u"TransferFile", 1).Optional(3),
      velk::Method<&CDownload::TransferBlob>(u"TransferBlob", 2).Optional(1),
      velk::PropGet<&CDownload::get_FilePath>(u"FilePath", 3),
      velk::PropPut<&CDownload::put_FilePath>(u"FilePath", 3),
      velk::PropGet<&CDownload::get_FileName>(u"FileName", 4),
      velk::PropPut<&CDownload::put_FileName>(u"FileName", 4),
      velk::PropGet<&CDownload::get_MimeType>(u"MimeType", 5),
      velk::PropPut<&CDownload::put_MimeType>(u"MimeType", 5),
      velk::PropGet<&CDownload::get_IsAccept>(u"IsAccept", 6),
      velk::PropGet<&CDownload::get_EncodingFileName>(u"EncodingFileName", 7),
      velk::PropPut<&CDownload::put_EncodingFileName>(u"EncodingFileName", 7),
      velk::Method<&CDownload::TransferBinaryStream>(u"TransferBinaryStream", 8).Optional(1),
  };
  return table;
}

CDownload::~CDownload() { page_.End(); }

HRESULT CDownload::OnStartPage(IUnknown* context) {
  HRESULT hr = page_.Start(context);
  if (FAILED(hr)) return hr;
  pageFlag_ = 1;
  UploadUtil::RaiseScriptTimeout(page_.server(), kRaisedScriptTimeout);
  return S_OK;
}

HRESULT CDownload::OnEndPage() {
  pageFlag_ = 0;
  page_.End();
  return S_OK;
}

HRESULT CDownload::get_FilePath(BSTR* path) { return velk::CopyText(filePath_, path); }
HRESULT CDownload::put_FilePath(BSTR path) {
  filePath_ = Cut(path, kMaxNameChars);
  return S_OK;
}
HRESULT CDownload::get_FileName(BSTR* name) { return velk::CopyText(fileName_, name); }
HRESULT CDownload::put_FileName(BSTR name) {
  fileName_ = Cut(name, kMaxNameChars);
  return S_OK;
}
HRESULT CDownload::put_MimeType(BSTR type) {
  mimeType_ = Cut(type, kMaxTypeChars);
  return S_OK;
}
HRESULT CDownload::get_EncodingFileName(VARIANT_BOOL* encode) {
  return velk::StoreValue<VARIANT_BOOL>(encodeFileName_ ? VARIANT_TRUE : VARIANT_FALSE, encode);
}
HRESULT CDownload::put_EncodingFileName(VARIANT_BOOL encode) {
  encodeFileName_ = encode == VARIANT_TRUE;
  return S_OK;
}

bool CDownload::DeriveMimeType() {
  if (!mimeType_.empty()) return true;
  const std::u16string& source = fileName_.empty() ? filePath_ : fileName_;
  if (source.empty()) return false;
  const std::size_t dot = source.rfind(u'.');
  const std::u16string extension = dot == std::u16string::npos ? std::u16string() : source.substr(dot);
  mimeType_ = UploadUtil::CMimeType::Instance().GetMimeType(extension);
  if (mimeType_.size() > kMaxTypeChars) mimeType_.resize(kMaxTypeChars);
  return true;
}

HRESULT CDownload::get_MimeType(BSTR* type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (!DeriveMimeType()) return Report::ReportError(612);
  return velk::CopyText(mimeType_, type);
}

std::u16string CDownload::Variable(const char16_t* name) { return UploadUtil::RequestVariable(page_.request(), name); }

HRESULT CDownload::get_IsAccept(VARIANT_BOOL* accept) {
  if (accept == nullptr) return E_POINTER;
  *accept = VARIANT_FALSE;
  velk::ComPtr<IDispatch> variables;
  HRESULT hr = E_FAIL;
  if (!page_.request() || !UploadUtil::GetDispatch(velk::DispatchDriver(page_.request()), u"ServerVariables", &variables, &hr))
    return E_FAIL;
  if (!DeriveMimeType()) return Report::ReportError(612);
  std::u16string header;
  UploadUtil::ServerVariable(variables.get(), u"HTTP_ACCEPT", &header);
  const bool found = header.find(mimeType_) != std::u16string::npos || kBuiltInAccept.find(mimeType_) != std::u16string_view::npos;
  *accept = found ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

bool CDownload::WantsLength(bool forceSave) const {
  return forceSave || mimeType_.find(u"image/") == std::u16string::npos;
}

namespace {

// A new byte array of size bytes, its contents not yet set; VT_EMPTY when
// out of memory.
velk::Variant NewPiece(std::size_t size) {
  velk::SafeArray array = velk::SafeArray::CreateVector(VT_UI1, 0, static_cast<ULONG>(size));
  if (!array) return velk::Variant();
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_ARRAY | VT_UI1;
  raw.parray = array.Release();
  return velk::Variant::Adopt(&raw);
}

}  // namespace

bool CDownload::SendPiece(const velk::Variant& piece) {
  // Passed as it is (no copy of the array): BinaryWrite takes what it needs.
  const velk::DispatchDriver response(page_.response());
  if (!response.Call(u"BinaryWrite", std::span<const velk::Variant>(&piece, 1)).ok()) return false;
  response.Call(u"Flush");
  return true;
}

bool CDownload::WritePiece(const BYTE* bytes, std::size_t size) {
  velk::Variant piece = NewPiece(size);
  if (piece.type() == VT_EMPTY) return false;
  {
    velk::SafeArrayData<BYTE> data(piece->parray);
    if (!data.ok()) return false;
    std::copy(bytes, bytes + size, data.data());
  }
  return SendPiece(piece);
}

HRESULT CDownload::TransferFile(const VARIANT& forceSaveArg, const VARIANT& resumableArg, const VARIANT& credentialArg) {
  if (!page_.request() || !page_.response()) return E_UNEXPECTED;
  if (filePath_.empty()) return Report::ReportError(614);
  const velk::DispatchDriver response(page_.response());
  response.Put(u"Buffer", velk::Variant(true));
  if (fileName_.empty()) {
    const std::size_t slash = filePath_.find_last_of(u"/\\");
    fileName_ = slash == std::u16string::npos ? filePath_ : filePath_.substr(slash + 1);
  }
  const bool forceSave = Flag(forceSaveArg);
  const bool resumable = Flag(resumableArg);
  std::u16string token;
  if (FAILED(UploadUtil::OptionalText(credentialArg, &token))) token.clear();

  velk::FileHandle file;
  DWORD openError = 0;
  {
    // Only the open runs as the token's account; the thread is itself again
    // before anything is reported or sent.
    CCredentialLogon logon;
    if (HRESULT hr = logon.Logon(CLSID_Download, 621, token); FAILED(hr)) return hr;
    DWORD impersonation = 0;
    {
      CImpersonateScope scope(logon.token(), &impersonation);
      if (impersonation == 0) openError = file.Open(filePath_, velk::FileHandle::Access::kReadShared);
    }
    if (impersonation != 0) return Report::ReportWin32Error(621, impersonation);
  }
  if (openError != 0) return Report::ReportWin32Error(615, openError);

  DeriveMimeType();
  response.Put(u"ContentType", velk::Variant(std::u16string_view(mimeType_)));
  velk::FileInformation info;
  if (DWORD e = file.Information(&info); e != 0) return Report::ReportWin32Error(615, e);
  const LONGLONG size = static_cast<LONGLONG>(info.size);
  const std::u16string etag = UploadUtil::BuildETag(filePath_, UploadUtil::FileTimeFromUnixNanoseconds(info.writeTimeNs));
  const std::u16string lastModified = UploadUtil::HttpDate(info.writeTime);

  UploadUtil::ByteRange range;
  if (resumable) {
    range = UploadUtil::ParseRange(Variable(u"HTTP_RANGE"), size);
    // A range of another version of the file would mix two files: the client
    // gets the whole current one instead.
    // A date is a weak validator while the file's last write is less than a
    // second old: a version written within the same second has the same date.
    const long long nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    const bool dateIsStrong = nowNs - info.writeTimeNs >= 1'000'000'000LL;
    if (range.kind != UploadUtil::RangeKind::kNone &&
        !UploadUtil::IfRangeAllows(Variable(u"HTTP_IF_RANGE"), etag, lastModified, dateIsStrong))
      range = UploadUtil::ByteRange{};
  }
  auto header = [&](const char16_t* name, std::u16string_view value) {
    response.Call(u"AddHeader", {velk::Variant(name), velk::Variant(value)});
  };

  LONGLONG start = 0, length = size;
  if (range.kind == UploadUtil::RangeKind::kUnsatisfiable) {
    response.Put(u"Status", velk::Variant(u"416 Requested Range Not Satisfiable"));
    header(u"Content-Range", u"bytes */" + Decimal(size));
    length = 0;
  } else if (range.kind == UploadUtil::RangeKind::kSatisfiable) {
    response.Put(u"Status", velk::Variant(u"206 Partial content"));
    header(u"Content-Range",
           u"bytes " + Decimal(range.start) + u"-" + Decimal(range.end) + u"/" + Decimal(size));
    start = range.start;
    length = range.end - range.start + 1;
  } else if (!fileName_.empty()) {
    header(u"Content-Disposition",
           UploadUtil::BuildContentDisposition(forceSave, fileName_, encodeFileName_, Variable(u"HTTP_USER_AGENT")));
  }
  response.Put(u"CacheControl", velk::Variant(u"private"));
  header(u"Last-Modified", lastModified);
  if (resumable) {
    header(u"Accept-Ranges", u"bytes");
    header(u"ETag", etag);
  }
  header(u"Connection", u"close");
  if (WantsLength(forceSave) || range.kind == UploadUtil::RangeKind::kUnsatisfiable)
    header(u"Content-Length", Decimal(length));
  response.Call(u"Flush");
  if (length == 0) return S_OK;

  // A host that can send the file itself does (no copy of the bytes through
  // the process). A client that goes away ends the transfer there, as below.
  velk::ComPtr<IResponseFileSend> direct;
  if (SUCCEEDED(page_.response()->QueryInterface(IID_IResponseFileSend, direct.ReceiveVoid())) &&
      direct->SendFileRange(file.Descriptor(), start, length) != E_NOTIMPL)
    return S_OK;

  if (file.SeekTo(static_cast<ULONGLONG>(start)) != 0) return S_OK;
  // The file is read straight into the byte array that goes to BinaryWrite,
  // one array for every piece of the same size (BinaryWrite keeps no hold on
  // it): no copy of the data and no allocation per piece.
  velk::Variant piece;
  std::size_t pieceSize = 0;
  LONGLONG remaining = length;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<LONGLONG>(remaining, kSendPieceBytes));
    if (want != pieceSize) {
      piece = NewPiece(want);
      if (piece.type() == VT_EMPTY) break;
      pieceSize = want;
    }
    long long n = 0;
    {
      velk::SafeArrayData<BYTE> data(piece->parray);
      if (!data.ok()) break;
      n = file.Read(data.data(), want);
    }
    if (n <= 0) break;
    velk::DispatchResult connected = response.Get(u"IsClientConnected");
    if (connected.ok() && connected.value.type() == VT_BOOL && connected.value->boolVal == VARIANT_FALSE) break;
    if (static_cast<std::size_t>(n) < want) {
      // The file ended early (it shrank meanwhile): only what was read goes.
      velk::SafeArrayData<BYTE> data(piece->parray);
      if (data.ok()) WritePiece(data.data(), static_cast<std::size_t>(n));
      break;
    }
    if (!SendPiece(piece)) break;
    remaining -= n;
  }
  // A transfer cut short after the head went out ends silently.
  return S_OK;
}

void CDownload::SendWholeHead(bool forceSave, LONGLONG length) {
  const velk::DispatchDriver response(page_.response());
  response.Put(u"Buffer", velk::Variant(true));
  DeriveMimeType();
  response.Put(u"ContentType", velk::Variant(std::u16string_view(mimeType_)));
  response.Call(u"AddHeader", {velk::Variant(u"Content-Disposition"),
                               velk::Variant(std::u16string_view(UploadUtil::BuildContentDisposition(
                                   forceSave, fileName_, encodeFileName_, Variable(u"HTTP_USER_AGENT"))))});
  response.Put(u"CacheControl", velk::Variant(u"private"));
  response.Call(u"AddHeader", {velk::Variant(u"Connection"), velk::Variant(u"close")});
  if (WantsLength(forceSave))
    response.Call(u"AddHeader",
                  {velk::Variant(u"Content-Length"), velk::Variant(std::u16string_view(Decimal(length)))});
  response.Call(u"Flush");
}

HRESULT CDownload::TransferBlob(const VARIANT& fieldArg, const VARIANT& forceSaveArg) {
  if (!page_.request() || !page_.response()) return E_UNEXPECTED;
  if (fileName_.empty()) return Report::ReportError(613);
  velk::ComPtr<ADOField> field;
  if (FAILED(UploadUtil::AdoFieldOf(fieldArg, &field))) return Report::ReportError(609);
  LONG size = 0;
  if (FAILED(field->get_ActualSize(&size)) || size < 0) size = 0;
  SendWholeHead(Flag(forceSaveArg), size);
  const velk::DispatchDriver response(page_.response());
  for (LONG offset = 0; offset < size; offset += static_cast<LONG>(kSendPieceBytes)) {
    VARIANT chunk;
    VariantInit(&chunk);
    if (FAILED(field->GetChunk(static_cast<LONG>(kSendPieceBytes), &chunk))) break;
    velk::Variant piece = velk::Variant::Adopt(&chunk);
    // Nothing but bytes goes to the body.
    if (piece.type() != (VT_ARRAY | VT_UI1)) break;
    SendPiece(piece);
  }
  return S_OK;
}

HRESULT CDownload::TransferBinaryStream(const VARIANT& binaryData, const VARIANT& forceSaveArg) {
  if (!page_.request() || !page_.response()) return E_UNEXPECTED;
  if (fileName_.empty()) return Report::ReportError(613);
  const VARIANT& data = velk::DerefVariant(binaryData);
  SAFEARRAY* array = nullptr;
  if (data.vt != VT_NULL) {
    array = UploadUtil::ByteArrayOf(data);
    if (array == nullptr) return E_INVALIDARG;
  }
  velk::SafeArrayData<BYTE> bytes(array);
  if (array != nullptr && !bytes.ok()) return E_INVALIDARG;
  const std::size_t size = array == nullptr ? 0 : bytes.size();
  SendWholeHead(Flag(forceSaveArg), static_cast<LONGLONG>(size));
  for (std::size_t offset = 0; offset < size; offset += kSendPieceBytes) {
    if (!WritePiece(bytes.data() + offset, std::min(kSendPieceBytes, size - offset))) break;
  }
  return S_OK;
}
