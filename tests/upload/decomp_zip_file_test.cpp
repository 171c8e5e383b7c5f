// The ZIP entry lister: archives written by the test (stored entries, sizes
// after the data with and without a central directory) and one written by
// Python's zipfile into a pipe, which puts every size after its data.
#include "upload/decomp_zip_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/upload/container_fixtures.h"
#include "tests/upload/upload_test_support.h"

namespace {

using FileFormat::CDecompZipFile;
using FileFormat::DecompEntry;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using upload_test::ZipBuilder;

// One row of a listing: the entry's name and both sizes as GetFirst/GetNext report them. The
// defaulted == lets a whole vector of rows be compared with a single EXPECT_EQ.
struct Listed {
  std::string name;
  std::uint32_t compressed, uncompressed;
  bool operator==(const Listed&) const = default;
};

class ZipListerTest : public ::testing::Test {
 protected:
  // Each test reuses the single path archive.zip in its temp folder. Each byte of the path becomes
  // one char16_t, which keeps the text only while the path's bytes are ASCII.
  std::u16string Write(const std::string& bytes) {
    const std::string path = folder_ / "archive.zip";
    WriteFileBytes(path, bytes);
    return std::u16string(path.begin(), path.end());
  }
  // GetFirst and then GetNext until one returns false, filling the same DecompEntry each time. The
  // function is static and takes an already open lister, so one test can walk the same object
  // twice to show that GetFirst starts over.
  static std::vector<Listed> List(CDecompZipFile& zip) {
    std::vector<Listed> out;
    DecompEntry e;
    for (bool more = zip.GetFirst(&e); more; more = zip.GetNext(&e)) {
      out.push_back({e.name, e.compressedSize, e.uncompressedSize});
    }
    return out;
  }
  // EXPECT rather than ASSERT lets a failed Open still fall through to an (empty) walk. Every
  // byte-based case also checks that GetCount agrees with the number of entries the walk produced.
  std::vector<Listed> List(const std::string& bytes) {
    CDecompZipFile zip;
    EXPECT_EQ(zip.Open(Write(bytes)), 0);
    std::vector<Listed> out = List(zip);
    EXPECT_EQ(zip.GetCount(), static_cast<long long>(out.size()));
    return out;
  }
  TempFolder folder_;
};

TEST_F(ZipListerTest, ListsEntriesInOrderWithTheirSizes) {
  const std::string bytes =
      ZipBuilder().Add("META-INF/manifest.xml", "<manifest/>").Add("a/", "").Add("data.bin", "0123456789").Finish();
  // The entries are stored, so each compressed size equals the data's length: "<manifest/>" is 11
  // bytes, the directory "a/" has none and "0123456789" is 10.
  const std::vector<Listed> expected = {{"META-INF/manifest.xml", 11, 11}, {"a/", 0, 0}, {"data.bin", 10, 10}};
  EXPECT_EQ(List(bytes), expected);
  // GetFirst starts again from the beginning.
  CDecompZipFile zip;
  ASSERT_EQ(zip.Open(Write(bytes)), 0);
  EXPECT_EQ(List(zip), expected);
  EXPECT_EQ(List(zip), expected);
}

TEST_F(ZipListerTest, ANameLongerThan260BytesEndsTheListing) {
  const std::string bytes = ZipBuilder()
                                .Add("first", "1")
                                .Add(std::string(260, 'n'), "2")
                                .Add(std::string(300, 'x'), "3")
                                .Add("after", "4")
                                .Finish();
  // A 260-byte name is still listed, the 300-byte name stops the walk, and "after" is never
  // reached, so exactly two rows come back.
  const std::vector<Listed> listed = List(bytes);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, std::string(260, 'n'));
}

TEST_F(ZipListerTest, AWalkListsAtMostTheEntriesAnArchiveCanCount) {
  // Local headers with one-letter names and no data, more of them than an
  // end record can count: the walk stops after that many, so that a large
  // file of tiny headers cannot keep a page reading it header by header.
  const std::string header = upload_test::Le32(0x04034b50) + std::string(22, '\0') + upload_test::Le16(1) +
                             upload_test::Le16(0) + "a";
  std::string bytes;
  // Each header is 4 + 22 + 2 + 2 + 1 = 31 bytes with zero sizes, so the next one follows at once;
  // 70000 of them are 2,170,000 bytes, which is more headers than the limit.
  for (int i = 0; i < 70000; ++i) bytes += header;
  CDecompZipFile zip;
  ASSERT_EQ(zip.Open(Write(bytes)), 0);
  EXPECT_EQ(zip.GetCount(), static_cast<long long>(CDecompZipFile::kMaxEntries));
  EXPECT_EQ(List(zip).size(), CDecompZipFile::kMaxEntries);
  // 65535 is the largest value the 16-bit entry count of an end record can hold.
  EXPECT_EQ(CDecompZipFile::kMaxEntries, 65535u);
}

TEST_F(ZipListerTest, OtherFilesListNothing) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "just some text, long enough to hold a header........"},
      {"signature only", "PK\x03\x04"},
      {"header cut in the name", std::string("PK\x03\x04", 4) + std::string(22, '\0') + "\x05" + std::string(3, '\0') + "ab"},
      {"empty archive", ZipBuilder().Finish()},
  };
  // "header cut in the name" declares a 5-byte name after the 26 fixed bytes but supplies only
  // "ab". Each case must list nothing while Open still returns 0.
  for (const auto& c : cases) EXPECT_TRUE(List(c.bytes).empty()) << c.what;
  CDecompZipFile zip;
  EXPECT_NE(zip.Open(u"/nonexistent/velk.zip"), 0);
  // This only pins the return value for null arguments.
  EXPECT_EQ(zip.Init(nullptr, 0, nullptr), 1);
}

TEST_F(ZipListerTest, SizesAfterTheDataComeFromTheCentralDirectory) {
  // two.txt's data, "PK\x03\x04 inside", is 11 bytes and holds a local-header signature, so any
  // scan of the data for the next header would stop inside it. The sizes in the central directory
  // let the walk step over it.
  const std::string bytes = ZipBuilder()
                                .Add("one.txt", "first entry", true, true)
                                .Add("two.txt", "PK\x03\x04 inside", true, false)
                                .Add("three.txt", "plain")
                                .Finish();
  const std::vector<Listed> expected = {{"one.txt", 11, 11}, {"two.txt", 11, 11}, {"three.txt", 5, 5}};
  EXPECT_EQ(List(bytes), expected);
  // Without a central directory the walk cannot step over such an entry.
  const std::vector<Listed> cut = List(ZipBuilder().Add("lead", "x").Add("one.txt", "data", true).Finish(false));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, "lead");
}

TEST_F(ZipListerTest, PythonZipfileWrittenToAPipe) {
  // The test is skipped rather than failed where python3 or its zipfile module is missing.
  if (std::system("python3 -c 'import zipfile' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string path = folder_ / "piped.zip";
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('mimetype', 'application/test')\n"
      "z.writestr('word/document.xml', '<w:document/>' * 100)\n"
      "z.writestr('docProps/app.xml', 'x')\n"
      "z.close()\n";
  WriteFileBytes(folder_ / "make.py", script);
  // Piping through cat hands zipfile a stream it cannot seek back in. The paths are wrapped in
  // single quotes for the shell.
  ASSERT_EQ(std::system(("python3 '" + (folder_ / "make.py") + "' | cat > '" + path + "'").c_str()), 0);
  CDecompZipFile zip;
  ASSERT_EQ(zip.Open(std::u16string(path.begin(), path.end())), 0);
  std::vector<std::string> names;
  // Only the names are compared, because the deflated sizes come from Python's compressor and the
  // test does not fix them.
  for (const Listed& l : List(zip)) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "word/document.xml", "docProps/app.xml"}));
}

}  // namespace
