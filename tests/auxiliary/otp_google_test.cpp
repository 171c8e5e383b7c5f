// GoogleOTP beside oathtool (codes across many steps) and zbarimg (the QR
// image decodes to the exact enrolment URI), base32 and URI forms, and the
// refusal of secrets that would not be the secret the page meant.
#include "auxiliary/otp/otp_google.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/base_image.h"
#include "image/qr_picture_writer.h"
#include "library/qr_picture.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/object.h"
#include "platform/win32/utf.h"

namespace {

namespace fs = std::filesystem;

// The library's load hook registers the image area's QR picture writer; this
// program links the objects without the library and registers it itself.
const bool kQrWriterRegistered = (ImageObj::RegisterQrPictureWriter(), true);

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string A(std::u16string_view s) { return velk::Utf16ToUtf8(s); }

otp::Secret SecretOf(const char16_t* text) {
  otp::Secret s{};
  auto bytes = otp::Base32Decode(text, otp::kSecretBytes);
  EXPECT_TRUE(bytes.has_value());
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

TEST(GoogleOtp, CodesEqualOathtool) {
  // The RFC 6238 key "12345678901234567890" is 20 bytes; ours hold 10, so
  // oathtool gets the same 10 bytes in base32.
  for (const char16_t* text : {u"JBSWY3DPEHPK3PXP", u"GEZDGNBVGY3TQOJQ", u"MFRGGZDF", u"7777777777777777"}) {
    const otp::Secret secret = SecretOf(text);
    for (std::int64_t t : {0LL, 59LL, 1111111109LL, 1234567890LL, 2000000000LL, 20000000000LL}) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "%06d", otp::ComputeTotp(secret, t));
      EXPECT_EQ(Output("oathtool --totp -b " + A(text) + " -N @" + std::to_string(t)), expected)
          << A(text) << " at " << t;
    }
  }
}

TEST(GoogleOtp, Base32AndSecretKey) {
  velk::ComPtr<IDispatch> obj;
  ASSERT_EQ(velk::NewObjectAs<CGoogleOTP>(&obj), S_OK);
  velk::DispatchDriver d(obj);
  ASSERT_TRUE(d.Call(u"MakeSecretKey").ok());
  velk::DispatchResult key = d.Get(u"SecretKey");
  const std::u16string text(key.value->bstrVal);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text.find_first_not_of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::u16string::npos);
  const LONG code = d.Call(u"ComputeNumber").value->lVal;
  ASSERT_TRUE(d.Put(u"SecretKey", velk::Variant(std::u16string_view(text))).ok());
  const LONG again = d.Call(u"ComputeNumber").value->lVal;
  EXPECT_TRUE(again == code || d.Call(u"ComputeNumber").value->lVal == again);  // a step may have passed
  EXPECT_EQ(d.Call(u"IsValidNumber", {velk::Variant(static_cast<std::int32_t>(d.Call(u"ComputeNumber").value->lVal))})
                .value->boolVal,
            VARIANT_TRUE);

  EXPECT_EQ(SecretOf(u"mfrggzdf===="), SecretOf(u"MFRGGZDF"));
  for (const char16_t* bad : {u"JBSWY3DPEHPK3PXPJBSW", u"JBSWY3DPEHPK3PXPJB", u"JBSW Y3DP EHPK 3PXP JB", u"JBSWY3DP1",
                              u"A", u"A=======", u"    ", u"JB=SW",
                              u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    velk::DispatchResult r = d.Put(u"SecretKey", velk::Variant(bad));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION) << A(bad);
    EXPECT_EQ(std::u16string(d.Get(u"SecretKey").value->bstrVal), text);  // the old secret stays
    // The text names the lengths that are taken, and each of them is.
    EXPECT_NE(A(r.excepInfo.description.view()).find("2 to 17 base32 characters"), std::string::npos) << A(bad);
  }
  // Each length the text names is taken, the longest too; blanks (keys are
  // shown in groups of four) are dropped from the text kept.
  struct Good {
    const char16_t* given;
    const char16_t* kept;
  };
  for (const Good& good : {Good{u"AB", u"AB"}, Good{u"ab======", u"ab======"},
                           Good{u"JBSWY3DPEHPK3PXP", u"JBSWY3DPEHPK3PXP"},
                           Good{u"JBSWY3DPEHPK3PXP====", u"JBSWY3DPEHPK3PXP===="},
                           Good{u"JBSWY3DPEHPK3PXPA", u"JBSWY3DPEHPK3PXPA"},
                           Good{u"JBSW Y3DP EHPK 3PXP", u"JBSWY3DPEHPK3PXP"},
                           Good{u" jbsw\ty3dp ehpk 3pxp ", u"jbswy3dpehpk3pxp"}}) {
    EXPECT_EQ(d.Put(u"SecretKey", velk::Variant(good.given)).hr, S_OK) << A(good.given);
    EXPECT_EQ(std::u16string(d.Get(u"SecretKey").value->bstrVal), good.kept);
    EXPECT_EQ(A(std::u16string(d.Call(u"GetTOTPAuthURI", {velk::Variant(u""), velk::Variant(u"a")}).value->bstrVal)),
              "otpauth://totp/a?secret=" + A(good.kept));
  }
  // Grouped, the key gives the codes of the key without blanks.
  ASSERT_EQ(d.Put(u"SecretKey", velk::Variant(u"JBSW Y3DP EHPK 3PXP")).hr, S_OK);
  const LONG grouped = d.Call(u"ComputeNumber").value->lVal;
  const std::int32_t plain = otp::ComputeTotp(SecretOf(u"JBSWY3DPEHPK3PXP"), std::time(nullptr));
  EXPECT_TRUE(grouped == plain || d.Call(u"ComputeNumber").value->lVal ==
                                      otp::ComputeTotp(SecretOf(u"JBSWY3DPEHPK3PXP"), std::time(nullptr)));
  // An empty text clears the key: no text, and the codes of an all-zero secret.
  ASSERT_EQ(d.Put(u"SecretKey", velk::Variant(u"")).hr, S_OK);
  EXPECT_EQ(std::u16string(d.Get(u"SecretKey").value->bstrVal), u"");
  const std::int32_t before = otp::ComputeTotp(otp::Secret{}, std::time(nullptr));
  const LONG cleared = d.Call(u"ComputeNumber").value->lVal;
  EXPECT_TRUE(cleared == before || cleared == otp::ComputeTotp(otp::Secret{}, std::time(nullptr)));
  ASSERT_TRUE(d.Put(u"SecretKey", velk::Variant(std::u16string_view(text))).ok());
  EXPECT_EQ(otp::Base32Encode(reinterpret_cast<const std::uint8_t*>("foobar"), 6), u"MZXW6YTBOI======");
}

TEST(GoogleOtp, EnrolmentUri) {
  EXPECT_EQ(A(otp::MakeTotpUri(u"", u"a b~c", u"JBSWY3DPEHPK3PXP")), "otpauth://totp/a%20b%7ec?secret=JBSWY3DPEHPK3PXP");
  EXPECT_EQ(A(otp::MakeTotpUri(u"Velk Co", u"kim@example.com", u"JBSWY3DPEHPK3PXP")),
            "otpauth://totp/Velk%20Co:kim@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Velk%20Co");
  EXPECT_EQ(A(otp::MakeTotpUri(u"", u"\uD55C", u"X")), "otpauth://totp/%ed%95%9c?secret=X");
  EXPECT_EQ(otp::UrlEncodeOtp(std::u16string(300, u' ')).size(), 252u);
}

TEST(GoogleOtp, QrImageDecodesWithZbarimg) {
  const fs::path dir = fs::temp_directory_path() / ("velk_otp_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::u16string uri = otp::MakeTotpUri(u"Velk Co", u"kim@example.com", u"JBSWY3DPEHPK3PXP");
  std::vector<std::uint8_t> png;
  const otp::QrImage image = otp::DrawQrCode(uri, 4, u"000000", u"#FFFFFF", nullptr, &png);
  ASSERT_TRUE(image.symbol);
  ASSERT_EQ(image.status, 0);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
  const fs::path raw = dir / "qr.png";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The symbol has no quiet zone (a page shows it on its own background):
  // the decoder gets it on a white margin of four modules.
  ImageObj::CBaseImage symbol;
  ASSERT_EQ(symbol.Load(velk::Utf8ToUtf16(raw.string()).c_str()), ImageObj::kImageOk);
  EXPECT_EQ(symbol.Width() % 4, 0);
  ImageObj::CBaseImage framed;
  ASSERT_EQ(framed.Create(symbol.Width() + 32, symbol.Height() + 32, 0xFFFFFFFF), ImageObj::kImageOk);
  framed.DrawImage(&symbol, 16, 16, 255);
  const fs::path withMargin = dir / "framed.png";
  ASSERT_EQ(framed.Save(velk::Utf8ToUtf16(withMargin.string()).c_str(), 95, false), ImageObj::kImageOk);
  EXPECT_EQ(Output("zbarimg --raw -q " + withMargin.string()), A(uri));

  // Through the object: a file, and a text too long for any symbol.
  velk::ComPtr<IDispatch> obj;
  ASSERT_EQ(velk::NewObjectAs<CGoogleOTP>(&obj), S_OK);
  velk::DispatchDriver d(obj);
  const std::string file = (dir / "saved.png").string();
  velk::DispatchResult saved = d.Call(u"SaveQRCodeImage", {velk::Variant(std::u16string_view(uri)), velk::Variant(4),
                                                           velk::Variant(u"000000"), velk::Variant(u"FFFFFF"),
                                                           velk::Variant(std::u16string_view(velk::Utf8ToUtf16(file)))});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value->lVal, 0);
  EXPECT_TRUE(fs::exists(file));
  velk::DispatchResult bytes = d.Call(u"GetQRCodeImage", {velk::Variant(std::u16string_view(uri)), velk::Variant(2),
                                                          velk::Variant(u"000000"), velk::Variant(u"FFFFFF")});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value.type(), VT_ARRAY | VT_UI1);
  const std::u16string huge(5000, u'x');
  EXPECT_EQ(d.Call(u"GetQRCodeImage", {velk::Variant(std::u16string_view(huge)), velk::Variant(2),
                                       velk::Variant(u"000000"), velk::Variant(u"FFFFFF")})
                .hr,
            DISP_E_EXCEPTION);
  // A version-1 symbol (21 modules) at 4 pixels a module.
  std::vector<std::uint8_t> small;
  ASSERT_EQ(otp::DrawQrCode(u"HI", 4, u"000000", u"FFFFFF", nullptr, &small).status, 0);
  std::ofstream(dir / "small.png", std::ios::binary).write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
  ImageObj::CBaseImage v1;
  ASSERT_EQ(v1.Load(velk::Utf8ToUtf16((dir / "small.png").string()).c_str()), ImageObj::kImageOk);
  EXPECT_EQ(v1.Width(), 84);
  fs::remove_all(dir);
}

TEST(GoogleOtp, QrImageWithoutAWriterReportsNoImage) {
  ASSERT_TRUE(kQrWriterRegistered);
  const std::shared_ptr<velk::QrPictureWriter> writer = velk::FindQrPictureWriter();
  ASSERT_NE(writer, nullptr);
  velk::RegisterQrPictureWriter(nullptr);
  std::vector<std::uint8_t> png;
  const otp::QrImage image = otp::DrawQrCode(u"HI", 4, u"000000", u"FFFFFF", nullptr, &png);
  velk::RegisterQrPictureWriter(writer);
  EXPECT_TRUE(image.symbol);
  EXPECT_EQ(image.status, velk::kQrPictureNoWriter);
  EXPECT_TRUE(png.empty());
  // A scale that gives no picture: the engine has no image to save.
  EXPECT_EQ(otp::DrawQrCode(u"HI", 0, u"000000", u"FFFFFF", nullptr, &png).status, ImageObj::kImageNone);
}

}  // namespace
