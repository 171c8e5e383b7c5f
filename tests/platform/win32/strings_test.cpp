#include "platform/win32/strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/win32/errors.h"

namespace {

constexpr StringTableEntry kTable[] = {
    {100, u"velkupload4", u"velkupload4"},
    {611, u"Bad HTTP Request. (TotalBytes is zero)", u"잘못된 HTTP 요청입니다."},
    {700, u"English only", nullptr},
    {1201, nullptr, u"한국어만"},
    {1300, nullptr, nullptr},
};

struct LookupCase {
  LANGID lang;
  UINT id;
  const char16_t* expected;  // null: not found
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << "lang " << c.lang << " id " << c.id; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ChoosesTheThreadLanguageWithFallback) {
  const LookupCase& c = GetParam();
  const char16_t* text = LoadStringFromTable(kTable, c.id, c.lang);
  if (c.expected == nullptr) {
    EXPECT_EQ(text, nullptr);
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    ::testing::Values(LookupCase{0x0409, 611, u"Bad HTTP Request. (TotalBytes is zero)"},
                      LookupCase{0x0009, 611, u"Bad HTTP Request. (TotalBytes is zero)"},
                      LookupCase{0x0412, 611, u"잘못된 HTTP 요청입니다."},
                      LookupCase{0x0012, 611, u"잘못된 HTTP 요청입니다."},
                      // Other languages read the English table.
                      LookupCase{0x0411, 611, u"Bad HTTP Request. (TotalBytes is zero)"},
                      // A missing text falls back to the other language.
                      LookupCase{0x0412, 700, u"English only"}, LookupCase{0x0409, 1201, u"한국어만"},
                      LookupCase{0x0409, 999, nullptr}, LookupCase{0x0412, 1300, nullptr}));

class ThreadLanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { SetThreadUILanguage(0); }
};

TEST_F(ThreadLanguageTest, LanguageIsPerThread) {
  EXPECT_EQ(SetThreadUILanguage(0x0412), 0x0412);
  EXPECT_EQ(GetThreadUILanguage(), 0x0412);
  EXPECT_EQ(std::u16string(LoadStringFromTable(kTable, 611)), u"잘못된 HTTP 요청입니다.");

  std::u16string otherText;
  LANGID otherLang = 0;
  std::thread t([&] {
    otherLang = GetThreadUILanguage();
    SetThreadUILanguage(0x0409);
    otherText = LoadStringFromTable(kTable, 611);
  });
  t.join();
  EXPECT_EQ(otherLang, velk::DefaultUILanguage());
  EXPECT_EQ(otherText, u"Bad HTTP Request. (TotalBytes is zero)");
  EXPECT_EQ(GetThreadUILanguage(), 0x0412);  // untouched by the other thread

  EXPECT_EQ(SetThreadUILanguage(0), velk::DefaultUILanguage());
}

TEST_F(ThreadLanguageTest, BufferFormCutsAndTerminates) {
  SetThreadUILanguage(0x0409);
  char16_t buffer[8];
  EXPECT_EQ(LoadStringFromTable(kTable, 611, buffer, 8), 7);
  EXPECT_EQ(std::u16string(buffer), u"Bad HTT");
  EXPECT_EQ(LoadStringFromTable(kTable, 100, buffer, 8), 7);
  EXPECT_EQ(std::u16string(buffer), u"velkupl");
  SetLastError(0);
  EXPECT_EQ(LoadStringFromTable(kTable, 999, buffer, 8), 0);
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// Sets or clears environment variables for one test and restores them.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct EnvCase {
  const char* setting;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  LANGID expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << "expected " << c.expected; }

class DefaultLanguage : public ::testing::TestWithParam<EnvCase> {};

TEST_P(DefaultLanguage, ComesFromTheSettingThenTheLocale) {
  const EnvCase& c = GetParam();
  ScopedEnv a("VELK_UI_LANGUAGE", c.setting), b("LC_ALL", c.lcAll), d("LC_MESSAGES", c.lcMessages),
      e("LANG", c.lang);
  EXPECT_EQ(velk::UILanguageFromEnvironment(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultLanguage,
    ::testing::Values(EnvCase{"ko", "en_US.UTF-8", nullptr, nullptr, 0x0412},
                      EnvCase{"en", nullptr, nullptr, "ko_KR.UTF-8", 0x0409},
                      EnvCase{nullptr, nullptr, nullptr, "ko_KR.UTF-8", 0x0412},
                      EnvCase{nullptr, nullptr, "ko_KR.EUC-KR", "en_US.UTF-8", 0x0412},
                      EnvCase{nullptr, "C.UTF-8", "ko_KR.UTF-8", nullptr, 0x0409},
                      EnvCase{"", nullptr, nullptr, nullptr, 0x0409},
                      EnvCase{"fr", nullptr, nullptr, "ko_KR", 0x0412}));

}  // namespace
