// VelkAspTest.Hooks (libvelkasptesthooks.so): a test component with the page
// hooks, as the system's upload and download objects have them. OnStartPage
// takes Request, Response and Server from the scripting context, raises
// Server.ScriptTimeout to 600 when it is 90 or less, and writes
// "start:<TotalBytes>;"; Body() reads the request body through BinaryRead;
// OnEndPage writes "[end]" and releases the intrinsics. Pick is a property
// whose index may be left out: "all" without it, "item <i>" with it; Text(v)
// answers its argument as text (what a component makes of a script value);
// Echo(v) answers its argument as it came and Kind(v) its VARTYPE;
// Live() counts the objects of this class alive in the process (a page's
// objects must be gone once the page is); UnloadChecks() how often the
// library's DllCanUnloadNow was asked.
#include <atomic>
#include <string>

#include "platform/asp/scripting_context.h"
#include "platform/com/dispatch.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/module.h"

namespace {

std::atomic<LONG> unloadChecks{0};
void CountUnloadCheck() { ++unloadChecks; }

constexpr CLSID CLSID_Hooks{0x3c1f7a52, 0x9d0e, 0x4b6a, {0x8f, 0x21, 0x5e, 0x7d, 0x40, 0xa3, 0x19, 0xc4}};
constexpr GUID kLibId{0x3c1f7a52, 0x9d0e, 0x4b6a, {0x8f, 0x21, 0x5e, 0x7d, 0x40, 0xa3, 0x19, 0xc5}};
constexpr GUID kAppId{0x3c1f7a52, 0x9d0e, 0x4b6a, {0x8f, 0x21, 0x5e, 0x7d, 0x40, 0xa3, 0x19, 0xc6}};

class CHooks : public velk::Dispatch<CHooks> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CHooks::OnStartPage>(u"OnStartPage", 0x60020000),
        velk::Method<&CHooks::OnEndPage>(u"OnEndPage", 0x60020001),
        velk::Method<&CHooks::Body>(u"Body", 1),
        velk::PropGet<&CHooks::get_Pick>(u"Pick", 2).Optional(1),
        velk::Method<&CHooks::Text>(u"Text", 3),
        velk::Method<&CHooks::Echo>(u"Echo", 4),
        velk::Method<&CHooks::Kind>(u"Kind", 5),
        velk::Method<&CHooks::Live>(u"Live", 6),
        velk::Method<&CHooks::UnloadChecks>(u"UnloadChecks", 7),
    };
    return table;
  }

  CHooks() { ++live_; }
  ~CHooks() { --live_; }

  HRESULT UnloadChecks(LONG* out) {
    *out = unloadChecks.load();
    return S_OK;
  }

  HRESULT Live(LONG* out) {
    *out = live_.load();
    return S_OK;
  }

  HRESULT OnStartPage(IUnknown* context) {
    if (!context) return E_POINTER;
    velk::ComPtr<IScriptingContext> sc;
    HRESULT hr = context->QueryInterface(IID_IScriptingContext, sc.ReceiveVoid());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = sc->get_Request(request_.Receive()))) return hr;
    if (FAILED(hr = sc->get_Response(response_.Receive()))) return hr;
    if (FAILED(hr = sc->get_Server(server_.Receive()))) return hr;
    velk::DispatchDriver server(server_);
    velk::DispatchResult timeout = server.Get(u"ScriptTimeout");
    if (timeout.ok() && timeout.value->lVal <= 90) server.Put(u"ScriptTimeout", velk::Variant(600));
    velk::DispatchResult total = velk::DispatchDriver(request_).Get(u"TotalBytes");
    std::u16string text = u"start:" + Number(total.ok() ? total.value->lVal : -1) + u";";
    velk::DispatchDriver(response_).Call(u"Write", {velk::Variant(std::u16string_view(text))});
    return S_OK;
  }

  HRESULT OnEndPage() {
    if (response_) velk::DispatchDriver(response_).Call(u"Write", {velk::Variant(u"[end]")});
    request_.Reset();
    response_.Reset();
    server_.Reset();
    return S_OK;
  }

  HRESULT get_Pick(VARIANT index, BSTR* out) {
    if (index.vt == VT_ERROR) {
      *out = velk::Bstr(u"all").Release();
      return S_OK;
    }
    velk::Variant i(index);
    if (FAILED(i.ChangeType(VT_I4))) return DISP_E_TYPEMISMATCH;
    *out = velk::Bstr::FromUtf8("item " + std::to_string(i->lVal)).Release();
    return S_OK;
  }

  HRESULT Text(BSTR value, BSTR* out) {
    *out = velk::Bstr::FromUtf8("<" + velk::Bstr::Copy(value).ToUtf8() + ">").Release();
    return S_OK;
  }

  HRESULT Echo(VARIANT value, VARIANT* out) { return VariantCopy(out, &value); }

  HRESULT Kind(VARIANT value, LONG* out) {
    *out = value.vt;
    return S_OK;
  }

  // The body as text, read in pieces of 7 bytes with the count by reference.
  HRESULT Body(BSTR* out) {
    if (!request_) return E_UNEXPECTED;
    std::string bytes;
    while (true) {
      LONG count = 7;
      VARIANT arg;
      arg.vt = VT_BYREF | VT_I4;
      arg.plVal = &count;
      DISPID id = 0;
      HRESULT hr = velk::DispatchDriver(request_).GetIdOfName(u"BinaryRead", &id);
      if (FAILED(hr)) return hr;
      DISPPARAMS params{&arg, nullptr, 1, 0};
      velk::Variant result;
      hr = request_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.Receive(), nullptr, nullptr);
      if (FAILED(hr)) return hr;
      std::vector<BYTE> piece;
      if (FAILED(velk::ReadByteArray(result.get(), &piece)) || piece.size() != static_cast<std::size_t>(count)) {
        return E_FAIL;
      }
      if (count == 0) break;
      bytes.append(piece.begin(), piece.end());
    }
    *out = velk::Bstr::FromUtf8(bytes).Release();
    return S_OK;
  }

 private:
  static std::u16string Number(long n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
  velk::ComPtr<IDispatch> request_, response_, server_;
  static inline std::atomic<LONG> live_{0};
};

const velk::ClassEntry kClasses[] = {{CLSID_Hooks, u"VelkAspTest.Hooks", u"Page hooks test", &velk::ComObject<CHooks>::Create}};
const velk::ModuleInfo kModule{kLibId, u"VelkAspTestHooksLib", kAppId, u"velkasptesthooks", kClasses,
                               &CountUnloadCheck};

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
