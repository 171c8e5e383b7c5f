#include "upload/germex.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/out_param.h"
#include "platform/com/ptr.h"
#include "platform/win32/utf.h"
#include "shared/cli_recv_buffer.h"
#include "shared/client_tcpip.h"
#include "library/error_report.h"
#include "upload/form_interfaces.h"

namespace {

using Report = CComErrorReport<CLSID_Germex>;

constexpr USHORT kDefaultPort = 19978;
constexpr DWORD kDefaultTimeoutMs = 1500;
constexpr DWORD kVersionTimeoutMs = 5000;
constexpr DWORD kCheckTimeoutMs = 60000;
constexpr DWORD kReplyBufferBytes = 256;
constexpr DWORD kReplyGrowthPercent = 100;
// A path travels as at most this many UTF-8 bytes, a command line as at most
// this many bytes with its CR LF.
constexpr std::size_t kMaxPathBytes = 767;
constexpr std::size_t kMaxLineBytes = 1023;
constexpr LONG kTrue = -1;  // AutoDelete counts only as exactly VARIANT_TRUE
constexpr LONG kCodeReady = 100;
constexpr LONG kCodeFound = 111;
constexpr LONG kCodeClean = 110;

constexpr UINT kIdsEngineNotRunning = 619;
constexpr UINT kIdsNoForm = 628;

bool IsUnsendable(char16_t c) { return c == u'"' || c < 0x20 || c == 0x7F; }

// A client file name as it may travel inside double quotes.
std::string SafeName(std::u16string_view name) {
  std::u16string copy(name);
  for (auto& c : copy) {
    if (IsUnsendable(c)) c = u'_';
  }
  return velk::Utf16ToUtf8(copy);
}

// A path as it may travel, or false when it cannot name the file whole.
bool SafePath(std::u16string_view path, std::string& utf8) {
  for (char16_t c : path) {
    if (IsUnsendable(c)) return false;
  }
  utf8 = velk::Utf16ToUtf8(path);
  return utf8.size() <= kMaxPathBytes;
}

// Writes value into an out argument: the caller's variable when it came by
// reference, else the argument itself; a null pointer is skipped.
void SetOut(VARIANT* out, velk::Variant value) { velk::StoreOutVariant(velk::ReferencedVariant(out), std::move(value)); }

}  // namespace

namespace GermexReply {

bool Parse(const char* reply, LONG& code, std::u16string& text) {
  const std::string line(reply);
  const bool ok = line.size() >= 2 && line[0] == 'O' && line[1] == 'K';
  const std::size_t codeAt = ok ? 3 : 4;
  code = 0;
  text.clear();
  if (line.size() <= codeAt) return ok;
  code = static_cast<LONG>(std::strtol(line.c_str() + codeAt, nullptr, 10));
  const std::size_t blank = line.find(' ', codeAt);
  if (blank != std::string::npos) {
    std::string rest = line.substr(blank + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    text = velk::Utf8ToUtf16(rest);
  }
  return ok;
}

}  // namespace GermexReply

namespace {

class CGermex : public velk::Dispatch<CGermex, IGermex> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CGermex::get_Version>(u"Version", 1),
        velk::Method<&CGermex::ScriptCheckVirus>(u"CheckVirus", 2).Returns(VT_EMPTY),
        velk::Method<&CGermex::Open>(u"Open", 3),
        velk::Method<&CGermex::Close>(u"Close", 4),
        velk::Method<&CGermex::ScriptCheckUnsafeFileType>(u"CheckUnsafeFileType", 5).Returns(VT_EMPTY),
        velk::Method<&CGermex::ScriptCheckRunnableFile>(u"CheckRunnableFile", 6).Returns(VT_EMPTY),
    };
    return table;
  }

  ~CGermex() { Close(); }

  HRESULT Open(LONG Port, VARIANT_BOOL* result) override {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    Close();
    connection_ = std::make_unique<CClientTcpIp>(nullptr, kDefaultTimeoutMs);
    // On a failure the connection stays, closed: later checks report it.
    velk::Status status =
        connection_->Connect("127.0.0.1", Port == 0 ? kDefaultPort : static_cast<USHORT>(Port), 0, nullptr);
    CCliRecvBuffer buffer(kReplyBufferBytes, kReplyGrowthPercent);
    if (status.ok()) status = connection_->Receive(buffer, kDefaultTimeoutMs, false);
    LONG code = 0;
    std::u16string text;
    if (status.ok() && GermexReply::Parse(Text(buffer).c_str(), code, text) && code == kCodeReady) *result = VARIANT_TRUE;
    return S_OK;
  }

  HRESULT Close() override {
    if (connection_) {
      connection_->Close(false);
      connection_.reset();
    }
    return S_OK;
  }

  HRESULT get_Version(BSTR* version) override {
    if (version == nullptr) return E_POINTER;
    *version = nullptr;
    if (!connection_) return E_FAIL;
    std::string reply;
    if (!Ask("version\r\n", kVersionTimeoutMs, reply)) return S_OK;
    LONG code = 0;
    std::u16string text;
    if (GermexReply::Parse(reply.c_str(), code, text) && code == kCodeReady) {
      *version = velk::Bstr(std::u16string_view(text)).Release();
    }
    return S_OK;
  }

  HRESULT CheckVirus(BSTR FileName, LONG AutoDelete, VARIANT* Found, VARIANT* VirusName) override {
    if (!connection_) return E_FAIL;
    std::string path;
    std::string reply;
    if (!SafePath(velk::BstrView(FileName), path) ||
        !Ask(std::string("check ") + (AutoDelete == kTrue ? "t" : "f") + " \"" + path + "\"\r\n", kCheckTimeoutMs,
             reply)) {
      SetOut(Found, velk::Variant(false));
      SetOut(VirusName, velk::Variant());
      return Report::ReportError(kIdsEngineNotRunning);
    }
    LONG code = 0;
    std::u16string text;
    const bool ok = GermexReply::Parse(reply.c_str(), code, text);
    SetOut(Found, velk::Variant(ok && code == kCodeFound));
    SetOut(VirusName, velk::Variant(std::u16string_view(text)));
    // Only "found" and "clean" are answers about the file; any other reply
    // is the call's error, with the service's own words for the cause.
    if (!ok || (code != kCodeFound && code != kCodeClean)) return ReportReply(reply);
    return S_OK;
  }

  HRESULT CheckUnsafeFileType(const VARIANT& Form, VARIANT* Found, VARIANT* foundName) override {
    if (!connection_) return E_FAIL;
    return CheckFormFile("checkunsafe", Form, Found, foundName);
  }

  HRESULT CheckRunnableFile(const VARIANT& Form, VARIANT* Found, VARIANT* foundName) override {
    if (!connection_) return E_FAIL;
    return CheckFormFile("checkrunnable", Form, Found, foundName);
  }

 private:
  // The checks as a script calls them: Found and the name are arguments like
  // the others (a script variable passed by reference receives them) and the
  // call answers nothing. The dispatch table takes a member's trailing
  // pointer for its result, so each has an extra one that stays empty.
  // Arguments passed by value belong to the caller and are left alone.
  HRESULT ScriptCheckVirus(BSTR FileName, LONG AutoDelete, VARIANT* Found, VARIANT* VirusName, VARIANT*) {
    return CheckVirus(FileName, AutoDelete, ByRefTarget(Found), ByRefTarget(VirusName));
  }
  HRESULT ScriptCheckUnsafeFileType(const VARIANT& Form, VARIANT* Found, VARIANT* foundName, VARIANT*) {
    return CheckUnsafeFileType(Form, ByRefTarget(Found), ByRefTarget(foundName));
  }
  HRESULT ScriptCheckRunnableFile(const VARIANT& Form, VARIANT* Found, VARIANT* foundName, VARIANT*) {
    return CheckRunnableFile(Form, ByRefTarget(Found), ByRefTarget(foundName));
  }

  // The variable a script argument refers to, or null for a value.
  static VARIANT* ByRefTarget(VARIANT* arg) {
    return arg != nullptr && arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : nullptr;
  }

  static std::string Text(const CCliRecvBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
  }

  // Sends line and reads one reply line; false on any connection error.
  bool Ask(const std::string& line, DWORD timeoutMs, std::string& reply) {
    if (line.size() > kMaxLineBytes) return false;
    DWORD sent = 0;
    velk::Status status =
        connection_->Send(reinterpret_cast<const BYTE*>(line.data()), static_cast<DWORD>(line.size()), sent, 0, false);
    CCliRecvBuffer buffer(kReplyBufferBytes, kReplyGrowthPercent);
    if (status.ok()) status = connection_->Receive(buffer, timeoutMs, false);
    if (!status.ok()) return false;
    reply = Text(buffer);
    return true;
  }

  // The two names of a form item, through IForms or IForm; false when the
  // object is neither. A field the request did not carry is an empty Forms,
  // whose members fail: it has no temporary file, so its names stay empty.
  template <class Itf>
  static bool ReadNames(IDispatch* object, velk::Bstr& clientName, velk::Bstr& tmpName) {
    velk::ComPtr<Itf> item;
    if (FAILED(object->QueryInterface(iid_of<Itf>(), reinterpret_cast<void**>(item.Receive())))) return false;
    velk::Bstr client, tmp;
    if (FAILED(item->get_ClientFileName(client.Receive())) || FAILED(item->get_TmpFileName(tmp.Receive()))) {
      client.Reset();
      tmp.Reset();
    }
    clientName = std::move(client);
    tmpName = std::move(tmp);
    return true;
  }

  // Error 619 for a reply that is no answer about the file, carrying the
  // service's reply line (a refused path, a missing engine) as the cause.
  static HRESULT ReportReply(const std::string& reply) {
    std::string line = reply;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\0')) line.pop_back();
    if (line.empty()) return Report::ReportError(kIdsEngineNotRunning);
    return Report::ReportErrorWithDetail(kIdsEngineNotRunning, u"(" + velk::Utf8ToUtf16(line) + u")");
  }

  HRESULT CheckFormFile(const char* command, const VARIANT& Form, VARIANT* Found, VARIANT* foundName) {
    IDispatch* object = nullptr;
    if (Form.vt == VT_DISPATCH) {
      object = Form.pdispVal;
    } else if (Form.vt == (VT_BYREF | VT_VARIANT) && Form.pvarVal != nullptr && Form.pvarVal->vt == VT_DISPATCH) {
      object = Form.pvarVal->pdispVal;
    }
    if (object == nullptr) return Report::ReportError(kIdsNoForm);
    velk::Bstr clientName, tmpName;
    if (!ReadNames<IForms>(object, clientName, tmpName) && !ReadNames<IForm>(object, clientName, tmpName)) {
      return Report::ReportError(kIdsNoForm);
    }
    if (velk::BstrView(tmpName.get()).empty()) {
      SetOut(Found, velk::Variant(false));
      SetOut(foundName, velk::Variant());
      return S_OK;
    }
    std::string tmpPath;
    std::string reply;
    if (!SafePath(velk::BstrView(tmpName.get()), tmpPath) ||
        !Ask(std::string(command) + " \"" + SafeName(velk::BstrView(clientName.get())) + "\" \"" + tmpPath + "\"\r\n",
             kCheckTimeoutMs, reply)) {
      SetOut(Found, velk::Variant(false));
      SetOut(foundName, velk::Variant());
      return Report::ReportError(kIdsEngineNotRunning);
    }
    LONG code = 0;
    std::u16string text;
    const bool ok = GermexReply::Parse(reply.c_str(), code, text);
    SetOut(Found, velk::Variant(ok && code == kCodeFound));
    SetOut(foundName, velk::Variant(std::u16string_view(text)));
    if (!ok) return ReportReply(reply);
    return S_OK;
  }

  std::unique_ptr<CClientTcpIp> connection_;
};

}  // namespace

HRESULT CreateGermex(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CGermex>::Create(outer, riid, ppv);
}
