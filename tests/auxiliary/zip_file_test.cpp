// ZipFile and the zip writer: the records it writes (headers, flags, methods,
// extra fields, encryption, attributes), the script errors, the folder walk,
// names that could leave an extraction folder, and the peers reading what it
// writes (python3's zipfile, unzip -t, 7zz t, each extracting the same files).
#include "auxiliary/zip/zip_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auxiliary/zip/zip_format.h"
#include "auxiliary/zip/zip_writer.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "tests/auxiliary/zip_test_support.h"

namespace {

using namespace zip_test;

velk::DispatchDriver NewZipFile() {
  velk::ComPtr<IDispatch> object;
  EXPECT_EQ(velk::ComObject<CZipFile>::Create(nullptr, IID_IDispatch, object.ReceiveVoid()), S_OK);
  return velk::DispatchDriver(object);
}

// Result codes come back as VT_I4; anything else becomes -1, and a failed call is reported in hex.
LONG Code(const velk::DispatchResult& r) {
  EXPECT_TRUE(r.ok()) << std::hex << r.hr;
  return r.value.type() == VT_I4 ? r.value->lVal : -1;
}

// The local header of the entry at offset, as the writer left it.
struct Local {
  // These fields follow the local header layout: flags at 6, method at 8, DOS time at 10, CRC at
  // 14, sizes at 18 and 22, name and extra lengths at 26 and 28.
  std::uint32_t flags, method, dosTime, crc, compressed, size, nameLength, extraLength;
  std::string name, extra;
  std::size_t dataOffset;
};
// The name starts right after the 30-byte fixed part, then the extra field, and the entry's data
// begins after both.
Local ReadLocal(const std::string& zip, std::size_t at) {
  EXPECT_EQ(U32(zip, at), 0x04034B50u);
  Local l{U16(zip, at + 6),  U16(zip, at + 8),  U16(zip, at + 10), U32(zip, at + 14),
          U32(zip, at + 18), U32(zip, at + 22), U16(zip, at + 26), U16(zip, at + 28), {}, {}, 0};
  l.name = zip.substr(at + 30, l.nameLength);
  l.extra = zip.substr(at + 30 + l.nameLength, l.extraLength);
  l.dataOffset = at + 30 + l.nameLength + l.extraLength;
  return l;
}

struct Central {
  std::uint32_t madeBy, flags, method, crc, compressed, size, extraLength, external, offset;
  std::string name;
};
std::vector<Central> ReadCentral(const std::string& zip) {
  // Assumes the end record is the last 22 bytes, which holds only when the archive has no trailing
  // comment.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(U32(zip, end), 0x06054B50u);
  std::vector<Central> out;
  // Offset 16 of the end record points to the central directory, and offset 10 gives its entry
  // count.
  std::size_t at = U32(zip, end + 16);
  for (std::uint32_t i = 0; i < U16(zip, end + 10); ++i) {
    EXPECT_EQ(U32(zip, at), 0x02014B50u);
    Central c{U16(zip, at + 4),  U16(zip, at + 8),  U16(zip, at + 10), U32(zip, at + 16), U32(zip, at + 20),
              U32(zip, at + 24), U16(zip, at + 30), U32(zip, at + 38), U32(zip, at + 42), {}};
    c.name = zip.substr(at + 46, U16(zip, at + 28));
    // Each record is 46 fixed bytes plus its name, extra field and comment, the comment length
    // being at offset 32.
    at += 46 + c.name.size() + c.extraLength + U16(zip, at + 32);
    out.push_back(c);
  }
  return out;
}

class ZipFileTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  std::string Path(const std::string& name) const { return folder_ / name; }
};

TEST_F(ZipFileTest, OneTextFileIsDeflatedWithFinalValuesAndNoDescriptor) {
  const std::string text(3000, 'a');
  WriteFileBytes(Path("notes.txt"), text);
  {
    auto zip = NewZipFile();
    const auto created = zip.Call(u"Create", {velk::Variant(Wide(Path("one.zip"))), velk::Variant(u"")});
    ASSERT_EQ(created.value.type(), VT_BOOL);
    EXPECT_EQ(created.value->boolVal, VARIANT_TRUE);
    EXPECT_EQ(Code(zip.Call(u"AddFile", {velk::Variant(Wide(Path("notes.txt")))})), 0);
    EXPECT_TRUE(zip.Call(u"Close").ok());
  }
  const std::string zip = ReadFileBytes(Path("one.zip"));
  const Local l = ReadLocal(zip, 0);
  EXPECT_EQ(l.name, "notes.txt");  // the bare file name
  // A flags value of 2 and method 8 mark a deflated entry; since the values below are final, no
  // data-descriptor bit is set.
  EXPECT_EQ(l.flags, 2u);
  EXPECT_EQ(l.method, 8u);
  EXPECT_EQ(l.size, text.size());
  EXPECT_NE(l.crc, 0u);
  // An extended timestamp of 17 bytes: the 4-byte tag and length header with a length of 13, a
  // flags byte of 7 and three 4-byte times.
  EXPECT_EQ(l.extraLength, 17u);
  EXPECT_EQ(l.extra.substr(0, 5), std::string("UT\x0D\x00\x07", 5));
  // The central directory follows the data at once: no data descriptor.
  EXPECT_EQ(U32(zip, l.dataOffset + l.compressed), 0x02014B50u);
  const auto central = ReadCentral(zip);
  ASSERT_EQ(central.size(), 1u);
  EXPECT_EQ(central[0].madeBy, 0x0B17u);
  EXPECT_EQ(central[0].flags, 2u);
  EXPECT_EQ(central[0].crc, l.crc);
  EXPECT_EQ(central[0].compressed, l.compressed);
  // The central copy of the timestamp is 9 bytes, the 4-byte header plus the flags byte and one
  // 4-byte time.
  EXPECT_EQ(central[0].extraLength, 9u);
  EXPECT_EQ(central[0].external >> 16, 0x8180u);
}

TEST_F(ZipFileTest, PackedExtensionsAreStoredOthersDeflated) {
  const struct {
    const char* name;
    std::uint32_t method;
  } cases[] = {{"PACKED.ZIP", 0}, {"a.tgz", 0}, {"b.Gz", 0}, {"c.Z", 0}, {"d.zip.txt", 8}, {"zip", 8}, {"e.lzh", 0}};
  {
    auto zip = NewZipFile();
    zip.Call(u"Create", {velk::Variant(Wide(Path("m.zip"))), velk::Variant(u"")});
    for (const auto& c : cases) {
      WriteFileBytes(Path(c.name), std::string(500, 'x'));
      EXPECT_EQ(Code(zip.Call(u"AddFile", {velk::Variant(Wide(Path(c.name)))})), 0);
    }
  }  // released without Close: still a whole archive
  const auto central = ReadCentral(ReadFileBytes(Path("m.zip")));
  ASSERT_EQ(central.size(), std::size(cases));
  for (std::size_t i = 0; i < central.size(); ++i) {
    EXPECT_EQ(central[i].name, cases[i].name);
    EXPECT_EQ(central[i].method, cases[i].method) << cases[i].name;
    // Only deflated entries carry flags 2; stored ones carry none.
    EXPECT_EQ(central[i].flags, cases[i].method == 8 ? 2u : 0u) << cases[i].name;
  }
}

TEST_F(ZipFileTest, PasswordEncryptsWithCheckByteAndDescriptor) {
  const std::string text = "secret text, secret text, secret text";
  WriteFileBytes(Path("s.txt"), text);
  // Its .zip extension makes this entry stored, so the archive tests an encrypted stored entry
  // beside a deflated one.
  WriteFileBytes(Path("s.zip"), "stored bytes");
  {
    auto zip = NewZipFile();
    zip.Call(u"Create", {velk::Variant(Wide(Path("enc.zip"))), velk::Variant(u"pass word")});
    EXPECT_EQ(Code(zip.Call(u"AddFile", {velk::Variant(Wide(Path("s.txt")))})), 0);
    EXPECT_EQ(Code(zip.Call(u"AddFile", {velk::Variant(Wide(Path("s.zip")))})), 0);
    EXPECT_EQ(Code(zip.Call(u"AddFolder", {velk::Variant(u"top\\inner")})), 0);
    zip.Call(u"Close");
  }
  const std::string zip = ReadFileBytes(Path("enc.zip"));
  const auto central = ReadCentral(zip);
  ASSERT_EQ(central.size(), 3u);

  const Local deflated = ReadLocal(zip, central[0].offset);
  // Flags 9 combine the encryption bit and the data-descriptor bit, in both the local and the
  // central record.
  EXPECT_EQ(deflated.flags, 9u);
  EXPECT_EQ(central[0].flags, 9u);
  // With a descriptor the local CRC and compressed size stay zero, and the real values follow the
  // data.
  EXPECT_EQ(deflated.crc, 0u);
  EXPECT_EQ(deflated.compressed, 0u);
  ZipCipher cipher("pass word");
  BYTE check = 0;
  // The 12-byte encryption header is decrypted in order; only the last byte is kept, and with a
  // descriptor it must equal the high byte of the DOS time rather than of the CRC.
  for (int i = 0; i < 12; ++i) check = cipher.Decrypt(static_cast<BYTE>(zip[deflated.dataOffset + i]));
  EXPECT_EQ(check, deflated.dosTime >> 8);
  // The central compressed size includes the 12-byte encryption header, so data offset plus that
  // size lands on the descriptor.
  const std::size_t descriptor = deflated.dataOffset + central[0].compressed;
  EXPECT_EQ(U32(zip, descriptor), 0x08074B50u);
  EXPECT_EQ(U32(zip, descriptor + 4), central[0].crc);
  EXPECT_EQ(U32(zip, descriptor + 8), central[0].compressed);
  // The descriptor's last field is the uncompressed size, the length of the original text.
  EXPECT_EQ(U32(zip, descriptor + 12), text.size());

  const Local stored = ReadLocal(zip, central[1].offset);
  EXPECT_EQ(stored.method, 0u);
  EXPECT_EQ(stored.flags, 9u);
  EXPECT_EQ(stored.compressed, 12u + 12u);  // size + the encryption header, known at once

  // A folder entry is not encrypted even in a password archive: no flags and a size of zero.
  const Local folder = ReadLocal(zip, central[2].offset);
  EXPECT_EQ(folder.name, "top/inner/");
  EXPECT_EQ(folder.flags, 0u);
  EXPECT_EQ(folder.size, 0u);
  EXPECT_EQ(central[2].external, 0x41C00010u);
}

TEST_F(ZipFileTest, ScriptErrorsAndResultCodes) {
  auto zip = NewZipFile();
  // Any call before Create raises a script exception whose scode and localized description the
  // test compares exactly.
  const auto early = zip.Call(u"AddFolder", {velk::Variant(u"x")});
  EXPECT_EQ(early.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(early.excepInfo.scode, static_cast<HRESULT>(0x80040000 + 1202));
  EXPECT_EQ(early.excepInfo.description.view(), u"Create 메서드를 호출해 ZIP 파일을 생성하십시오.");

  zip.Call(u"Create", {velk::Variant(Wide(Path("e.zip"))), velk::Variant(u"")});
  // A second Create on the same object raises its own error.
  EXPECT_EQ(zip.Call(u"Create", {velk::Variant(Wide(Path("f.zip"))), velk::Variant(u"")}).excepInfo.scode,
            static_cast<HRESULT>(0x80040000 + 1201));
  // Naming a folder where a file is expected raises 1203 instead of returning a code.
  EXPECT_EQ(zip.Call(u"AddFile", {velk::Variant(Wide(folder_.path() + "/"))}).excepInfo.scode,
            static_cast<HRESULT>(0x80040000 + 1203));
  // The root folder, a partial path and the temporary folder with a trailing slash are all refused
  // with 1204.
  for (const std::string& root : std::vector<std::string>{"/", "/tm", folder_.path() + "/"}) {
    EXPECT_EQ(zip.Call(u"AddFilesInFolder", {velk::Variant(Wide(root)), velk::Variant(u"*.*"), velk::Variant(true)})
                  .excepInfo.scode,
              static_cast<HRESULT>(0x80040000 + 1204))
        << root;
  }
  // A missing file is a result code, not an exception, and the archive stays usable.
  EXPECT_EQ(Code(zip.Call(u"AddFile", {velk::Variant(Wide(Path("missing.txt")))})), 0x200);
  EXPECT_EQ(Code(zip.Call(u"AddFolder", {velk::Variant(u"")})), 0x10000);
  EXPECT_EQ(Code(zip.Call(u"AddFolder", {velk::Variant(u"..\\..")})), 0x10000);  // nothing usable left
  WriteFileBytes(Path("some.txt"), "some");
  // A stored name of 300 characters is refused with 0x10000.
  EXPECT_EQ(Code(zip.Call(u"AddFileEx", {velk::Variant(Wide(Path("some.txt"))), velk::Variant(std::u16string(300, u'n'))})),
            0x10000);

  // An empty byte array is refused as a result code, while a string in its place is a type error
  // reported as E_INVALIDARG.
  velk::Variant empty = velk::MakeByteArray({});
  EXPECT_EQ(Code(zip.Call(u"AddBlob", {empty, velk::Variant(u"empty.bin")})), 0x10000);
  EXPECT_EQ(zip.Call(u"AddBlob", {velk::Variant(u"text"), velk::Variant(u"t.bin")}).hr, E_INVALIDARG);
  const BYTE bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(Code(zip.Call(u"AddBlob", {velk::MakeByteArray(bytes), velk::Variant(u"blob.bin")})), 0);
  zip.Call(u"Close");
  // After the failures the archive holds the one good entry and nothing else.
  const std::string bytesOnDisk = ReadFileBytes(Path("e.zip"));
  const auto central = ReadCentral(bytesOnDisk);
  ASSERT_EQ(central.size(), 1u);
  EXPECT_EQ(central[0].name, "blob.bin");
  // The entry starts at offset 0, so none of the failed calls wrote any bytes before it.
  EXPECT_EQ(central[0].offset, 0u);
  EXPECT_EQ(central[0].external, 0x80000000u);
}

TEST_F(ZipFileTest, NamesNeverLeaveTheExtractionFolder) {
  const struct {
    const char16_t* given;
    const char* stored;
  } cases[] = {{u"C:\\dir\\a.txt", "dir/a.txt"}, {u"\\\\lead\\b.txt", "lead/b.txt"}, {u"/abs/c.txt", "abs/c.txt"},
               {u"..\\..\\d.txt", "d.txt"},     {u"x/../../e.txt", "x/e.txt"},      {u"./f.txt", "f.txt"},
               {u"g\\h.txt", "g/h.txt"}};
  for (const auto& c : cases) EXPECT_EQ(ZipWriter::StoredName(c.given, false), c.stored);
  // A folder name gets a trailing slash.
  EXPECT_EQ(ZipWriter::StoredName(u"a\\b", true), "a/b/");
  // A name of nothing but .. leaves an empty name, which callers refuse with 0x10000.
  EXPECT_EQ(ZipWriter::StoredName(u"..", false), "");
}

TEST_F(ZipFileTest, FolderWalkAddsMatchingFilesAfterSubfolders) {
  const std::string root = Path("tree");
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(root + "/nothing");
  WriteFileBytes(root + "/top.txt", "top");
  WriteFileBytes(root + "/top.bin", "bin");
  WriteFileBytes(root + "/sub/in.txt", "in");
  WriteFileBytes(root + "/sub/deeper/deep.txt", "deep");
  WriteFileBytes(root + "/nothing/skip.bin", "skip");
  {
    auto zip = NewZipFile();
    zip.Call(u"Create", {velk::Variant(Wide(Path("walk.zip"))), velk::Variant(u"")});
    EXPECT_EQ(Code(zip.Call(u"AddFilesInFolder",
                            {velk::Variant(Wide(root)), velk::Variant(u"*.txt"), velk::Variant(true)})),
              0);
  }
  std::vector<std::string> names;
  for (const auto& c : ReadCentral(ReadFileBytes(Path("walk.zip")))) names.push_back(c.name);
  // Within each folder the subfolders are walked first; a folder's own entry is written after its
  // subfolders and just before its matching files, and nothing/ gets no entry because none of its
  // files match *.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/deeper/", "sub/deeper/deep.txt", "sub/", "sub/in.txt", "top.txt"}));
  {
    auto zip = NewZipFile();
    zip.Call(u"Create", {velk::Variant(Wide(Path("flat.zip"))), velk::Variant(u"")});
    // Only exactly VARIANT_TRUE descends.
    EXPECT_EQ(Code(zip.Call(u"AddFilesInFolder",
                            {velk::Variant(Wide(root)), velk::Variant(u"*.*"), velk::Variant(LONG{1})})),
              0);
  }
  names.clear();
  for (const auto& c : ReadCentral(ReadFileBytes(Path("flat.zip")))) names.push_back(c.name);
  // Without descending, only the files at the root appear.
  EXPECT_EQ(names, (std::vector<std::string>{"top.bin", "top.txt"}));
}

// A link planted in the walked folder (to a file outside it, a key) is never
// followed: links to files are skipped as links to folders are, in the root
// and in subfolders; AddFile of a link named on purpose still reads it.
TEST_F(ZipFileTest, FolderWalkNeverFollowsLinks) {
  const std::string root = Path("tree");
  const std::string outside = Path("outside");
  fs::create_directories(root + "/sub");
  fs::create_directories(outside);
  WriteFileBytes(outside + "/credential.key", "secret key");
  WriteFileBytes(root + "/a.txt", "a");
  WriteFileBytes(root + "/sub/b.txt", "b");
  // Two file links to the same key, at the root and in sub, and a folder link to the outside
  // folder.
  fs::create_symlink(outside + "/credential.key", root + "/key.txt");
  fs::create_symlink(outside + "/credential.key", root + "/sub/key.txt");
  fs::create_symlink(outside, root + "/linked");
  {
    auto zip = NewZipFile();
    zip.Call(u"Create", {velk::Variant(Wide(Path("walk.zip"))), velk::Variant(u"")});
    EXPECT_EQ(Code(zip.Call(u"AddFilesInFolder",
                            {velk::Variant(Wide(root)), velk::Variant(u"*.*"), velk::Variant(true)})),
              0);
    // A link named on purpose is read through to its target and stored under the given name.
    EXPECT_EQ(Code(zip.Call(u"AddFileEx", {velk::Variant(Wide(root + "/key.txt")), velk::Variant(u"named.txt")})), 0);
  }
  const std::string zip = ReadFileBytes(Path("walk.zip"));
  std::vector<std::string> names;
  for (const auto& c : ReadCentral(zip)) names.push_back(c.name);
  // None of the three links appears under its own name; only named.txt carries the key's content.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "sub/b.txt", "a.txt", "named.txt"}));
}

// What the peers read back: the same entries and bytes, with and without a
// password, for text, binary, empty, stored and folder entries.
TEST_F(ZipFileTest, PeersReadWhatWeWrite) {
  const std::string src = Path("src");
  fs::create_directories(src + "/docs/empty");
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  WriteFileBytes(src + "/readme.txt", text);
  WriteFileBytes(src + "/data.bin", binary);
  WriteFileBytes(src + "/docs/inner.txt", "inner");
  WriteFileBytes(src + "/docs/nothing.txt", "");
  // The .zip extension makes this entry stored, so a stored entry is read back too.
  WriteFileBytes(src + "/docs/packed.zip", binary.substr(0, 5000));
  // Two passes, one without a password and one with; the second carries a space, so it is quoted
  // wherever it reaches a shell.
  for (const std::string password : {"", "Pa55 word"}) {
    SCOPED_TRACE(password);
    const std::string archive = Path(password.empty() ? "plain.zip" : "secret.zip");
    {
      auto zip = NewZipFile();
      zip.Call(u"Create", {velk::Variant(Wide(archive)), velk::Variant(Wide(password))});
      EXPECT_EQ(Code(zip.Call(u"AddFilesInFolder", {velk::Variant(Wide(src)), velk::Variant(u"*.*"),
                                                    velk::Variant(true)})),
                0);
      EXPECT_EQ(Code(zip.Call(u"AddFolder", {velk::Variant(u"docs\\empty")})), 0);
    }
    auto expected = Tree(src);
    // python checks every CRC, then compares each file entry with the source file of the same
    // name; the password comes as the third argument, and an empty one sets no password.
    const std::string check = Python(folder_, R"(
import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[3]: z.setpassword(sys.argv[3].encode())
assert z.testzip() is None
for i in z.infolist():
    if i.is_dir(): continue
    want = open(os.path.join(sys.argv[2], i.filename), 'rb').read()
    assert z.read(i) == want, i.filename
print("ok", len(z.infolist()))
)", Quote(archive) + " " + Quote(src) + " " + Quote(password));
    // Seven entries: the five files, the docs/ entry from the walk, and docs/empty/, which only
    // AddFolder adds because the walk writes no entry for a folder without files.
    EXPECT_EQ(check, "ok 7\n");
    const std::string pw = password.empty() ? "" : " -P " + Quote(password);
    EXPECT_EQ(Status("unzip -t" + pw + " " + Quote(archive)), 0);
    // 7zz always gets -p, with an empty quoted password for the plain archive.
    const std::string pw7 = " -p" + Quote(password);
    EXPECT_EQ(Status("7zz t" + pw7 + " " + Quote(archive)), 0);
    // The first character of the password tells the two passes' output folders apart: empty for
    // the plain pass, P for the other.
    const std::string byUnzip = Path("by-unzip" + password.substr(0, 1));
    const std::string by7z = Path("by-7z" + password.substr(0, 1));
    EXPECT_EQ(Status("unzip -q" + pw + " " + Quote(archive) + " -d " + Quote(byUnzip)), 0);
    EXPECT_EQ(Status("7zz x -y" + pw7 + " -o" + Quote(by7z) + " " + Quote(archive)), 0);
    EXPECT_EQ(Tree(byUnzip), expected);
    EXPECT_EQ(Tree(by7z), expected);
    // The extended timestamp carries the write time to the peer.
    EXPECT_EQ(WriteSeconds(byUnzip + "/readme.txt"), WriteSeconds(src + "/readme.txt"));
  }
}

}  // namespace
