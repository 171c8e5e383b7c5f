// The list's size and rate texts and the CSV report, byte for byte; the
// settings store; the string table.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "batchtool/csv_report.h"
#include "batchtool/pixtrim_settings.h"
#include "batchtool/pixtrim_strings.h"
#include "platform/win32/errors.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace {

using Records = std::vector<std::shared_ptr<JpegFileRecord>>;

// Builds one report row. MarkDone runs only when done is true, so newSize is ignored otherwise and
// the row stays not done, which the report shows as FAIL.
std::shared_ptr<JpegFileRecord> Row(const std::string& name, int quality, std::uint64_t size, bool done,
                                    std::uint64_t newSize) {
  auto record = std::make_shared<JpegFileRecord>();
  record->relativeName = name;
  record->luminanceQuality = quality;
  record->sourceSize = size;
  if (done) record->MarkDone(newSize);
  return record;
}

// Below 1024 the size is whole bytes with B. From 1024 it is K with one decimal (1536 / 1024 =
// 1.5K), and from 1048576 it is M. 1048575 still falls under the M threshold, so it prints as
// 1024.0K. 5368709120 is 5120 MiB, which a 32-bit size would have wrapped.
TEST(CsvReport, SizeTexts) {
  const struct {
    std::uint64_t size;
    const char* text;
  } cases[] = {{0, "0B"},           {500, "500B"},         {1023, "1023B"},       {1024, "1.0K"},
               {1536, "1.5K"},      {1048575, "1024.0K"},  {1048576, "1.0M"},     {3145728, "3.0M"},
               {5368709120ull, "5120.0M"}};  // above 4 GiB: no wrap-around
  for (const auto& c : cases) EXPECT_EQ(FormatFileSize(c.size), c.text) << c.size;
}

TEST(CsvReport, Rates) {
  // The rate is (source - new) / source * 100. For example, (200000 - 150000) / 200000 * 100 = 25.
  // A file that grew gives a negative rate (-5), a new size of 0 gives 100, and a zero source
  // answers 0 whatever the new size.
  EXPECT_DOUBLE_EQ(CompressionRate(200000, 150000), 25.0);
  EXPECT_DOUBLE_EQ(CompressionRate(200000, 210000), -5.0);
  EXPECT_DOUBLE_EQ(CompressionRate(200000, 0), 100.0);
  EXPECT_DOUBLE_EQ(CompressionRate(0, 0), 0.0);      // an empty source: no division
  EXPECT_DOUBLE_EQ(CompressionRate(0, 1234), 0.0);
  EXPECT_DOUBLE_EQ(CompressionRate(10000000000ull, 5000000000ull), 50.0);
}

TEST(CsvReport, Fields) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {{"/a.jpg", "/a.jpg"},
               {"/a,b.jpg", "\"/a,b.jpg\""},
               {"/say \"hi\".jpg", "\"/say \"\"hi\"\".jpg\""},
               {"/line\nbreak.jpg", "\"/line\nbreak.jpg\""},
               {"/cr\r.jpg", "\"/cr\r.jpg\""},
               {"/사진 1.jpg", "/사진 1.jpg"},
               {"", ""}};
  // A field is quoted only when it holds a comma, a double quote, LF or CR, and inner quotes are
  // doubled. Non-ASCII text and the empty string pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
}

TEST(CsvReport, TheWholeReport) {
  const Records rows = {
      Row("/2020/a.jpg", 92, 200000, true, 150000),
      Row("/grew.jpg", 75, 200000, true, 210000),
      Row("/same.jpg", 75, 1000, true, 1000),
      Row("/failed, twice.jpg", 100, 300, false, 0),
      Row("/empty.jpg", 0, 0, false, 0),
      Row("/big.jpg", 90, 6000000000ull, true, 4500000000ull),
  };
  // A row is OK only when done and smaller. An equal size (1000 to 1000) counts as OVERSIZE just
  // like growth, and a row that is not done is FAIL.
  EXPECT_STREQ(ResultWord(*rows[0]), "OK");
  EXPECT_STREQ(ResultWord(*rows[1]), "OVERSIZE");
  EXPECT_STREQ(ResultWord(*rows[2]), "OVERSIZE");
  EXPECT_STREQ(ResultWord(*rows[3]), "FAIL");
  // The report opens with the UTF-8 byte order mark, then the Korean header, with CRLF after every
  // line. Rates have two decimals in a width of five, so 0.00 gains a leading space while 100.00
  // overflows the width. A failed row still shows the rate computed from its sizes (300 to 0 gives
  // 100.00).
  const std::string expected =
      "\xEF\xBB\xBF"
      "파일 이름,품질,원본크기,최적화크기,압축률,결과\r\n"
      "/2020/a.jpg,92,200000,150000,25.00,OK\r\n"
      "/grew.jpg,75,200000,210000,-5.00,OVERSIZE\r\n"
      "/same.jpg,75,1000,1000, 0.00,OVERSIZE\r\n"
      "\"/failed, twice.jpg\",100,300,0,100.00,FAIL\r\n"
      "/empty.jpg,0,0,0, 0.00,FAIL\r\n"
      "/big.jpg,90,6000000000,4500000000,25.00,OK\r\n";
  EXPECT_EQ(CsvReport(rows), expected);

  jpegtest::TempDir dir;
  // The error starts at a nonzero value, so the check below proves that SaveCsvReport writes
  // ERROR_SUCCESS on success.
  DWORD error = 1;
  ASSERT_EQ(SaveCsvReport(dir.Path("report.csv"), rows, &error), CsvSaveResult::kSaved);
  EXPECT_EQ(error, ERROR_SUCCESS);
  const jpegtest::Bytes bytes = jpegtest::ReadFile(dir.Path("report.csv"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // A second save truncates.
  ASSERT_EQ(SaveCsvReport(dir.Path("report.csv"), {}, &error), CsvSaveResult::kSaved);
  // Saving no rows leaves only the three BOM bytes plus the header, so the smaller size shows the
  // earlier content was cut off.
  EXPECT_EQ(jpegtest::ReadFile(dir.Path("report.csv")).size(), 3u + std::string("파일 이름,품질,원본크기,최적화크기,압축률,결과\r\n").size());
}

TEST(CsvReport, SaveFailures) {
  jpegtest::TempDir dir;
  DWORD error = 0;
  // A file in a missing folder is never created and reports ERROR_FILE_NOT_FOUND. /dev/full opens,
  // but its write fails with ERROR_DISK_FULL.
  EXPECT_EQ(SaveCsvReport(dir.Path("missing/report.csv"), {}, &error), CsvSaveResult::kNotCreated);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // A device that takes no bytes: created, but the write fails.
  EXPECT_EQ(SaveCsvReport("/dev/full", {Row("/a.jpg", 1, 1, false, 0)}, &error), CsvSaveResult::kWriteFailed);
  EXPECT_EQ(error, ERROR_DISK_FULL);
}

TEST(PixtrimSettings, DefaultsAndRoundTrip) {
  QTemporaryDir dir;
  const QString file = dir.filePath("Crispix.conf");
  {
    QSettings store(file, QSettings::IniFormat);
    PixtrimSettings settings;
    settings.Load(store);
    EXPECT_TRUE(settings.sourceFolder.isEmpty());
    EXPECT_TRUE(settings.destFolder.isEmpty());
    EXPECT_EQ(settings.scanSubdir, 0);
    EXPECT_EQ(settings.overwrite, 0);
    EXPECT_EQ(settings.qualityOption, 0);
    EXPECT_EQ(settings.quality, 90);
    EXPECT_EQ(settings.decQuality, 2);
    settings.Save(store);
    store.beginGroup("system");
    // Save writes seven keys under the system group, Overwrite among them, even when every value
    // is a default.
    EXPECT_EQ(store.childKeys().size(), 7);
    EXPECT_EQ(store.value("Overwrite").toInt(), 0);
    store.endGroup();
  }
  {
    QSettings store(file, QSettings::IniFormat);
    // A value written straight into the store survives a Load followed by a Save, because Save
    // writes the loaded overwrite field back.
    store.setValue("system/Overwrite", 7);  // kept as it is, though nothing shows it
    PixtrimSettings settings;
    settings.Load(store);
    settings.sourceFolder = QString::fromUtf8("/사진/원본");
    settings.destFolder = "/out";
    settings.scanSubdir = 1;
    settings.qualityOption = 2;
    settings.quality = 75;
    settings.decQuality = 10;
    settings.Save(store);
  }
  QSettings store(file, QSettings::IniFormat);
  PixtrimSettings settings;
  settings.Load(store);
  EXPECT_EQ(settings.sourceFolder, QString::fromUtf8("/사진/원본"));
  EXPECT_EQ(settings.destFolder, "/out");
  EXPECT_EQ(settings.scanSubdir, 1);
  EXPECT_EQ(settings.overwrite, 7);
  EXPECT_EQ(settings.qualityOption, 2);
  EXPECT_EQ(settings.quality, 75);
  EXPECT_EQ(settings.decQuality, 10);
}

TEST(PixtrimSettings, TheUsersStoreIsVelkCrispix) {
  QTemporaryDir dir;
  // Redirecting the user-scope native path to a temporary folder keeps the test away from the real
  // settings file and shows where OpenPixtrimSettings puts it.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  PixtrimSettings settings;
  settings.Save(*OpenPixtrimSettings());
  EXPECT_TRUE(QFile::exists(dir.filePath("Velk/Crispix.conf")));
}

TEST(PixtrimStrings, EveryTextInBothLanguages) {
  for (const StringTableEntry& entry : PixtrimStringTable()) {
    EXPECT_NE(entry.english, nullptr) << entry.id;
    EXPECT_NE(entry.korean, nullptr) << entry.id;
  }
  EXPECT_EQ(std::u16string(LoadStringFromTable(PixtrimStringTable(), IDS_FILE_COUNT, LANGID_KOREAN)), u"%d 개");
  EXPECT_EQ(std::u16string(LoadStringFromTable(PixtrimStringTable(), IDS_FILE_COUNT, LANGID_ENGLISH_US)),
            u"%d files");
  // PixtrimString follows the thread's UI language. After setting 0 the title is still Crispix,
  // and id 1 answers an empty string.
  SetThreadUILanguage(LANGID_KOREAN);
  EXPECT_EQ(PixtrimString(IDS_BUTTON_SCAN), u"파일 스캔");
  SetThreadUILanguage(LANGID_ENGLISH_US);
  EXPECT_EQ(PixtrimString(IDS_BUTTON_SCAN), u"Scan files");
  SetThreadUILanguage(0);
  EXPECT_EQ(PixtrimString(IDS_APP_TITLE), u"Crispix");
  EXPECT_EQ(PixtrimString(1), u"");
}

}  // namespace
