#include "image/image4.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "image/base_image.h"
#include "image/color_text.h"
#include "image/effect_table.h"
#include "image/image_metadata.h"
#include "image/image_param.h"
#include "image/image_registry.h"
#include "jpeg/crispix_interface.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch.h"
#include "platform/com/error_report.h"
#include "platform/com/runtime.h"
#include "platform/raster/limits.h"
#include "platform/raster/status.h"
#include "platform/win32/crt_rand.h"
#include "platform/win32/errors.h"
#include "platform/win32/private_temp_file.h"
#include "platform/win32/registry.h"
#include "platform/win32/thread.h"
#include "platform/win32/tick.h"
#include "library/credential/credential_logon.h"
#include "library/error_report.h"
#include "library/impersonate_scope.h"

namespace {

using ImageObj::ARGB;
using ImageObj::CBaseImage;
using ImageObj::ParseColor;

// The process-wide budget of decoded pixels, from the setting ImageDecodeBudgetMP
// (REG_DWORD under HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4: millions of
// pixels that all pictures decoded at one time may hold together; absent or 0:
// the raster layer's default). Read before each load, so a change applies to
// the next picture without a restart.
void ApplyDecodeBudgetSetting() {
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"ImageDecodeBudgetMP", RRF_RT_REG_DWORD, &type,
                   &value, &size) != ERROR_SUCCESS) {
    value = 0;
  }
  velk::raster::SetDecodedPixelBudget(std::uint64_t{value} * 1'000'000);
}

constexpr UINT kErrorImpersonate = 621;
constexpr UINT kErrorNeedImage = 701;
constexpr UINT kErrorNeedImageParam = 702;
constexpr UINT kErrorNoEncoder = 707;

// Class context of the re-encoder's creation: in-process, handler, local and
// remote server.
constexpr DWORD kEncoderContext = 23;

constexpr ARGB kTransparent = 0x00000000;

bool IsTrue(BOOL value) { return value == VARIANT_TRUE; }

INT ClampToInt(std::int64_t value) {
  return static_cast<INT>(std::clamp<std::int64_t>(value, std::numeric_limits<INT>::min(),
                                                   std::numeric_limits<INT>::max()));
}

ARGB Colour(int alpha, int red, int green, int blue) {
  return (static_cast<ARGB>(alpha) << 24) | (static_cast<ARGB>(red) << 16) | (static_cast<ARGB>(green) << 8) |
         static_cast<ARGB>(blue);
}

// The dispatch pointer of a VT_DISPATCH argument (by value or by reference),
// null for anything else.
IDispatch* DispatchOf(const VARIANT& argument) {
  const VARIANT& v = velk::DerefVariant(argument);
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_DISPATCH | VT_BYREF)) return v.ppdispVal != nullptr ? *v.ppdispVal : nullptr;
  return nullptr;
}

class CVUImage : public velk::Dispatch<CVUImage, IImage4>, public CComErrorReport<CLSID_Image4> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CVUImage::get_Width>(u"Width", 1),
        velk::PropGet<&CVUImage::get_Height>(u"Height", 2),
        velk::PropGet<&CVUImage::get_ID>(u"ID", 3),
        velk::Method<&CVUImage::Load>(u"Load", 4),
        velk::Method<&CVUImage::Create>(u"Create", 5),
        velk::Method<&CVUImage::Save>(u"Save", 6).Optional(1),
        velk::Method<&CVUImage::SaveThumbnail>(u"SaveThumbnail", 7).Optional(1),
        velk::Method<&CVUImage::Close>(u"Close", 8),
        velk::Method<&CVUImage::DrawImage>(u"DrawImage", 9),
        velk::Method<&CVUImage::SetFont>(u"SetFont", 10),
        velk::Method<&CVUImage::SetTextFormat>(u"SetTextFormat", 11),
        velk::Method<&CVUImage::DrawText>(u"DrawText", 12),
        velk::Method<&CVUImage::SetEffect>(u"SetEffect", 13),
        velk::Method<&CVUImage::Resize>(u"Resize", 14),
        velk::Method<&CVUImage::Rotate>(u"Rotate", 15),
        velk::PropGet<&CVUImage::get_Metadata>(u"Metadata", 16),
        velk::Method<&CVUImage::SetTextRenderingHint>(u"SetTextRenderingHint", 17),
        velk::Method<&CVUImage::DrawVerificationCode>(u"DrawVerificationCode", 18),
        velk::Method<&CVUImage::Crop>(u"Crop", 19),
        velk::Method<&CVUImage::FixOrientation>(u"FixOrientation", 20),
        velk::Method<&CVUImage::Flip>(u"Flip", 21),
        velk::Method<&CVUImage::SaveJpegForWeb>(u"SaveJpegForWeb", 22),
        velk::Method<&CVUImage::Thumbnail>(u"Thumbnail", 23),
    };
    return table;
  }

  CVUImage() {
    text_.fontName = u"Arial";
    text_.fontSize = 20.0f;
    text_.fontStyle = 0;
    text_.alignment = 0;
    text_.wrap = true;
    text_.vertical = false;
    text_.rightToLeft = false;
  }

  HRESULT FinalConstruct() {
    try {
      engine_ = std::make_shared<CBaseImage>();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    CImageRegistry::Instance().Register(engine_);
    return S_OK;
  }

  HRESULT get_Width(LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = engine_->Width();
    return S_OK;
  }

  HRESULT get_Height(LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = engine_->Height();
    return S_OK;
  }

  HRESULT get_ID(BSTR* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    const std::u16string& id = engine_->Id();
    *pRetVal = SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
    return *pRetVal == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  HRESULT Load(BSTR FileName, LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    return Guarded([&] {
      ApplyDecodeBudgetSetting();
      *pRetVal = engine_->Load(Text(FileName));
    });
  }

  HRESULT Create(LONG Width, LONG Height, BSTR bgColor, LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    return Guarded([&] { *pRetVal = engine_->Create(Width, Height, ParseColor(bgColor)); });
  }

  HRESULT Save(BSTR FileName, LONG quality, BOOL saveMetaData, VARIANT Credential, LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    return UnderCredential(Credential,
                           [&] { *pRetVal = engine_->Save(Text(FileName), quality, IsTrue(saveMetaData)); });
  }

  HRESULT SaveThumbnail(BSTR FileName, LONG Width, LONG Height, LONG quality, VARIANT Credential,
                        LONG* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    return UnderCredential(Credential,
                           [&] { *pRetVal = engine_->SaveThumbnail(Width, Height, Text(FileName), quality); });
  }

  HRESULT Close() override {
    engine_->Close();
    return S_OK;
  }

  HRESULT DrawImage(VARIANT image, LONG x, LONG y, LONG alpha) override {
    IDispatch* dispatch = DispatchOf(image);
    if (dispatch == nullptr) return ReportError(kErrorNeedImage);
    velk::ComPtr<IImage4> other;
    if (FAILED(dispatch->QueryInterface(iid_of<IImage4>(), other.ReceiveVoid())) || !other) {
      return ReportError(kErrorNeedImage);
    }
    velk::Bstr id;
    HRESULT hr = other->get_ID(id.Receive());
    if (FAILED(hr)) return hr;
    return Guarded([&] {
      std::shared_ptr<CBaseImage> source = CImageRegistry::Instance().Find(std::u16string(id.view()));
      if (source == nullptr) return;
      engine_->DrawImage(source.get(), x, y, alpha);
    });
  }

  HRESULT SetFont(BSTR fontName, double fontSize, LONG fontStyle) override {
    // A size a float cannot hold would make every later text and cell size
    // meaningless: refuse it here rather than narrowing it.
    if (!std::isfinite(fontSize) || std::fabs(fontSize) > std::numeric_limits<float>::max()) {
      return velk::ReportComError(CLSID_Image4, u"The font size is out of range.", E_INVALIDARG);
    }
    return Guarded([&] {
      text_.fontName.assign(velk::BstrView(fontName));
      text_.fontSize = static_cast<FLOAT>(fontSize);
      text_.fontStyle = fontStyle;
    });
  }

  HRESULT SetTextFormat(LONG alignment, BOOL wrap, BOOL vertical, BOOL rightLeft) override {
    text_.alignment = alignment;
    text_.wrap = IsTrue(wrap);
    text_.vertical = IsTrue(vertical);
    text_.rightToLeft = IsTrue(rightLeft);
    return S_OK;
  }

  HRESULT DrawText(BSTR text, BSTR color, LONG x, LONG y, LONG Width, LONG Height) override {
    return Guarded([&] {
      engine_->DrawText(text_, Text(text), static_cast<FLOAT>(x), static_cast<FLOAT>(y), static_cast<FLOAT>(Width),
                        static_cast<FLOAT>(Height), ParseColor(color), renderingHint_);
    });
  }

  HRESULT SetEffect(BSTR effectName, VARIANT effectParam) override {
    IDispatch* dispatch = DispatchOf(effectParam);
    if (dispatch == nullptr) return ReportError(kErrorNeedImageParam);
    velk::ComPtr<IImageParam> params;
    if (FAILED(dispatch->QueryInterface(iid_of<IImageParam>(), params.ReceiveVoid())) || !params) {
      return ReportError(kErrorNeedImageParam);
    }
    return Guarded([&] { ImageObj::SetEffect(engine_.get(), Text(effectName), params.get()); });
  }

  HRESULT Resize(LONG Width, LONG Height, LONG method) override {
    return Guarded([&] { engine_->Resize(Width, Height, method, false); });
  }

  HRESULT Rotate(LONG degree, BSTR bgColor) override {
    return Guarded([&] { engine_->Rotate(degree, ParseColor(bgColor)); });
  }

  HRESULT get_Metadata(VARIANT* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    VariantInit(pRetVal);
    IDispatch* metadata = nullptr;
    const velk::raster::PropertyItem* items = engine_->PropertyItems();
    HRESULT hr = NewImageMetadata(items, items != nullptr ? engine_->PropertyCount() : 0, &metadata);
    if (FAILED(hr)) return hr;
    pRetVal->vt = VT_DISPATCH;
    pRetVal->pdispVal = metadata;
    return S_OK;
  }

  HRESULT SetTextRenderingHint(LONG hint) override {
    if (hint >= 0 && hint <= 5) renderingHint_ = hint;
    return S_OK;
  }

  HRESULT DrawVerificationCode(LONG leftMargin, BSTR verificationCode, LONG drawFlag) override;

  HRESULT Crop(LONG x, LONG y, LONG Width, LONG Height, BSTR bgColor) override {
    const std::int64_t imageWidth = engine_->Width();
    const std::int64_t imageHeight = engine_->Height();
    std::int64_t left = x;
    std::int64_t top = y;
    std::int64_t width = Width;
    std::int64_t height = Height;
    if (left == -1 || top == -1) {
      left = (imageWidth - width) / 2;
      top = (imageHeight - height) / 2;
    }
    if (width <= 0) width = width + imageWidth - left;
    if (height <= 0) height = height + imageHeight - top;
    return Guarded([&] {
      engine_->Crop(ClampToInt(left), ClampToInt(top), ClampToInt(width), ClampToInt(height), ParseColor(bgColor));
    });
  }

  HRESULT FixOrientation(VARIANT_BOOL* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    return Guarded([&] { *pRetVal = engine_->FixOrientation() ? VARIANT_TRUE : VARIANT_FALSE; });
  }

  HRESULT Flip(BOOL horizontal) override {
    return Guarded([&] {
      if (IsTrue(horizontal)) {
        engine_->FlipHorizontal();
      } else {
        engine_->FlipVertical();
      }
    });
  }

  HRESULT SaveJpegForWeb(BSTR FileName, LONG quality, BOOL saveMetaData, LONG* pRetVal) override;

  HRESULT Thumbnail(LONG Width, LONG Height, LONG method, BOOL fit, BOOL whiteSpace, BSTR bgColor,
                    BOOL noEnlarge) override {
    return Guarded([&] {
      if (IsTrue(fit) && Width > 0 && Height > 0) {
        engine_->Thumbnail(Width, Height, IsTrue(whiteSpace), method, ParseColor(bgColor));
      } else {
        engine_->Resize(Width, Height, method, IsTrue(noEnlarge));
      }
    });
  }

 private:
  static const WCHAR* Text(BSTR text) { return text != nullptr ? text : u""; }

  // Runs an engine call; no exception leaves a COM method.
  template <class F>
  static HRESULT Guarded(F&& call) {
    try {
      call();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // Runs a save under the credential of Save and SaveThumbnail: empty (or
  // not given) saves as the process; a token logs on first and the save runs
  // as its account. Logon and impersonation failures raise 621 before
  // anything is written; the thread is itself again before any report.
  template <class Call>
  HRESULT UnderCredential(const VARIANT& credential, Call call) {
    velk::Variant copy(velk::DerefVariant(credential));
    std::u16string token;
    if (SUCCEEDED(copy.ChangeType(VT_BSTR)) && copy.type() == VT_BSTR && copy->bstrVal != nullptr)
      token.assign(velk::BstrView(copy->bstrVal));
    CCredentialLogon logon;
    HRESULT hr = logon.Logon(CLSID_Image4, kErrorImpersonate, token);
    if (FAILED(hr)) return hr;
    DWORD error = 0;
    {
      CImpersonateScope scope(logon.token(), &error);
      if (error == 0) hr = Guarded(call);
    }
    logon.Close();
    if (error != 0) return ReportWin32Error(kErrorImpersonate, error);
    return hr;
  }

  std::shared_ptr<CBaseImage> engine_;  // shared with drawing calls of other objects
  ImageObj::TextSettings text_;
  LONG renderingHint_ = 0;
};

HRESULT CVUImage::DrawVerificationCode(LONG leftMargin, BSTR verificationCode, LONG drawFlag) {
  // The cell is a square of the font's em size plus a margin; a size that
  // gives no pixel (or more than a bitmap side may have) would divide by zero
  // below or overflow, so it is refused with an error instead.
  const double fontSize = text_.fontSize;
  const double cellSize = std::floor(fontSize * 1.3333 + fontSize * 0.15);
  if (!(cellSize >= 1.0) || cellSize > velk::raster::kMaxImageSide) {
    return velk::ReportComError(CLSID_Image4, u"The font size gives no usable verification-code cell.",
                                E_INVALIDARG);
  }
  const INT s = static_cast<INT>(cellSize);
  return Guarded([&] {
    velk::CrtSrand(GetTickCount());
    ImageObj::TextSettings settings;
    settings.fontName = text_.fontName;
    settings.fontSize = text_.fontSize;
    settings.fontStyle = text_.fontStyle;
    settings.alignment = 1;
    settings.wrap = false;
    settings.vertical = false;
    settings.rightToLeft = false;

    const std::u16string code(velk::BstrView(verificationCode));
    std::int64_t x = leftMargin;
    for (char16_t c : code) {
      CBaseImage cell;
      cell.Create(s, s, kTransparent);
      const int blue = velk::CrtRand() % 190;
      const int green = velk::CrtRand() % 190;
      const int red = velk::CrtRand() % 190;
      const char16_t one[2] = {c, u'\0'};
      cell.DrawText(settings, one, 0.0f, 0.0f, static_cast<FLOAT>(s), static_cast<FLOAT>(s),
                    Colour(255, red, green, blue), renderingHint_);
      if ((drawFlag & 1) != 0) cell.Rotate(velk::CrtRand() % 100 - 50, kTransparent);
      engine_->DrawImage(&cell, ClampToInt(x), 0, 255);
      x += s;
    }

    if ((drawFlag & 4) != 0) {
      const std::int64_t span = static_cast<std::int64_t>(code.size()) * s;
      for (int line = 0; line < 3; ++line) {
        const int r1 = velk::CrtRand() % s;
        const int r2 = velk::CrtRand() % s;
        const int r3 = velk::CrtRand() % s;
        const int r4 = velk::CrtRand() % s;
        const int blue = velk::CrtRand() % 210;
        const int green = velk::CrtRand() % 210;
        const int red = velk::CrtRand() % 210;
        const int alpha = 255 - velk::CrtRand() % 100;
        engine_->DrawLine(ClampToInt(std::int64_t{r1} + leftMargin), r2, ClampToInt(span - r3 + leftMargin), r4,
                          Colour(alpha, red, green, blue), 2.0f);
      }
    }

    if ((drawFlag & 2) != 0) {
      velk::ComPtr<IImageParam> params;
      if (FAILED(CreateImageParam(nullptr, iid_of<IImageParam>(), params.ReceiveVoid()))) return;
      velk::Bstr amount(u"amount");
      velk::Variant value(static_cast<std::int32_t>(55));
      if (FAILED(params->Add(amount.get(), value.get()))) return;
      ImageObj::SetEffect(engine_.get(), u"noise", params.get());
    }
  });
}

HRESULT CVUImage::SaveJpegForWeb(BSTR FileName, LONG quality, BOOL saveMetaData, LONG* pRetVal) {
  if (pRetVal == nullptr) return E_POINTER;
  velk::ComPtr<IUnknown> unknown;
  if (FAILED(CoCreateInstance(CLSID_CCrispix, nullptr, kEncoderContext, IID_IUnknown, unknown.ReceiveVoid())) ||
      !unknown) {
    return ReportError(kErrorNoEncoder);
  }
  velk::ComPtr<ICCrispix> encoder;
  if (FAILED(unknown->QueryInterface(iid_of<ICCrispix>(), encoder.ReceiveVoid())) || !encoder) {
    return ReportError(kErrorNoEncoder);
  }

  // The engine's own JPEG goes to a file only this process can reach; it is
  // removed however the call ends.
  static std::atomic<int> counter{0};
  const int serial = counter.fetch_add(1) + 1;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "vu-%x-%d-", static_cast<unsigned>(GetCurrentThreadId()), serial);
  velk::PrivateTempFile temp;
  if (temp.Create(prefix, ".jpg") != 0) {
    // Reported as the engine reports a file it cannot write.
    *pRetVal = velk::raster::Win32Error;
    return S_OK;
  }

  HRESULT hr = Guarded([&] { *pRetVal = engine_->Save(temp.Path().c_str(), quality, IsTrue(saveMetaData)); });
  if (FAILED(hr) || *pRetVal != 0) return hr;

  velk::Bstr source(std::u16string_view(temp.Path()));
  velk::Bstr target(velk::BstrView(FileName));
  LONG result = 0;
  hr = encoder->ConvertJpegForWeb(source.get(), target.get(), -1, saveMetaData, &result);
  if (FAILED(hr)) {
    std::u16string description;
    velk::ComPtr<IErrorInfo> info;
    velk::Bstr text;
    if (GetErrorInfo(0, info.Receive()) == S_OK && info && SUCCEEDED(info->GetDescription(text.Receive()))) {
      description.assign(text.view());
    }
    return velk::ReportComError(CLSID_Image4, u"VELK.PixTrim.Encoder: " + description, hr);
  }
  *pRetVal = result;
  return S_OK;
}

}  // namespace

HRESULT CreateImage4(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CVUImage>::Create(outer, riid, ppv);
}
