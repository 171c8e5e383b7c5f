// The format detector: its rule file (errors, versions, a mended file), the
// rules (byte, word, dword, move, mscd, unzip and the running result), the
// two methods, the rule file shipped with the library against small sample
// files, and the detector and Form.Format through the registered library.
#include "upload/format_detector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "tests/upload/container_fixtures.h"
#include "tests/upload/upload_test_support.h"
#include "upload/format_info.h"
#include "upload/forms.h"

namespace {

namespace fs = std::filesystem;
using upload_test::CompoundFile;
using upload_test::Le32;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using upload_test::ZipBuilder;

constexpr HRESULT Itf(int id) { return static_cast<HRESULT>(0x80040000 + id); }
const std::string kBom = "\xEF\xBB\xBF";

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

std::u16string ErrorDescription() {
  velk::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Receive()) != S_OK || !info) return u"<none>";
  velk::Bstr description;
  info->GetDescription(description.Receive());
  return std::u16string(description.view());
}

// A rule file of the given formats inside <formats version="1">.
std::string Config(const std::string& formats) {
  return kBom + "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<formats version=\"1\">\r\n" + formats +
         "</formats>\r\n";
}

std::string Format(const std::string& name, const std::string& rules) {
  return "\t<format name=\"" + name + "\" mime=\"x/" + name + "\" desc=\"" + name + " file\">\r\n" + rules +
         "\t</format>\r\n";
}

std::string ByteRule(int size, const std::vector<std::string>& values, int seek = 0) {
  std::string s = "\t\t<match type=\"byte\" size=\"" + std::to_string(size) + "\" seek=\"" + std::to_string(seek) +
                  "\">\r\n";
  for (const auto& v : values) s += "\t\t\t<v value=\"" + v + "\"/>\r\n";
  return s + "\t\t</match>\r\n";
}

struct Answer {
  HRESULT hr = E_FAIL;
  std::string name, mime, desc;
};

class FormatDetectorTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& bytes) { WriteFileBytes(folder_ / "velkformat.config", bytes); }
  std::u16string Sample(const std::string& bytes, const std::string& name = "sample.bin") {
    WriteFileBytes(folder_ / name, bytes);
    return Wide(folder_ / name);
  }
  velk::ComPtr<velk::ComObject<CFormatDetector>> Detector(const std::u16string& configFolder = u"") {
    velk::ComPtr<velk::ComObject<CFormatDetector>> d;
    EXPECT_EQ(velk::NewObject(&d), S_OK);
    d->SetConfigFolder(configFolder.empty() ? folder_.wpath() : configFolder);
    return d;
  }
  static Answer Guess(CFormatDetector* d, const std::u16string& path) {
    Answer a;
    velk::Variant result;
    const velk::Bstr p{std::u16string_view(path)};
    a.hr = d->GuessFormat(p.get(), result.Receive());
    if (FAILED(a.hr)) {
      EXPECT_EQ(result.type(), VT_EMPTY);
      return a;
    }
    EXPECT_EQ(result.type(), VT_DISPATCH);
    velk::ComPtr<IFormatInfo> info;
    EXPECT_EQ(result->pdispVal->QueryInterface(IID_IFormatInfo, info.ReceiveVoid()), S_OK);
    velk::Bstr name, mime, desc;
    info->get_Name(name.Receive());
    info->get_MimeType(mime.Receive());
    info->get_Description(desc.Receive());
    a.name = Narrow(name.view());
    a.mime = Narrow(mime.view());
    a.desc = Narrow(desc.view());
    return a;
  }
  static HRESULT Validate(CFormatDetector* d, const std::u16string& path, const std::u16string& format,
                          VARIANT_BOOL* result) {
    const velk::Bstr p{std::u16string_view(path)}, f{std::u16string_view(format)};
    return d->ValidateFormat(p.get(), f.get(), result);
  }
  // The name GuessFormat gives a file under a rule file of these formats.
  std::string NameUnder(const std::string& formats, const std::string& bytes) {
    WriteConfig(Config(formats));
    return Guess(Detector().get(), Sample(bytes)).name;
  }

  TempFolder folder_;
};

TEST_F(FormatDetectorTest, RuleFileErrors) {
  const std::string valid = Config(Format("A", ByteRule(1, {"41"})));
  const struct {
    const char* what;
    std::string bytes;
    HRESULT hr;
    const char16_t* text;
  } cases[] = {
      {"only the byte-order mark", kBom, Itf(805),
       u"The version of the velkformat.config file doesnot be matched."},
      {"no byte-order mark", valid.substr(3), Itf(803), u"The format of velkformat.config file should be UTF-8 + BOM."},
      {"shorter than the mark", "\xEF\xBB", Itf(803), u"The format of velkformat.config file should be UTF-8 + BOM."},
      {"unmatched end tag", kBom + "<f version=\"1\"></x>", Itf(802), u"Cannot parse an XML of velkformat.config file."},
      {"version before parse error", kBom + "<f version=\"2\"></x>", Itf(805),
       u"The version of the velkformat.config file doesnot be matched."},
      {"no version", kBom + "<f/>", Itf(805), u"The version of the velkformat.config file doesnot be matched."},
      {"blanks before the top element", kBom + "  <f version=\"1\"/>", Itf(805),
       u"The version of the velkformat.config file doesnot be matched."},
  };
  for (const auto& c : cases) {
    WriteConfig(c.bytes);
    auto d = Detector();
    const std::u16string file = Sample("A");
    // Reported on every call until the file is mended.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(Guess(d.get(), file).hr, c.hr) << c.what;
      EXPECT_EQ(Narrow(ErrorDescription()), Narrow(c.text)) << c.what;
      VARIANT_BOOL valid = VARIANT_TRUE;
      EXPECT_EQ(Validate(d.get(), file, u"A", &valid), c.hr) << c.what;
      EXPECT_EQ(valid, VARIANT_FALSE);
    }
  }
}

TEST_F(FormatDetectorTest, RuleFileVersionsAndLayoutThatLoad) {
  const std::string format = Format("A", ByteRule(1, {"41"}));
  const std::string files[] = {
      Config(format),
      kBom + "\r\n\t<top version=\"1.0\">" + format + "</top>",
      kBom + "<top version=\" +1\">" + format,  // left open: not an error
  };
  for (const auto& bytes : files) {
    WriteConfig(bytes);
    EXPECT_EQ(Guess(Detector().get(), Sample("A")).name, "A") << bytes;
  }
}

TEST_F(FormatDetectorTest, MissingRuleFileNamesItsPathAndError) {
  auto d = Detector();
  EXPECT_EQ(Guess(d.get(), Sample("x")).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Narrow(ErrorDescription()), "path = " + (folder_ / "velkformat.config") + ", 2");
}

TEST_F(FormatDetectorTest, AMendedRuleFileIsTakenUpByTheSameDetector) {
  WriteConfig(kBom + "<formats version=\"2\">" + Format("A", ByteRule(1, {"41"})) + "</formats>");
  auto d = Detector();
  const std::u16string file = Sample("A");
  EXPECT_EQ(Guess(d.get(), file).hr, Itf(805));
  WriteConfig(Config(Format("B", ByteRule(1, {"41"}))));
  EXPECT_EQ(Guess(d.get(), file).name, "B");
  // Once loaded, the file is kept for the detector's life.
  WriteConfig(kBom);
  EXPECT_EQ(Guess(d.get(), file).name, "B");
}

TEST_F(FormatDetectorTest, ByteValues) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  const struct {
    int size;
    std::string value;
    std::string file;
    bool pass;
  } cases[] = {
      {4, "89504E47", png, true},
      {4, "89504e47", png, false},
      {4, "8950????", png, true},
      {4, "8950????", "\x89P", false},  // too short to read
      {4, "8950????", "\x89Q\x4E\x47", false},
      {4, "????????", "abcd", true},
      {4, "89504E", png, false},      // two characters per byte exactly
      {4, "89504E4700", png, false},
      {2, "8?51", png, false},        // "?" stands for one hexadecimal digit
      {2, "8?50", png, true},
      {0, "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameUnder(Format("T", ByteRule(c.size, {c.value})), c.file), c.pass ? "T" : "unknown")
        << c.size << " " << c.value;
  }
  EXPECT_TRUE(CFormatDetector::TestByteValue(reinterpret_cast<const unsigned char*>("\xAB"), 1, u"AB"));
  EXPECT_FALSE(CFormatDetector::TestByteValue(reinterpret_cast<const unsigned char*>("\xAB"), 1, u"ab"));
}

TEST_F(FormatDetectorTest, WordAndDwordValues) {
  auto rule = [](const char* type, const std::string& value, int seek = 0) {
    return std::string("\t\t<match type=\"") + type + "\" seek=\"" + std::to_string(seek) + "\">\r\n\t\t\t<v value=\"" +
           value + "\"/>\r\n\t\t</match>\r\n";
  };
  const struct {
    std::string rules;
    std::string file;
    bool pass;
  } cases[] = {
      {rule("word", "65535"), "\xFF\xFF", true},
      {rule("word", "-1"), "\xFF\xFF", true},
      {rule("word", "258"), "\x02\x01", true},
      {rule("word", "258"), "\x01\x02", false},
      {rule("word", "0"), "\x00", false},  // one byte cannot be read as a word
      {rule("dword", "-1"), "\xFF\xFF\xFF\xFF", true},
      // Cut to 32 bits, as a word value is cut to 16: an unsigned spelling
      // names the same bytes, and a large value never stands for 7FFFFFFF.
      {rule("dword", "4294967295"), "\xFF\xFF\xFF\xFF", true},
      {rule("dword", "3000000000"), Le32(3000000000u), true},
      {rule("dword", "3000000000"), "\xFF\xFF\xFF\x7F", false},
      {rule("dword", "2147483647"), "\xFF\xFF\xFF\x7F", true},
      {rule("word", "2147483648"), "\xFF\xFF", false},
      {rule("word", "2147483648"), std::string(2, '\0'), true},
      {rule("dword", "305419896"), "\x78\x56\x34\x12", true},
      {rule("dword", "0x10"), std::string(4, '\0'), true},  // a number up to the first non-digit
      {rule("dword", "16", 2), std::string("ab\x10\0\0\0", 6), true},
      {rule("Dword", "0"), std::string(4, '\0'), false},  // types are exact: nothing read
  };
  for (const auto& c : cases) EXPECT_EQ(NameUnder(Format("T", c.rules), c.file), c.pass ? "T" : "unknown") << c.rules;
}

TEST(FormatDetectorNumbers, DecimalTextsAsTheRulesReadThem) {
  const struct {
    std::u16string_view text;
    int decimal;           // seek, size and version
    long long ruleNumber;  // word and dword values, before they are cut
  } cases[] = {
      {u"", 0, 0},
      {u" \t+12x", 12, 12},
      {u"-1", -1, -1},
      {u"0x10", 0, 0},
      {u"4294967295", INT_MAX, 4294967295LL},
      {u"-2147483649", INT_MIN, -2147483649LL},
      {u"9223372036854775807", INT_MAX, LLONG_MAX},
      {u"99999999999999999999", INT_MAX, LLONG_MAX},
      {u"-9223372036854775808", INT_MIN, LLONG_MIN},
      {u"-99999999999999999999", INT_MIN, LLONG_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFormatDetector::ParseDecimal(c.text), c.decimal) << Narrow(c.text);
    EXPECT_EQ(CFormatDetector::ParseRuleNumber(c.text), c.ruleNumber) << Narrow(c.text);
  }
}

TEST_F(FormatDetectorTest, TextRunsInAMatchAreValuesToo) {
  // Blanks between the values are text runs, whose value is empty: 0.
  const std::string rule = "<match type=\"dword\"> <v value=\"7\"/> </match>";
  EXPECT_EQ(NameUnder(Format("T", rule), std::string(4, '\0')), "T");
  EXPECT_EQ(NameUnder(Format("T", rule), std::string("\x07\0\0\0", 4)), "T");
  EXPECT_EQ(NameUnder(Format("T", rule), std::string("\x08\0\0\0", 4)), "unknown");
}

TEST_F(FormatDetectorTest, ConsecutiveRulesReadOnFromWhereTheLastStopped) {
  const std::string two = ByteRule(2, {"4142"}) + ByteRule(2, {"4344"});
  EXPECT_EQ(NameUnder(Format("T", two), "ABCD"), "T");
  EXPECT_EQ(NameUnder(Format("T", two), "ABAB"), "unknown");
  // seek moves from where the last read stopped, also backwards.
  EXPECT_EQ(NameUnder(Format("T", ByteRule(1, {"41"}) + ByteRule(1, {"44"}, 2)), "ABCD"), "T");
  EXPECT_EQ(NameUnder(Format("T", ByteRule(2, {"4142"}) + ByteRule(1, {"41"}, -2)), "ABCD"), "T");
  // Before the start of the file the move fails.
  EXPECT_EQ(NameUnder(Format("T", ByteRule(1, {"41"}, -1)), "ABCD"), "unknown");
  // Each format starts again at offset 0.
  EXPECT_EQ(NameUnder(Format("X", ByteRule(2, {"4142"}) + ByteRule(1, {"58"})) + Format("T", ByteRule(1, {"41"})),
                      "ABCD"),
            "T");
}

TEST_F(FormatDetectorTest, MoveFollowsAnOffsetStoredInTheFile) {
  std::string exe = "MZ" + std::string(58, '\0') + Le32(0x80) + std::string(0x80 - 64, '\0') + "PE" + std::string(2, '\0');
  const std::string rules = "<move seek=\"60\"/>" + ByteRule(4, {"50450000"});
  EXPECT_EQ(NameUnder(Format("PE", rules), exe), "PE");
  // After a two-byte match the same offset is 58 further on.
  EXPECT_EQ(NameUnder(Format("PE", ByteRule(2, {"4D5A"}) + "<move seek=\"58\"/>" + ByteRule(4, {"50450000"})), exe),
            "PE");
  exe[60] = 0x70;
  EXPECT_EQ(NameUnder(Format("PE", rules), exe), "unknown");
  // A move alone never matches; a move that cannot read leaves the position.
  EXPECT_EQ(NameUnder(Format("M", "<move seek=\"0\"/>"), exe), "unknown");
  EXPECT_EQ(NameUnder(Format("M", "<move seek=\"5000\"/>" + ByteRule(2, {"4D5A"}, -5000)), exe), "M");
}

TEST_F(FormatDetectorTest, RunningResult) {
  const std::string file = "ABCD";
  const struct {
    const char* what;
    std::string rules;
    bool pass;
  } cases[] = {
      {"no rules", "", false},
      {"only text", "some text", false},
      {"first match cannot read", ByteRule(8, {"4142434400000000"}) + ByteRule(1, {"41"}, -100), false},
      {"later match cannot read is passed over", ByteRule(2, {"4142"}) + ByteRule(8, {"0000000000000000"}), true},
      {"later match that reads and fails", ByteRule(2, {"4142"}) + ByteRule(1, {"58"}), false},
      {"unknown rule elements are ignored", ByteRule(1, {"41"}) + "<other/><Match type=\"byte\" size=\"1\"/>", true},
      {"first of several values", ByteRule(1, {"58", "41", "59"}), true},
      {"unknown type reads nothing", "<match type=\"bytes\" size=\"1\"><v value=\"41\"/></match>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameUnder(Format("T", c.rules), file), c.pass ? "T" : "unknown") << c.what;
}

TEST_F(FormatDetectorTest, CompoundFileAndZipRules) {
  const std::string formats =
      Format("DOCX", ByteRule(4, {"504B0304"}) + "<unzip match=\"word/\"/>") +
      Format("ZIP", ByteRule(4, {"504B0304"})) +
      Format("DOC", "<match type=\"mscd\"><v value=\"WordDocument\"/><v value=\"Other\"/></match>") +
      Format("ANYCF", "<match type=\"mscd\"></match>");
  WriteConfig(Config(formats));
  auto d = Detector();
  const struct {
    std::string bytes;
    const char* name;
  } cases[] = {
      {ZipBuilder().Add("[Content_Types].xml", "<Types/>").Add("word/document.xml", "<w/>").Finish(), "DOCX"},
      {ZipBuilder().Add("wordlist.txt", "a").Finish(), "ZIP"},
      {ZipBuilder().Add("a/word/x", "a").Finish(), "ZIP"},
      {CompoundFile::Make({u"WordDocument"}).bytes, "DOC"},
      {CompoundFile::Make({u"Other"}).bytes, "ANYCF"},
      {"plain", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(Guess(d.get(), Sample(c.bytes)).name, c.name) << c.name;
}

TEST_F(FormatDetectorTest, PathsAndNames) {
  WriteConfig(Config(Format("PNG", ByteRule(4, {"89504E47"}))));
  auto d = Detector();
  const std::u16string png = Sample("\x89PNG\r\n\x1a\n");

  const Answer found = Guess(d.get(), png);
  EXPECT_EQ(found.hr, S_OK);
  EXPECT_EQ(found.name, "PNG");
  EXPECT_EQ(found.mime, "x/PNG");
  EXPECT_EQ(found.desc, "PNG file");
  const Answer empty = Guess(d.get(), u"");
  EXPECT_EQ(empty.hr, S_OK);
  EXPECT_EQ(empty.name, "unknown");
  EXPECT_EQ(empty.mime, "");
  EXPECT_EQ(Guess(d.get(), Wide(folder_ / "missing.bin")).hr, Itf(804));
  EXPECT_EQ(Narrow(ErrorDescription()), "The specified file cannot be read.");
  EXPECT_EQ(Guess(d.get(), folder_.wpath()).hr, Itf(804));
  // A pipe without a writer is refused at once, not waited on.
  const std::string fifo = folder_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Guess(d.get(), Wide(fifo)).hr, Itf(804));

  const struct {
    std::u16string path, format;
    HRESULT hr;
    VARIANT_BOOL result;
  } cases[] = {
      {png, u"PNG", S_OK, VARIANT_TRUE},
      {png, u"png", S_OK, VARIANT_FALSE},
      {png, u"GIF", S_OK, VARIANT_FALSE},
      {Sample("GIF89a", "g.gif"), u"PNG", S_OK, VARIANT_FALSE},
      {u"", u"PNG", Itf(804), VARIANT_FALSE},
      {Wide(folder_ / "missing.bin"), u"PNG", Itf(804), VARIANT_FALSE},
  };
  for (const auto& c : cases) {
    VARIANT_BOOL result = 7;
    EXPECT_EQ(Validate(d.get(), c.path, c.format, &result), c.hr) << Narrow(c.format);
    EXPECT_EQ(result, c.result) << Narrow(c.format);
  }
}

TEST_F(FormatDetectorTest, ValidateTriesEveryFormatOfTheName) {
  WriteConfig(Config(Format("EXE", ByteRule(2, {"4D5A"}) + ByteRule(2, {"5050"})) + Format("EXE", ByteRule(2, {"4D5A"}))));
  auto d = Detector();
  VARIANT_BOOL result = VARIANT_FALSE;
  EXPECT_EQ(Validate(d.get(), Sample("MZxx"), u"EXE", &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
}

// Samples of the formats the shipped rule file names.
struct ShippedCase {
  const char* what;
  std::string bytes;
  const char* name;
};

std::vector<ShippedCase> ShippedCases() {
  const std::string pe = "MZ" + std::string(58, '\0') + Le32(0x80) + std::string(0x80 - 64, '\0') + "PE" +
                         std::string(2, '\0') + std::string(20, '\x01');
  std::string tar(1024, '\0');
  tar.replace(0, 5, "a.txt");
  tar.replace(257, 8, std::string("ustar\0" "00", 8));
  return {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "PNG"},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "JPEG"},
      {"gif", "GIF89a\x01\0\x01\0", "GIF"},
      {"bmp", "BM" + Le32(70) + Le32(0) + Le32(54) + Le32(40) + Le32(1) + Le32(1), "BMP"},
      {"bmp with another header", "BM" + Le32(70) + Le32(0) + Le32(54) + Le32(41), "unknown"},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), "TIFF"},
      {"webp", "RIFF" + Le32(100) + "WEBPVP8 ", "WEBP"},
      {"wav", "RIFF" + Le32(100) + "WAVEfmt ", "WAV"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "PDF"},
      {"zip", ZipBuilder().Add("a.txt", "a").Finish(), "ZIP"},
      {"docx", ZipBuilder().Add("[Content_Types].xml", "<T/>").Add("word/document.xml", "<w/>").Finish(), "DOCX"},
      {"xlsx", ZipBuilder().Add("[Content_Types].xml", "<T/>").Add("xl/workbook.xml", "<w/>").Finish(), "XLSX"},
      {"pptx", ZipBuilder().Add("[Content_Types].xml", "<T/>").Add("ppt/presentation.xml", "<p/>").Finish(), "PPTX"},
      {"odt", ZipBuilder().Add("mimetype", "application/vnd.oasis.opendocument.text").Add("content.xml", "c").Finish(),
       "ODT"},
      {"ods", ZipBuilder().Add("mimetype", "application/vnd.oasis.opendocument.spreadsheet").Finish(), "ODS"},
      {"doc", CompoundFile::Make({u"\u0001CompObj", u"WordDocument", u"1Table"}).bytes, "DOC"},
      {"xls", CompoundFile::Make({u"Workbook"}).bytes, "XLS"},
      {"ppt", CompoundFile::Make({u"PowerPoint Document", u"Current User"}).bytes, "PPT"},
      {"hwp", CompoundFile::Make({u"FileHeader", u"\u0005HwpSummaryInformation"}).bytes, "HWP"},
      {"other compound file", CompoundFile::Make({u"Contents"}).bytes, "OLE2"},
      {"pe exe", pe, "EXE"},
      {"dos exe", "MZ" + std::string(100, '\0'), "EXE"},
      {"elf", "\x7F" "ELF\x02\x01\x01", "ELF"},
      {"gzip", "\x1F\x8B\x08\0", "GZIP"},
      {"7z", "7z\xBC\xAF\x27\x1C\0\x04", "7Z"},
      {"rar", "Rar!\x1A\x07\x01\0", "RAR"},
      {"mp4", std::string("\0\0\0\x18" "ftypmp42", 12), "MP4"},
      {"mp3", "ID3\x04\0", "MP3"},
      {"tar", tar, "TAR"},
      {"text", "hello, world\n", "unknown"},
      {"empty", "", "unknown"},
  };
}

TEST_F(FormatDetectorTest, ShippedRuleFileKnowsTheCommonFormats) {
  auto d = Detector(Wide(std::string(VELK_UPLOAD_SOURCE_DIR) + "/upload"));
  for (const ShippedCase& c : ShippedCases()) {
    const Answer a = Guess(d.get(), Sample(c.bytes));
    EXPECT_EQ(a.hr, S_OK) << c.what;
    EXPECT_EQ(a.name, c.name) << c.what;
    if (a.name != "unknown") {
      EXPECT_FALSE(a.mime.empty() || a.desc.empty()) << c.what;
    }
  }
  // The two executable formats share a name and differ in description.
  for (const ShippedCase& c : ShippedCases()) {
    const std::string what = c.what;
    if (what != "pe exe" && what != "dos exe") continue;
    EXPECT_EQ(Guess(d.get(), Sample(c.bytes)).desc, what == "pe exe" ? "Windows executable (PE)" : "DOS executable");
  }
}

TEST_F(FormatDetectorTest, ShippedRuleFileOnImagesMadeByImageMagick) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  auto d = Detector(Wide(std::string(VELK_UPLOAD_SOURCE_DIR) + "/upload"));
  const struct {
    const char* file;
    const char* name;
  } cases[] = {{"a.png", "PNG"}, {"a.jpg", "JPEG"}, {"a.gif", "GIF"}, {"a.bmp", "BMP"}, {"a.tif", "TIFF"}};
  for (const auto& c : cases) {
    const std::string path = folder_ / c.file;
    if (std::system(("convert -size 4x3 xc:red '" + path + "' 2>/dev/null").c_str()) != 0) continue;
    EXPECT_EQ(Guess(d.get(), Wide(path)).name, c.name) << c.file;
  }
}

TEST_F(FormatDetectorTest, ShippedRuleFileOnFilesOfOtherWriters) {
  // Workbooks written by Python's xlwt (a compound file) and openpyxl (its
  // workbook entries after docProps/), kept in format_samples/.
  auto d = Detector(Wide(std::string(VELK_UPLOAD_SOURCE_DIR) + "/upload"));
  const std::string samples = std::string(VELK_UPLOAD_SOURCE_DIR) + "/tests/upload/format_samples/";
  const struct {
    const char* file;
    const char* name;
  } cases[] = {{"xlwt.xls", "XLS"}, {"openpyxl.xlsx", "XLSX"}};
  for (const auto& c : cases) EXPECT_EQ(Guess(d.get(), Wide(samples + c.file)).name, c.name) << c.file;
}

TEST_F(FormatDetectorTest, ByDefaultTheRuleFileBesideTheProgramIsRead) {
  // The tests link the library's objects; the build puts the shipped rule
  // file beside the test program.
  velk::ComPtr<velk::ComObject<CFormatDetector>> d;
  ASSERT_EQ(velk::NewObject(&d), S_OK);
  EXPECT_EQ(Guess(d.get(), Sample(ShippedCases()[0].bytes)).name, "PNG");
}

TEST_F(FormatDetectorTest, FormOfAFileAndOfATextField) {
  velk::ComPtr<IForms> forms;
  ASSERT_EQ(velk::NewObjectAs<CForms>(&forms), S_OK);
  const std::u16string png = Sample(ShippedCases()[0].bytes, "upload.tmp");
  ASSERT_EQ(forms->InsertEx(u"file", u"photo.jpg", u"C:\\photo.jpg", png.c_str(), 16, u"image/jpeg", u"/up", 0, 0, 0,
                            1),
            S_OK);
  ASSERT_EQ(forms->Insert(u"file", u"text value"), S_OK);
  velk::DispatchDriver field(static_cast<IDispatch*>(forms.get()));
  // Forms.Format is the first item's.
  velk::DispatchResult format = field.Get(u"Format");
  ASSERT_EQ(format.hr, S_OK);
  ASSERT_EQ(format.value.type(), VT_DISPATCH);
  EXPECT_EQ(Narrow(velk::DispatchDriver(format.value->pdispVal).Get(u"Name").value->bstrVal), "PNG");

  velk::DispatchResult text = field.Get(u"Item", {velk::Variant(std::int32_t{2})});
  ASSERT_EQ(text.value.type(), VT_DISPATCH);
  velk::DispatchResult textFormat = velk::DispatchDriver(text.value->pdispVal).Get(u"Format");
  ASSERT_EQ(textFormat.hr, S_OK);
  EXPECT_EQ(Narrow(velk::DispatchDriver(textFormat.value->pdispVal).Get(u"MimeType").value->bstrVal), "");
  EXPECT_EQ(Narrow(velk::DispatchDriver(textFormat.value->pdispVal).Get(u"Name").value->bstrVal), "unknown");

  // A temporary file that is gone (saved already) raises 804.
  fs::remove(Narrow(png));
  velk::DispatchResult gone = field.Get(u"Format");
  EXPECT_EQ(gone.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(gone.excepInfo.scode, Itf(804));
  EXPECT_EQ(Narrow(gone.excepInfo.description.view()), "The specified file cannot be read.");
}

// The library registered with the registration tool into a private registry:
// the detector made by ProgID reads the rule file installed beside
// libvelkupload.so, and so does Form.Format of a Form made by ProgID.
class RegisteredFormatDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VELK_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "run through ctest";
    build_ = build;
    ASSERT_TRUE(fs::exists(build_ / "lib" / "velkformat.config"));
    setenv("VELK_REGISTRY_DIR", (fs::path(folder_.path()) / "registry").c_str(), 1);
    fs::create_directories(fs::path(folder_.path()) / "registry");
    const std::string command = "'" + (build_ / "bin" / "velkregsvr").string() + "' /s '" +
                                (build_ / "lib" / "libvelkupload.so").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CoInitialize(nullptr);
  }
  void TearDown() override {
    if (!build_.empty()) CoUninitialize();
    unsetenv("VELK_REGISTRY_DIR");
  }
  static velk::DispatchDriver Make(const char16_t* progId) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Narrow(progId);
    velk::ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid()), S_OK);
    return velk::DispatchDriver(object);
  }
  static std::string Text(const velk::DispatchResult& r) {
    return r.value.type() == VT_BSTR ? Narrow(std::u16string_view(r.value->bstrVal, SysStringLen(r.value->bstrVal)))
                                     : "<not text>";
  }

  TempFolder folder_;
  fs::path build_;
};

TEST_F(RegisteredFormatDetector, GuessAndValidateByProgId) {
  const std::string png = folder_ / "image.dat";
  WriteFileBytes(png, ShippedCases()[0].bytes);
  velk::DispatchDriver detector = Make(u"VELKUpload4.FormatDetector");
  velk::DispatchResult info = detector.Call(u"GuessFormat", {velk::Variant::FromUtf8(png)});
  ASSERT_EQ(info.hr, S_OK);
  ASSERT_EQ(info.value.type(), VT_DISPATCH);
  velk::DispatchDriver format(info.value->pdispVal);
  EXPECT_EQ(Text(format.Get(u"Name")), "PNG");
  EXPECT_EQ(Text(format.Get(u"MimeType")), "image/png");
  velk::DispatchResult valid = detector.Call(u"ValidateFormat", {velk::Variant::FromUtf8(png), velk::Variant(u"PNG")});
  // A yes-or-no answer: a boolean, as the library's other ones.
  ASSERT_EQ(valid.value.type(), VT_BOOL);
  EXPECT_EQ(valid.value->boolVal, VARIANT_TRUE);
  velk::DispatchResult other = detector.Call(u"ValidateFormat", {velk::Variant::FromUtf8(png), velk::Variant(u"GIF")});
  ASSERT_EQ(other.value.type(), VT_BOOL);
  EXPECT_EQ(other.value->boolVal, VARIANT_FALSE);
  velk::DispatchResult missing = detector.Call(u"ValidateFormat", {velk::Variant(u""), velk::Variant(u"PNG")});
  EXPECT_EQ(missing.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(missing.excepInfo.scode, Itf(804));
  EXPECT_EQ(Narrow(missing.excepInfo.source.view()), "VELKUpload4.FormatDetector.1");
  // A FormatInfo made by ProgID is empty.
  EXPECT_EQ(Text(Make(u"VELKUpload4.FormatInfo").Get(u"Name")), "");
}

TEST_F(RegisteredFormatDetector, FormFormatByProgId) {
  const std::string docx = folder_ / "upload.tmp";
  WriteFileBytes(docx, ZipBuilder().Add("[Content_Types].xml", "<T/>").Add("word/document.xml", "<w/>").Finish());
  velk::DispatchDriver forms = Make(u"VELKUpload4.Forms");
  ASSERT_TRUE(forms.Call(u"InsertEx", {velk::Variant(u"f"), velk::Variant(u"a.docx"), velk::Variant(u"a.docx"),
                                       velk::Variant::FromUtf8(docx), velk::Variant(std::int32_t{10}),
                                       velk::Variant(u"application/octet-stream"), velk::Variant(u"/up"),
                                       velk::Variant(std::int32_t{0}), velk::Variant(std::int32_t{0}),
                                       velk::Variant(std::int32_t{0}), velk::Variant(std::int32_t{1})})
                  .ok());
  velk::DispatchResult format = forms.Get(u"Format");
  ASSERT_EQ(format.value.type(), VT_DISPATCH);
  EXPECT_EQ(Text(velk::DispatchDriver(format.value->pdispVal).Get(u"Name")), "DOCX");
}

}  // namespace
