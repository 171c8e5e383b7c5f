// The library's COM error reports: HRESULTs, the source taken from the
// registry, and the texts of the string table in the thread's language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"
#include "library/error_report.h"
#include "library/string_table.h"

namespace {

constexpr CLSID kClsid{0x1D2F3A40, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// A registry of its own with one class whose versioned ProgID is the source
// the reports must name.
class ErrorReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("velk-errreport-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("VELK_REGISTRY_DIR", dir_.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1D2F3A40-1111-4222-8333-444455556666}\\ProgID", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr),
              0);
    const std::u16string progid = u"VELKUpload4.Upload.1";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progid.c_str()),
                   static_cast<DWORD>((progid.size() + 1) * 2));
    RegCloseKey(key);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void TearDown() override { SetThreadUILanguage(0); }

  struct Report {
    std::u16string source, description;
  };
  static Report TakeErrorInfo() {
    velk::ComPtr<IErrorInfo> info;
    EXPECT_EQ(GetErrorInfo(0, info.Receive()), S_OK);
    Report r;
    if (info) {
      velk::Bstr source, description;
      info->GetSource(source.Receive());
      info->GetDescription(description.Receive());
      r.source = source.view();
      r.description = description.view();
    }
    return r;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(ErrorReportTest, PlainReportGivesItfCodeAndTableText) {
  SetThreadUILanguage(LANGID_ENGLISH_US);
  EXPECT_EQ(ReportError(kClsid, 611), static_cast<HRESULT>(0x80040263));
  const Report r = TakeErrorInfo();
  EXPECT_EQ(r.source, u"VELKUpload4.Upload.1");
  EXPECT_EQ(r.description, u"Bad HTTP Request. (TotalBytes is zero)");
}

TEST_F(ErrorReportTest, Win32ReportAppendsSystemMessage) {
  SetThreadUILanguage(LANGID_ENGLISH_US);
  EXPECT_EQ(ReportWin32Error(kClsid, 604, 3), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeErrorInfo().description,
            u"Cannot create a temporary file in the upload folder. The system cannot find the path specified.\r\n");
  EXPECT_EQ(ReportWin32Error(kClsid, 605, 5), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeErrorInfo().description, u"Failed to save the upload file. Access is denied.\r\n");
}

TEST_F(ErrorReportTest, TextsFollowTheThreadLanguage) {
  const struct {
    LANGID lang;
    UINT id;
    std::u16string text;
  } cases[] = {
      {LANGID_KOREAN, 611, u"잘못된 HTTP 요청입니다. (TotalBytes가 0입니다)"},
      {LANGID_ENGLISH_US, 1303, u"Cannot parse the JSON string."},
      {LANGID_KOREAN, 1303, u"JSON 문자열을 해석할 수 없습니다."},
      // The zip texts exist in Korean only, whatever the thread's language.
      {LANGID_ENGLISH_US, 1201, u"이미 ZIP 파일을 생성하였습니다."},
      {LANGID_ENGLISH_US, 601, u"Unknown Error"},
      {LANGID_KOREAN, 9999, u"Unknown Error"},
  };
  for (const auto& c : cases) {
    SetThreadUILanguage(c.lang);
    EXPECT_EQ(ReportError(kClsid, c.id), MAKE_HRESULT(1, FACILITY_ITF, c.id));
    EXPECT_EQ(TakeErrorInfo().description, c.text) << c.id;
  }
}

TEST(StringTable, EveryIdHasATextAndIdsAreUnique) {
  UINT previous = 0;
  for (const StringTableEntry& e : LibraryStringTable()) {
    EXPECT_GT(e.id, previous);
    previous = e.id;
    EXPECT_TRUE(e.english != nullptr || e.korean != nullptr) << e.id;
  }
  EXPECT_EQ(LoadLibraryString(100), u"velkupload4");
}

}  // namespace
