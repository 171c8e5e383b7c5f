// The compound-file reader on files written by the test: names found by
// part, files that are not compound files, and damaged ones (sector sizes,
// sector numbers outside the file, FAT and DIFAT chains that loop).
#include "upload/compound_file_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/upload/container_fixtures.h"
#include "tests/upload/upload_test_support.h"

namespace {

using upload_test::CompoundFile;
using upload_test::Put16;
using upload_test::Put32;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;

class CompoundFileReaderTest : public ::testing::Test {
 protected:
  bool Find(const std::string& bytes, std::u16string_view pattern) {
    const std::string path = folder_ / "file.bin";
    WriteFileBytes(path, bytes);
    CCompoundFileReader reader;
    return reader.FindStream(std::u16string(path.begin(), path.end()), pattern);
  }
  TempFolder folder_;
};

TEST_F(CompoundFileReaderTest, FindsANamePartWithCase) {
  const std::string word = CompoundFile::Make({u"\u0001CompObj", u"WordDocument", u"1Table"}).bytes;
  const struct {
    std::u16string_view pattern;
    bool found;
  } cases[] = {
      {u"WordDoc", true}, {u"worddoc", false}, {u"Document", true}, {u"1Table", true},
      {u"Root", true},    {u"", true},         {u"Workbook", false}, {u"WordDocumentX", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(word, c.pattern), c.found) << std::string(c.pattern.begin(), c.pattern.end());
  }
}

TEST_F(CompoundFileReaderTest, FollowsTheDirectoryChainAndOtherSectorSizes) {
  // Nine names take three 512-byte directory sectors; the last is found.
  std::vector<std::u16string> names;
  for (int i = 0; i < 8; ++i) names.push_back(u"Stream" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  names.push_back(u"PowerPoint Document");
  EXPECT_TRUE(Find(CompoundFile::Make(names).bytes, u"PowerPoint"));
  EXPECT_TRUE(Find(CompoundFile::Make({u"Workbook"}, 12).bytes, u"Workbook"));
}

TEST_F(CompoundFileReaderTest, OtherFilesAreNotCompoundFiles) {
  const std::string good = CompoundFile::Make({u"WordDocument"}).bytes;
  EXPECT_FALSE(Find("", u""));
  EXPECT_FALSE(Find(good.substr(0, 511), u""));
  std::string other = good;
  other[7] = 0;
  EXPECT_FALSE(Find(other, u"WordDocument"));
  EXPECT_FALSE(Find(std::string(4096, 'x'), u""));
  CCompoundFileReader reader;
  EXPECT_FALSE(reader.FindStream(u"/nonexistent/velk-cfb", u""));
}

TEST_F(CompoundFileReaderTest, DamagedFilesEndWithFalse) {
  using Patch = std::function<void(CompoundFile&)>;
  const struct {
    const char* what;
    Patch patch;
  } cases[] = {
      {"sector shift too small", [](CompoundFile& f) { Put16(f.bytes, 30, 6); }},
      {"sector shift too large", [](CompoundFile& f) { Put16(f.bytes, 30, 31); }},
      {"sector shift beyond the file", [](CompoundFile& f) { Put16(f.bytes, 30, 12); }},
      {"FAT sector outside the file", [](CompoundFile& f) { Put32(f.bytes, 76, 1000000); }},
      {"no FAT sector", [](CompoundFile& f) { Put32(f.bytes, 76, upload_test::kFreeSector); }},
      {"directory sector outside the FAT", [](CompoundFile& f) { Put32(f.bytes, 48, 5000); }},
      {"directory sector at end of chain", [](CompoundFile& f) { Put32(f.bytes, 48, upload_test::kEndOfChain); }},
      {"directory chain loops on itself", [](CompoundFile& f) { Put32(f.bytes, f.FatEntryAt(1), 1); }},
      {"directory chain loops through the FAT sector",
       [](CompoundFile& f) { Put32(f.bytes, f.FatEntryAt(1), 0); }},
      {"directory chain leaves the file", [](CompoundFile& f) { Put32(f.bytes, f.FatEntryAt(1), 100); }},
      {"DIFAT chain loops on itself",
       [](CompoundFile& f) {
         // Every header entry names the FAT sector; the DIFAT sector names
         // itself as its successor and the FAT sector in all its entries.
         for (int i = 0; i < 109; ++i) Put32(f.bytes, 76 + 4 * i, 0);
         f.bytes.resize(f.SectorAt(3) + f.SectorSize(), '\0');
         for (std::size_t i = 0; i < f.SectorSize() / 4; ++i) Put32(f.bytes, f.SectorAt(2) + 4 * i, 0);
         Put32(f.bytes, f.SectorAt(2) + f.SectorSize() - 4, 2);
         Put32(f.bytes, 68, 2);
       }},
      {"DIFAT sector outside the file", [](CompoundFile& f) { Put32(f.bytes, 68, 77777); }},
  };
  for (const auto& c : cases) {
    CompoundFile f = CompoundFile::Make({u"Other"});
    c.patch(f);
    EXPECT_FALSE(Find(f.bytes, u"WordDocument")) << c.what;
  }
}

TEST_F(CompoundFileReaderTest, WorkStaysWithinTheSectorsOfTheFile) {
  // 128 sectors of 512 bytes. The header names the FAT sector 109 times, so
  // the listed FAT would be 109 sectors long, and a FAT of zeros sends the
  // directory chain round sector 0 for ever: neither may cost more than the
  // file's own sectors.
  CompoundFile f = CompoundFile::Make({u"Other"});
  f.bytes.resize(128 * f.SectorSize(), '\0');
  for (int i = 0; i < 109; ++i) Put32(f.bytes, 76 + 4 * i, 0);
  for (std::size_t i = 0; i < f.SectorSize() / 4; ++i) Put32(f.bytes, f.FatEntryAt(static_cast<std::uint32_t>(i)), 0);
  const std::string path = folder_ / "loop.bin";
  WriteFileBytes(path, f.bytes);
  CCompoundFileReader reader;
  EXPECT_FALSE(reader.FindStream(std::u16string(path.begin(), path.end()), u"WordDocument"));
  EXPECT_LE(reader.SectorsRead(), 2u * 128u);
  // A FAT sector number outside the file still fails, also past the sectors
  // the FAT needs to cover the file.
  Put32(f.bytes, 76 + 4 * 108, 1000000);
  for (std::size_t i = 0; i < f.SectorSize() / 4; ++i) {
    Put32(f.bytes, f.FatEntryAt(static_cast<std::uint32_t>(i)), upload_test::kFreeSector);
  }
  Put32(f.bytes, f.FatEntryAt(1), upload_test::kEndOfChain);
  EXPECT_TRUE(Find(f.bytes.substr(0, 76 + 4 * 108) + std::string(4, '\xFF') + f.bytes.substr(76 + 4 * 109), u"Other"));
  EXPECT_FALSE(Find(f.bytes, u"Other"));
}

TEST_F(CompoundFileReaderTest, DifatChainAddsFatSectors) {
  // The FAT moves to sector 3 and is named by a DIFAT sector (2) only.
  CompoundFile f = CompoundFile::Make({u"HwpSummaryInformation"});
  const std::size_t size = f.SectorSize();
  f.bytes.resize(f.SectorAt(3) + size, '\0');
  f.bytes.replace(f.SectorAt(3), size, f.bytes.substr(f.SectorAt(0), size));
  Put32(f.bytes, 76, upload_test::kFreeSector);
  for (std::size_t i = 0; i < size / 4; ++i) Put32(f.bytes, f.SectorAt(2) + 4 * i, upload_test::kFreeSector);
  Put32(f.bytes, f.SectorAt(2), 3);
  Put32(f.bytes, f.SectorAt(2) + size - 4, upload_test::kEndOfChain);
  Put32(f.bytes, 68, 2);
  EXPECT_TRUE(Find(f.bytes, u"HwpSummary"));
}

}  // namespace
