// UnzipFile and the zip reader: our own archives round trip (names, folders,
// contents, write times, passwords); archives of the peers (zip, zip -e,
// python3's zipfile, 7zz with deflate and store, and ZipCrypto) extract to
// the same files; and the extraction holds against hostile archives: names
// that climb out, planted symbolic links, wrong passwords, damaged data and
// CRCs, and archives that expand too far.
#include "auxiliary/zip/unzip_file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "auxiliary/zip/unzip_reader.h"
#include "auxiliary/zip/zip_file.h"
#include "auxiliary/zip/zip_format.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/auxiliary/zip_test_support.h"

namespace {

using namespace zip_test;

template <class T>
velk::DispatchDriver Make() {
  velk::ComPtr<IDispatch> object;
  EXPECT_EQ(velk::ComObject<T>::Create(nullptr, IID_IDispatch, object.ReceiveVoid()), S_OK);
  return velk::DispatchDriver(object);
}

class UnzipFileTest : public ::testing::Test {
 protected:
  // Paths are formed inside the test's own temporary folder, so every archive and output folder of
  // a test shares one root.
  std::string Path(const std::string& name) const { return folder_ / name; }

  // Calls Unzip through IDispatch with the archive, the password and the output folder, all passed
  // as wide strings; a fresh object is made for each call, so no state carries over between
  // extractions.
  LONG Unzip(const std::string& archive, const std::string& password, const std::string& out) {
    auto unzip = Make<CUnzipFile>();
    const auto r = unzip.Call(u"Unzip", {velk::Variant(Wide(archive)), velk::Variant(Wide(password)),
                                         velk::Variant(Wide(out))});
    EXPECT_TRUE(r.ok());
    // Anything but a VT_I4 result becomes -1, so a call that returns no code fails every
    // comparison against an expected result code.
    return r.value.type() == VT_I4 ? r.value->lVal : -1;
  }
  // Unzip2 passes an empty password and an explicit overwrite value; the tests use 0 to keep
  // existing files and 1 to replace them.
  LONG Unzip2(const std::string& archive, const std::string& out, LONG overwrite) {
    auto unzip = Make<CUnzipFile>();
    const auto r = unzip.Call(u"Unzip2", {velk::Variant(Wide(archive)), velk::Variant(u""), velk::Variant(Wide(out)),
                                          velk::Variant(overwrite)});
    EXPECT_TRUE(r.ok());
    return r.value.type() == VT_I4 ? r.value->lVal : -1;
  }
  // A python3 zipfile archive of the given entries (name, content; a
  // content of None makes a folder), written with extra options.
  std::string PythonZip(const std::string& name, const std::string& entries, const std::string& options = "",
                        const std::string& args = "") {
    const std::string archive = Path(name);
    // The script is assembled around the entries: options go inside the ZipFile(...) call, the
    // entries run, the archive is closed and "made" is printed, so the expectation below proves
    // the script reached its end.
    const std::string out = Python(folder_, "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w'" + options +
                                                ")\n" + entries + "\nz.close()\nprint('made')\n",
                                   Quote(archive) + " " + args);
    EXPECT_EQ(out, "made\n");
    return archive;
  }

  TempFolder folder_;
  // Declared after folder_, so folder_ is built first and its path is available here; members are
  // destroyed in reverse order, so this goes first.
  PrivateRegistry registry_{folder_ / "registry"};
};

TEST_F(UnzipFileTest, OurArchivesRoundTripWithFoldersTimesAndPassword) {
  const std::string src = Path("src");
  fs::create_directories(src + "/a/b");
  WriteFileBytes(src + "/top.txt", std::string(10000, 't'));
  WriteFileBytes(src + "/a/b/deep.bin", std::string("\0\1\2\3", 4));
  WriteFileBytes(src + "/a/empty.txt", "");
  // Moving the write time back 50 hours keeps an extracted time that was merely set to now from
  // matching by accident.
  fs::last_write_time(src + "/top.txt", fs::last_write_time(src + "/top.txt") - std::chrono::hours(50));
  // Two passes, one without a password and one with, giving ours.zip and oursgeheim.zip.
  for (const std::string password : {"", "geheim"}) {
    SCOPED_TRACE(password);
    const std::string archive = Path("ours" + password + ".zip");
    {
      auto zip = Make<CZipFile>();
      zip.Call(u"Create", {velk::Variant(Wide(archive)), velk::Variant(Wide(password))});
      zip.Call(u"AddFilesInFolder", {velk::Variant(Wide(src)), velk::Variant(u"*.*"), velk::Variant(true)});
      zip.Call(u"AddFolder", {velk::Variant(u"only\\folder")});
    }
    const std::string out = Path("out" + password);
    EXPECT_EQ(Unzip(archive, password, out), 0);
    auto expected = Tree(src);
    // The parent of the added folder is expected as its own entry alongside only/folder/, and both
    // come out as empty folders.
    expected["only/"] = "";
    expected["only/folder/"] = "";
    EXPECT_EQ(Tree(out), expected);
    // Exact equality: our archives must carry the write time to the second.
    EXPECT_EQ(WriteSeconds(out + "/top.txt"), WriteSeconds(src + "/top.txt"));
  }
}

TEST_F(UnzipFileTest, WrongOrMissingPasswordLeavesNoFileAndKeepsTheOldOne) {
  WriteFileBytes(Path("s.txt"), "the new content");
  {
    auto zip = Make<CZipFile>();
    zip.Call(u"Create", {velk::Variant(Wide(Path("s.zip"))), velk::Variant(u"right")});
    zip.Call(u"AddFile", {velk::Variant(Wide(Path("s.txt")))});
  }
  fs::create_directories(Path("out"));
  WriteFileBytes(Path("out/s.txt"), "old");
  // Both a wrong and an empty password must give the same code; the check of the tree below shows
  // that neither attempt left a partial or temporary file or touched the old one.
  EXPECT_EQ(Unzip(Path("s.zip"), "wrong", Path("out")), 0x1000);
  EXPECT_EQ(Unzip(Path("s.zip"), "", Path("out")), 0x1000);
  EXPECT_EQ(Tree(Path("out")), (std::map<std::string, std::string>{{"s.txt", "old"}}));
  EXPECT_EQ(Unzip(Path("s.zip"), "right", Path("out")), 0);
  EXPECT_EQ(ReadFileBytes(Path("out/s.txt")), "the new content");
}

TEST_F(UnzipFileTest, MissingFileOrNoArchiveOrBadOutputFolder) {
  WriteFileBytes(Path("not.zip"), "this is not an archive at all, just text");
  // A missing archive and a file that is not an archive report the same code.
  EXPECT_EQ(Unzip(Path("missing.zip"), "", Path("out")), 0x200);
  EXPECT_EQ(Unzip(Path("not.zip"), "", Path("out")), 0x200);
  const std::string archive = PythonZip("one.zip", "z.writestr('f.txt', 'x')");
  // An empty output folder name is refused with its own code before anything is read.
  EXPECT_EQ(Unzip(archive, "", ""), 0x10000);
  EXPECT_EQ(Unzip(archive, "", Path("no/parent")), 0x200);  // only the last level is made
  EXPECT_EQ(Unzip(archive, "", Path("made")), 0);
  EXPECT_EQ(ReadFileBytes(Path("made/f.txt")), "x");
}

TEST_F(UnzipFileTest, NamesCannotClimbOutOfTheOutputFolder) {
  // Each name is given through ZipInfo, so python stores it exactly as written, drive letters,
  // leading slashes, backslashes and .. segments included.
  const std::string archive = PythonZip("evil.zip", R"(
for n in ['C:\\drive.txt', '/abs.txt', '\\back.txt', '../up.txt', '..\\up2.txt', 'a/../../b.txt',
          'a\\..\\..\\c.txt', 'x/..', '..', 'd:/e/../../f.txt', 'ok/./g.txt']:
    z.writestr(zipfile.ZipInfo(n), 'data of ' + n)
)");
  fs::create_directories(Path("outer/out"));
  EXPECT_EQ(Unzip(archive, "", Path("outer/out")), 0);
  const auto tree = Tree(Path("outer"));
  // No path under outer may start with anything but out/, so nothing was written beside the output
  // folder.
  for (const auto& [name, content] : tree) EXPECT_EQ(name.rfind("out/", 0), 0u) << name;
  EXPECT_EQ(tree.at("out/drive.txt"), "data of C:\\drive.txt");
  EXPECT_EQ(tree.at("out/abs.txt"), "data of /abs.txt");
  EXPECT_EQ(tree.at("out/up.txt"), "data of ../up.txt");
  // a/../../b.txt lands at out/b.txt: a/.. cancels, and the remaining .. that would climb above
  // the root is dropped.
  EXPECT_EQ(tree.at("out/b.txt"), "data of a/../../b.txt");
  EXPECT_EQ(tree.at("out/c.txt"), "data of a\\..\\..\\c.txt");
  EXPECT_EQ(tree.at("out/ok/g.txt"), "data of ok/./g.txt");
  // CleanName drops the drive, drops a .. at the root and resolves a\.., so C:\..\a\..\b reduces
  // to b.
  EXPECT_EQ(ZipReader::CleanName(u"C:\\..\\a\\..\\b"), u"b");
  // Empty segments from doubled slashes and a leading .. vanish, leaving x.
  EXPECT_EQ(ZipReader::CleanName(u"//..//x"), u"x");
}

TEST_F(UnzipFileTest, PlantedLinksAreNeverFollowed) {
  fs::create_directories(Path("outside"));
  WriteFileBytes(Path("outside/victim.txt"), "untouched");
  fs::create_directories(Path("out"));
  // A folder link and a file link are planted inside the output folder, both pointing outside it.
  fs::create_directory_symlink(Path("outside"), Path("out/link"));
  fs::create_symlink(Path("outside/victim.txt"), Path("out/file.txt"));
  const std::string through = PythonZip("through.zip", "z.writestr('link/victim.txt', 'overwritten')");
  // An entry whose path runs through the folder link is refused with 0x200 instead of being
  // written into outside/.
  EXPECT_EQ(Unzip(through, "", Path("out")), 0x200);
  const std::string over = PythonZip("over.zip", "z.writestr('file.txt', 'replaced')");
  EXPECT_EQ(Unzip2(over, Path("out"), 0), 0);  // kept: something has the name
  EXPECT_TRUE(fs::is_symlink(Path("out/file.txt")));
  // With the default overwrite the link itself is replaced by a regular file; the link's target is
  // not written through.
  EXPECT_EQ(Unzip(over, "", Path("out")), 0);  // the link itself is replaced
  EXPECT_FALSE(fs::is_symlink(Path("out/file.txt")));
  EXPECT_EQ(ReadFileBytes(Path("out/file.txt")), "replaced");
  // The target behind both links keeps its single file and content.
  EXPECT_EQ(Tree(Path("outside")), (std::map<std::string, std::string>{{"victim.txt", "untouched"}}));
}

TEST_F(UnzipFileTest, OverwriteFalseKeepsExistingFiles) {
  const std::string archive = PythonZip("o.zip", "z.writestr('a.txt', 'new a')\nz.writestr('e.txt', '')");
  fs::create_directories(Path("out"));
  WriteFileBytes(Path("out/a.txt"), "old a");
  WriteFileBytes(Path("out/e.txt"), "old e");
  // Overwrite 0 keeps both files, including e.txt, whose entry is empty.
  EXPECT_EQ(Unzip2(archive, Path("out"), 0), 0);
  EXPECT_EQ(ReadFileBytes(Path("out/a.txt")), "old a");
  EXPECT_EQ(ReadFileBytes(Path("out/e.txt")), "old e");
  // Overwrite 1 replaces both; an empty entry truncates e.txt to nothing.
  EXPECT_EQ(Unzip2(archive, Path("out"), 1), 0);
  EXPECT_EQ(ReadFileBytes(Path("out/a.txt")), "new a");
  EXPECT_EQ(ReadFileBytes(Path("out/e.txt")), "");
}

// A read-only target is not replaced (creating over it would fail): 0x200,
// its content and mode kept; the entries before it stay extracted.
TEST_F(UnzipFileTest, ReadOnlyTargetIsRefusedAndKept) {
  const std::string archive = PythonZip("ro.zip", "z.writestr('a.txt', 'new a')\nz.writestr('b.txt', 'new b')");
  fs::create_directories(Path("out"));
  WriteFileBytes(Path("out/b.txt"), "old b");
  // Replacing the permissions leaves only read bits, so the owner can no longer write b.txt.
  fs::permissions(Path("out/b.txt"), fs::perms::owner_read | fs::perms::group_read);
  // a.txt is written first; b.txt then fails, so the whole call reports 0x200.
  EXPECT_EQ(Unzip(archive, "", Path("out")), 0x200);
  EXPECT_EQ(ReadFileBytes(Path("out/a.txt")), "new a");
  EXPECT_EQ(ReadFileBytes(Path("out/b.txt")), "old b");
  EXPECT_EQ(fs::status(Path("out/b.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(Tree(Path("out")).size(), 2u);  // no temporary file left
  // Made writable again, it is replaced.
  fs::permissions(Path("out/b.txt"), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(Unzip(archive, "", Path("out")), 0);
  EXPECT_EQ(ReadFileBytes(Path("out/b.txt")), "new b");
}

TEST_F(UnzipFileTest, FoldersAndUnixAttributes) {
  // create_system = 3 makes the upper 16 bits of external_attr a Unix mode, here a regular file
  // that is read-only (0o100444) or owner-writable (0o100644).
  const std::string archive = PythonZip("f.zip", R"(
z.writestr('empty/', '')
z.writestr('implied/inner.txt', 'in')
i = zipfile.ZipInfo('ro.txt'); i.create_system = 3; i.external_attr = 0o100444 << 16
z.writestr(i, 'read only')
i = zipfile.ZipInfo('rw.txt'); i.create_system = 3; i.external_attr = 0o100644 << 16
z.writestr(i, 'writable')
)");
  EXPECT_EQ(Unzip(archive, "", Path("out")), 0);
  EXPECT_TRUE(fs::is_directory(Path("out/empty")));
  EXPECT_EQ(ReadFileBytes(Path("out/implied/inner.txt")), "in");
  EXPECT_EQ(fs::status(Path("out/ro.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(fs::status(Path("out/rw.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(UnzipFileTest, DamagedDataAndCrcAreResultCodesNotFiles) {
  const std::string stored = PythonZip("crc.zip", "z.writestr('s.txt', 'A' * 100)");
  std::string bytes = ReadFileBytes(stored);
  // The python local header is 30 bytes and the name s.txt 5, with no extra field, so offset 45 is
  // the eleventh byte of the stored data; flipping one bit leaves the sizes intact and only the
  // CRC disagrees.
  bytes[30 + 5 + 10] ^= 0x20;  // a byte of the stored data
  WriteFileBytes(Path("crc-bad.zip"), bytes);
  // The CRC mismatch is a result code, and the entry's file never appears.
  EXPECT_EQ(Unzip(Path("crc-bad.zip"), "", Path("out")), 0x7000000);
  EXPECT_FALSE(fs::exists(Path("out/s.txt")));

  const std::string deflated =
      PythonZip("inf.zip", "z.writestr('d.txt', bytes(range(256)) * 40)", ", compression=zipfile.ZIP_DEFLATED");
  bytes = ReadFileBytes(deflated);
  // Data starts at 30 + 5 = 35 for d.txt, so bytes 40 to 79 overwrite part of the deflate stream
  // itself.
  for (std::size_t i = 40; i < 80; ++i) bytes[i] = static_cast<char>(0xFF);
  WriteFileBytes(Path("inf-bad.zip"), bytes);
  const LONG r = Unzip(Path("inf-bad.zip"), "", Path("out2"));
  // Depending on how the damaged stream decodes, either inflation fails or it yields bytes whose
  // CRC is wrong, so either of the two codes is accepted.
  EXPECT_TRUE(r == 0x5000000 || r == 0x7000000) << std::hex << r;
  EXPECT_FALSE(fs::exists(Path("out2/d.txt")));
  // Only the temporary files' folder is left, empty.
  EXPECT_TRUE(Tree(Path("out2")).empty());
}

TEST_F(UnzipFileTest, ArchivesThatExpandTooFarAreRefusedBeforeWriting) {
  // About 17 MiB of zeros deflates to some 17 KiB: a ratio far above 200.
  const std::string bomb = PythonZip("bomb.zip", "z.writestr('zeros.bin', bytes(17 << 20))",
                                     ", compression=zipfile.ZIP_DEFLATED");
  // The refusal comes before writing, so not even a partial zeros.bin is left.
  EXPECT_EQ(Unzip(bomb, "", Path("out")), 0x6000000);
  EXPECT_FALSE(fs::exists(Path("out/zeros.bin")));
  // A total limit of 1 MiB refuses 2 MiB of incompressible bytes.
  const std::string big = PythonZip("big.zip", "import os\nz.writestr('r.bin', os.urandom(2 << 20))");
  HKEY key = nullptr;
  // The limits are read from this key, so the test creates it with full access before writing
  // values.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExW(key, u"UnzipMaxTotalMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  EXPECT_EQ(Unzip(big, "", Path("out3")), 0x6000000);
  EXPECT_FALSE(fs::exists(Path("out3/r.bin")));
  const DWORD larger = 4;
  // The total is raised to 4 MiB, and the ratio limit to 2000 so that it alone no longer stops the
  // archives below.
  RegSetValueExW(key, u"UnzipMaxTotalMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&larger), sizeof larger);
  const DWORD ratio = 2000;
  RegSetValueExW(key, u"UnzipMaxRatio", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ratio), sizeof ratio);
  RegCloseKey(key);
  EXPECT_EQ(Unzip(big, "", Path("out3")), 0);
  EXPECT_EQ(Unzip(bomb, "", Path("out4")), 0x6000000);  // 17 MiB is above the 4 MiB total
}

// Too many entries are refused before any is written: 65,536 empty files by
// default (65,535 is the most an archive without Zip64 holds), and whatever
// UnzipMaxEntries says.
TEST_F(UnzipFileTest, ArchivesWithTooManyEntriesAreRefusedBeforeWriting) {
  // Each empty entry is written by a python loop; the archive is refused before the first file is
  // made.
  const std::string many = PythonZip("many.zip", "for i in range(65536): z.writestr('f%d.txt' % i, '')");
  EXPECT_EQ(Unzip(many, "", Path("out")), 0x6000000);
  EXPECT_FALSE(fs::exists(Path("out/f0.txt")));
  // The names share d/ but python writes no folder entry for it, so the archive holds exactly 70
  // entries.
  const std::string few = PythonZip("few.zip", "for i in range(70): z.writestr('d/f%d.txt' % i, 'x')");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The limit is inclusive: 69 refuses the 70 entries, and 70 lets all of them through.
  for (const auto& [limit, expected] : {std::pair<DWORD, LONG>{69, 0x6000000}, {70, 0}}) {
    RegSetValueExW(key, u"UnzipMaxEntries", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit), sizeof limit);
    const std::string out = Path("few" + std::to_string(limit));
    EXPECT_EQ(Unzip(few, "", out), expected) << limit;
    // A file exists exactly when extraction succeeded, confirming nothing was written on refusal.
    EXPECT_EQ(fs::exists(out + "/d/f0.txt"), expected == 0) << limit;
  }
  RegCloseKey(key);
}

// Archives of the peers extract to the same files.
// The reader follows the central directory and the entries' data with two
// read-ahead windows of 256 KiB: a central directory of several windows
// (4,000 entries) and entries of one to three windows (stored, so that
// their bytes cross windows as they stand) must read as they were written.
TEST_F(UnzipFileTest, ManyEntriesAndEntriesLargerThanTheReadAheadExtractIntact) {
  const std::string src = Path("many");
  std::uint32_t seed = 7;
  // Linear congruential steps taking the top byte of each state; the fixed seed makes the same
  // bytes on every run.
  auto noise = [&seed](std::size_t bytes) {
    std::string s(bytes, '\0');
    for (char& c : s) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    return s;
  };
  for (int i = 0; i < 4000; ++i) {
    // Entries spread over seven folders, each created on its first use when i is below 7.
    const std::string folder = src + "/f" + std::to_string(i % 7);
    if (i < 7) fs::create_directories(folder);
    // When i % 500 == 250 (i = 250, 750, ... 3750) the size is 300000, 490000 or 680000 as i / 500
    // % 3 cycles, that is one to nearly three 256 KiB windows; every other entry is small, 0 to 96
    // bytes.
    const std::size_t bytes = i % 500 == 250 ? 300000 + 190000 * static_cast<std::size_t>(i / 500 % 3) : i % 97;
    WriteFileBytes(folder + "/entry" + std::to_string(i) + ".bin", noise(bytes));
  }
  const auto expected = Tree(src);
  // -0 stores the entries as they stand and -6 deflates them, and each must extract to the same
  // tree.
  for (const char* level : {"-0", "-6"}) {
    SCOPED_TRACE(level);
    const std::string archive = Path(std::string("many") + level + ".zip");
    // zip runs inside src with . as input, so the stored names are relative to src.
    ASSERT_EQ(Status("cd " + Quote(src) + " && zip -q -r " + level + " " + Quote(archive) + " ."), 0);
    const std::string out = Path(std::string("out-many") + level);
    EXPECT_EQ(Unzip(archive, "", out), 0);
    EXPECT_EQ(Tree(out), expected);
  }
}

TEST_F(UnzipFileTest, PeersArchivesExtractToTheSameFiles) {
  const std::string src = Path("src");
  fs::create_directories(src + "/dir/sub");
  std::string text;
  // Repeated numbered rows make text that deflates well, beside the binary pattern below.
  for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i * 31) + "\n";
  std::string binary;
  for (int i = 0; i < 50000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 13));
  WriteFileBytes(src + "/text.txt", text);
  WriteFileBytes(src + "/dir/binary.bin", binary);
  WriteFileBytes(src + "/dir/sub/empty.txt", "");
  const auto expected = Tree(src);
  // Each command ends just before the archive name; the archive and . are appended when it runs
  // inside src.
  const struct {
    const char* name;
    std::string command;
    const char* password;
  } peers[] = {
      {"zip", "cd " + Quote(src) + " && zip -q -r ", ""},
      {"zip-e", "cd " + Quote(src) + " && zip -q -r -P 'se cret' ", "se cret"},
      {"zip-store", "cd " + Quote(src) + " && zip -q -0 -r ", ""},
      {"7z-deflate", "cd " + Quote(src) + " && 7zz a -tzip -mm=Deflate -bd ", ""},
      {"7z-store", "cd " + Quote(src) + " && 7zz a -tzip -mm=Copy -bd ", ""},
      {"7z-zipcrypto", "cd " + Quote(src) + " && 7zz a -tzip -mem=ZipCrypto -p'se cret' -bd ", "se cret"},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    const std::string archive = Path(std::string(peer.name) + ".zip");
    // An archiver that fails stops the test, since comparing trees would then mean nothing.
    ASSERT_EQ(Status(peer.command + Quote(archive) + " ."), 0);
    const std::string out = Path(std::string("out-") + peer.name);
    EXPECT_EQ(Unzip(archive, peer.password, out), 0);
    EXPECT_EQ(Tree(out), expected);
    // zip writes an extended timestamp; 7zz only the DOS time, good to 2 s.
    EXPECT_LE(std::abs(WriteSeconds(out + "/text.txt") - WriteSeconds(src + "/text.txt")), 2);
  }
  for (const char* mode : {"ZIP_DEFLATED", "ZIP_STORED"}) {
    SCOPED_TRACE(mode);
    // The script walks src in sorted order and writes every folder and file under its name
    // relative to src, which the script receives as its second argument.
    const std::string archive = PythonZip(std::string("py-") + mode + ".zip", R"(
import os
root = sys.argv[2]
for d, dirs, files in sorted(os.walk(root)):
    for n in sorted(dirs + files):
        p = os.path.join(d, n)
        z.write(p, os.path.relpath(p, root))
)", std::string(", compression=zipfile.") + mode, Quote(src));
    const std::string out = Path(std::string("out-") + mode);
    EXPECT_EQ(Unzip(archive, "", out), 0);
    EXPECT_EQ(Tree(out), expected);
  }
}

}  // namespace
