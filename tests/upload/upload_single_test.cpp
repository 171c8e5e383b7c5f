// UploadSingle on the ASP host's in-memory page: single-request bodies, the
// chunked mode with both range forms, pieces out of order, missing and
// repeated, two uploads at once, unsafe ids, the service's registration
// (accepted, refused, unreachable), and Save / SaveAs naming.
#include "upload/upload_single.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/upload/fake_vu_server.h"
#include "tests/upload/upload_test_support.h"
#include "upload/chunk_ranges.h"

namespace {

using upload_test::Narrow;
using upload_test::ReadFileBytes;
using upload_test::TempFolder;
using UploadUtil::CChunkRecord;
using UploadUtil::ContentRange;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Text(const velk::Variant& v) {
  if (v.type() != VT_BSTR || v->bstrVal == nullptr) return {};
  return Narrow(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal)));
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// One request with an UploadSingle object on its page.
class SinglePage {
 public:
  explicit SinglePage(const std::string& body, std::size_t maxPiece = 0) {
    page_.SetMethod("POST");
    page_.SetBody(body, maxPiece);
  }
  SinglePage& Header(const std::string& name, const std::string& value) {
    page_.AddHeader(name, value);
    return *this;
  }
  velk::DispatchDriver Driver() { return velk::DispatchDriver(static_cast<IDispatch*>(object_.get())); }
  velk::DispatchResult Run(const char16_t* method, const std::string& folder) {
    EXPECT_EQ(velk::NewObject<CUploadSingle>(&object_), S_OK);
    velk::ComPtr<::IScriptingContext> context = page_.Context();
    EXPECT_EQ(object_->OnStartPage(context.get()), S_OK);
    return Driver().Call(method, {velk::Variant(std::u16string_view(Wide(folder)))});
  }
  bool Completed() { return Driver().Get(u"ChunkedUploadCompleted").value->boolVal == VARIANT_TRUE; }
  double FileSize() { return Driver().Get(u"FileSize").value->dblVal; }
  void EndPage() {
    EXPECT_EQ(object_->OnEndPage(), S_OK);
    page_.EndPage();
  }
  velk::asp::MemoryPage& page() { return page_; }

 private:
  velk::asp::MemoryPage page_;
  velk::ComPtr<velk::ComObject<CUploadSingle>> object_;
};

HRESULT ErrorOf(int id) { return static_cast<HRESULT>(0x80040000 + id); }

// A member's failure as the member returned it (a report arrives as an exception).
HRESULT Code(const velk::DispatchResult& r) {
  return r.hr == DISP_E_EXCEPTION ? static_cast<HRESULT>(r.excepInfo.scode) : r.hr;
}

// One chunked request: its result, and whether the upload is complete after it.
struct ChunkResult {
  HRESULT hr;
  bool completed;
  double size;
};

ChunkResult SendChunk(const TempFolder& folder, const std::string& id, const std::string& range,
                      const std::string& body, const std::string& saveAs = "") {
  SinglePage page(body, 1000);
  page.Header("file-name", "big.bin").Header("file-uid", id).Header("Content-Range", range);
  velk::DispatchResult r = page.Run(u"StartChunked", folder.path());
  ChunkResult result{Code(r), r.ok() && page.Completed(), r.ok() ? page.FileSize() : -1};
  if (!saveAs.empty() && result.completed) {
    EXPECT_TRUE(page.Driver().Call(u"SaveAs", {velk::Variant(std::u16string_view(Wide(saveAs))), velk::Variant(true)}).ok());
  }
  page.EndPage();
  return result;
}

// The service is stood in for by a fake that accepts every registration.
class ChunkedUpload : public ::testing::Test {
 protected:
  vu_test::FakeVuServer service_{0};
  vu_test::ServicePort port_{service_.Port()};
  TempFolder folder_;
};

TEST(UploadSingle, StartWritesTheBodyAndTheNameIsUrlDecoded) {
  TempFolder folder;
  // Longer than two of the object's gathered writes, and no multiple of one.
  const std::string body = Pattern(2 * CUploadSingle::kWriteBytes + 100000);
  SinglePage page(body, 32768);
  page.Header("file-name", "my%20photo.jpg");
  ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
  EXPECT_EQ(Text(page.Driver().Get(u"ClientFileName").value), "my photo.jpg");
  EXPECT_EQ(page.FileSize(), static_cast<double>(body.size()));
  velk::DispatchResult saved =
      page.Driver().Call(u"Save", {velk::Variant(std::u16string_view(Wide(folder.path() + "/"))), velk::Variant(false)});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(Text(saved.value), folder / "my photo.jpg");
  EXPECT_EQ(Text(page.Driver().Get(u"ShortSaveName").value), "my photo.jpg");
  page.EndPage();
  EXPECT_EQ(ReadFileBytes(folder / "my photo.jpg"), body);
  EXPECT_EQ(folder.Files(), std::set<std::string>{"my photo.jpg"});
}

TEST(UploadSingle, UnsavedTemporaryFileGoesAtTheEndOfThePageAndEmptyBodyIsAFile) {
  TempFolder folder;
  SinglePage page("");
  page.Header("file-name", "empty.txt");
  ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
  ASSERT_EQ(folder.Files().size(), 1u);
  EXPECT_EQ(folder.Files().begin()->rfind("_UPLOADSINGLE_", 0), 0u);
  page.EndPage();
  EXPECT_TRUE(folder.Files().empty());
}

// The "_UPLOADSINGLE_" names carry 32 random bits: names another account made
// for every counter the object would try (files and links) block nothing,
// and stay as they were.
TEST(UploadSingle, PredictedTemporaryNamesCannotBlockUploads) {
  TempFolder folder, elsewhere;
  std::string first;
  {
    SinglePage page("");
    page.Header("file-name", "a.txt");
    ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
    ASSERT_EQ(folder.Files().size(), 1u);
    first = *folder.Files().begin();
    page.EndPage();
  }
  const std::regex form("_UPLOADSINGLE_([0-9]+)_([0-9]+)_([0-9a-f]{8})\\.TMP");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  const std::string prefix = folder / ("_UPLOADSINGLE_" + m[1].str() + "_");
  const int n = std::stoi(m[2].str());
  const std::string victim = elsewhere / "victim";
  upload_test::WriteFileBytes(victim, "victim");
  for (int k = n + 1; k <= n + 1010; ++k) {
    std::filesystem::create_symlink(victim, prefix + std::to_string(k) + ".TMP");
    upload_test::WriteFileBytes(prefix + std::to_string(k) + "_00000000.TMP", "planted");
  }

  SinglePage page("data");
  page.Header("file-name", "a.txt");
  ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
  std::string made;
  for (const std::string& name : folder.Files()) {
    if (std::regex_match(name, m, form) && m[3].str() != "00000000") made = name;
  }
  ASSERT_FALSE(made.empty());
  EXPECT_NE(made, first);
  EXPECT_EQ(ReadFileBytes(folder / made), "data");
  EXPECT_EQ(ReadFileBytes(prefix + std::to_string(n + 1) + "_00000000.TMP"), "planted");
  EXPECT_EQ(ReadFileBytes(victim), "victim");
  page.EndPage();
}

// "%00" in the file-name header never reaches a name: the decoded client
// file name ends before it, so SaveAs(name + ".upload") cannot make
// "evil.asp".
TEST(UploadSingle, DecodedFileNameNeverKeepsANul) {
  const struct {
    const char* header;
    const char* name;
  } cases[] = {{"evil.asp%00", "evil.asp"}, {"evil.asp%00.jpg", "evil.asp"}, {"%00x.txt", ""}, {"a%2500.txt", "a%00.txt"}};
  for (const auto& c : cases) {
    TempFolder folder;
    SinglePage page("data");
    page.Header("file-name", c.header);
    ASSERT_TRUE(page.Run(u"Start", folder.path()).ok()) << c.header;
    const std::string name = Text(page.Driver().Get(u"ClientFileName").value);
    EXPECT_EQ(name, c.name) << c.header;
    EXPECT_EQ(name.find('\0'), std::string::npos);
    if (*c.name) {
      velk::DispatchResult saved = page.Driver().Call(
          u"SaveAs", {velk::Variant(std::u16string_view(Wide(folder / (name + ".upload")))), velk::Variant(false)});
      EXPECT_TRUE(saved.ok()) << c.header;
      EXPECT_EQ(folder.Files(), std::set<std::string>{name + ".upload"}) << c.header;
    }
    page.EndPage();
  }
}

TEST(UploadSingle, MissingFileNameHeaderIs625AndTheHeaderNameCanChange) {
  TempFolder folder;
  SinglePage page("abc");
  page.Header("X-File", "a.txt");
  EXPECT_EQ(Code(page.Run(u"Start", folder.path())), ErrorOf(625));
  ASSERT_TRUE(page.Driver().Put(u"FileNameHeader", velk::Variant(u"X_File")).ok());
  EXPECT_TRUE(page.Driver().Call(u"Start", {velk::Variant(std::u16string_view(Wide(folder.path())))}).ok());
  EXPECT_EQ(Text(page.Driver().Get(u"ClientFileName").value), "a.txt");
  page.EndPage();
}

TEST(UploadSingle, SaveKeepsOnlyTheLastSegmentAndNumbersTakenNames) {
  TempFolder folder;
  upload_test::WriteFileBytes(folder / "x.txt", "old");
  for (const char* name : {"sub%5Cx.txt", "..%2F..%2Fx.txt"}) {
    SinglePage page("new");
    page.Header("file-name", name);
    ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
    ASSERT_TRUE(page.Driver().Call(u"Save", {velk::Variant(std::u16string_view(Wide(folder.path()))), velk::Variant(false)}).ok());
    page.EndPage();
  }
  EXPECT_EQ(folder.Files(), (std::set<std::string>{"x.txt", "x[1].txt", "x[2].txt"}));
  EXPECT_EQ(ReadFileBytes(folder / "x.txt"), "old");
  SinglePage page("n");
  page.Header("file-name", "a");
  ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
  EXPECT_EQ(Code(page.Driver().Call(u"SaveAs", {velk::Variant(u"noslash"), velk::Variant(false)})), E_INVALIDARG);
  page.EndPage();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The temporary file is the account's own while it is written; saved, it has
// the mode any new file of the process gets (0666 minus the umask).
TEST(UploadSingle, TemporaryFileIsPrivateAndTheSavedFileIsNot) {
  struct UmaskScope {
    mode_t old = ::umask(022);
    ~UmaskScope() { ::umask(old); }
  } umaskScope;
  TempFolder folder;
  SinglePage page("bytes");
  page.Header("file-name", "m.txt");
  ASSERT_TRUE(page.Run(u"Start", folder.path()).ok());
  ASSERT_EQ(folder.Files().size(), 1u);
  EXPECT_EQ(ModeOf(folder / *folder.Files().begin()), 0600u);
  ASSERT_TRUE(page.Driver().Call(u"SaveAs", {velk::Variant(std::u16string_view(Wide(folder / "m.txt"))), velk::Variant(false)}).ok());
  EXPECT_EQ(ModeOf(folder / "m.txt"), 0644u);
  page.EndPage();
}

TEST(ChunkRanges, BothRangeFormsAreReadByTheBodyLength) {
  struct Case {
    const char16_t* header;
    LONGLONG body;
    bool ok;
    LONGLONG begin, end;
  } cases[] = {
      {u"bytes 0-1000/3000", 1000, true, 0, 1000},     // exclusive end
      {u"bytes 0-999/3000", 1000, true, 0, 1000},      // inclusive end
      {u"bytes 2000-3000/3000", 1000, true, 2000, 3000},
      {u"bytes 2000-2999/3000", 1000, true, 2000, 3000},
      {u"bytes 10-10/100", 0, false, 0, 0},            // empty exclusive range
      {u"bytes 10-10/100", 1, true, 10, 11},           // one byte, inclusive
      {u"bytes 0-200/100", 200, false, 0, 0},
      {u"bytes 0-99/100", 50, false, 0, 0},            // body fits neither form
      {u"bytes 0-100/100", 101, false, 0, 0},          // inclusive end past the total
      {u"bytes */100", 0, false, 0, 0},
      {u"bytes 0-10", 10, false, 0, 0},
  };
  for (const Case& c : cases) {
    ContentRange range;
    LONGLONG begin = -1, end = -1;
    const bool ok = UploadUtil::ParseContentRange(c.header, &range) &&
                    UploadUtil::ResolveContentRange(range, c.body, &begin, &end);
    EXPECT_EQ(ok, c.ok) << Narrow(c.header) << " body " << c.body;
    if (ok && c.ok) {
      EXPECT_EQ(begin, c.begin) << Narrow(c.header);
      EXPECT_EQ(end, c.end) << Narrow(c.header);
    }
  }
}

TEST(ChunkRanges, RecordCompletesOnlyWithoutHolesAndSurvivesItsText) {
  CChunkRecord record;
  EXPECT_TRUE(record.Add(2000, 3000, 3000));
  EXPECT_FALSE(record.Complete());  // the last piece first: bytes before it missing
  EXPECT_TRUE(record.Add(0, 1000, 3000));
  EXPECT_FALSE(record.Complete());
  EXPECT_FALSE(record.Add(1000, 2000, 4000));  // another total
  EXPECT_TRUE(record.Add(500, 1500, 3000));     // overlapping repeat
  EXPECT_EQ(record.ranges().size(), 2u);
  CChunkRecord copy;
  copy.FromText(record.ToText());
  EXPECT_EQ(copy.ranges(), record.ranges());
  EXPECT_TRUE(copy.Add(1500, 2000, 3000));
  EXPECT_TRUE(copy.Complete());
  for (const char* bad : {"", "total x", "total 10\n0 20\n", "total 10\n5 2\n", "garbage"}) {
    CChunkRecord r;
    r.FromText(bad);
    EXPECT_TRUE(r.empty()) << bad;
  }
}

TEST_F(ChunkedUpload, InOrderPiecesInBothFormsCompleteAndSave) {
  const std::string file = Pattern(3000);
  for (const bool inclusive : {false, true}) {
    const std::string id = inclusive ? "inc" : "exc";
    for (int i = 0; i < 3; ++i) {
      const int b = i * 1000, e = inclusive ? b + 999 : b + 1000;
      const std::string range = "bytes " + std::to_string(b) + "-" + std::to_string(e) + "/3000";
      ChunkResult r = SendChunk(folder_, id, range, file.substr(b, 1000), folder_ / (id + ".bin"));
      ASSERT_EQ(r.hr, S_OK) << range;
      EXPECT_EQ(r.completed, i == 2) << range;
      EXPECT_EQ(r.size, (i + 1) * 1000.0);
    }
    EXPECT_EQ(ReadFileBytes(folder_ / (id + ".bin")), file);
  }
  // Saved uploads leave neither chunk files nor records behind.
  EXPECT_EQ(folder_.Files(), (std::set<std::string>{"exc.bin", "inc.bin"}));
  // The chunk file and its record were each registered for 720 minutes.
  int registrations = 0;
  for (const auto& request : service_.Seen())
    if (request.command == "add-file") {
      ++registrations;
      EXPECT_NE(request.body.find("<lifetime>720</lifetime>"), std::string::npos);
    }
  EXPECT_EQ(registrations, 4);
  // Once saved, both names of each upload left the service's list again.
  std::set<std::string> discarded;
  for (const auto& request : service_.Seen())
    if (request.command == "discard-file") discarded.insert(request.body);
  EXPECT_EQ(discarded.size(), 4u);
  for (const char* id : {"exc", "inc"}) {
    const std::string chunk = folder_ / ("_UPLOADCHUNKED_" + std::string(id) + ".TMP");
    for (const std::string& name : {chunk, chunk + ".ranges"}) {
      bool found = false;
      for (const std::string& body : discarded) found = found || body.find("<file>" + name + "</file>") != std::string::npos;
      EXPECT_TRUE(found) << name;
    }
  }
}

TEST_F(ChunkedUpload, MissingPieceNeverCompletesAndRepeatsAndLatePiecesDo) {
  const std::string file = Pattern(3000);
  EXPECT_FALSE(SendChunk(folder_, "u1", "bytes 0-999/3000", file.substr(0, 1000)).completed);
  // The last piece with the middle one missing: not complete.
  EXPECT_FALSE(SendChunk(folder_, "u1", "bytes 2000-2999/3000", file.substr(2000)).completed);
  // A repeated piece changes nothing.
  EXPECT_FALSE(SendChunk(folder_, "u1", "bytes 0-999/3000", file.substr(0, 1000)).completed);
  // A second upload at the same time keeps its own file.
  EXPECT_FALSE(SendChunk(folder_, "u2", "bytes 0-1499/2000", file.substr(0, 1500)).completed);
  // The missing piece, late, completes the first upload.
  ChunkResult r = SendChunk(folder_, "u1", "bytes 1000-1999/3000", file.substr(1000, 1000), folder_ / "one.bin");
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(ReadFileBytes(folder_ / "one.bin"), file);
  EXPECT_TRUE(SendChunk(folder_, "u2", "bytes 1500-1999/2000", file.substr(1500, 500), folder_ / "two.bin").completed);
  EXPECT_EQ(ReadFileBytes(folder_ / "two.bin"), file.substr(0, 2000));
  // A piece naming another total than the upload's is refused and the upload stays.
  EXPECT_EQ(SendChunk(folder_, "u3", "bytes 0-9/20", "0123456789").hr, S_OK);
  EXPECT_EQ(SendChunk(folder_, "u3", "bytes 10-19/30", "0123456789").hr, ErrorOf(626));
  EXPECT_TRUE(SendChunk(folder_, "u3", "bytes 10-19/20", "abcdefghij").completed);
}

TEST_F(ChunkedUpload, BadIdsAndRangesAreRefused) {
  for (const char* id : {"../x", "a/b", "a\\b", "c:x", "..", ""}) {
    SinglePage page("abc");
    page.Header("file-name", "a.txt").Header("Content-Range", "bytes 0-2/3");
    if (*id) page.Header("file-uid", id);
    EXPECT_EQ(Code(page.Run(u"StartChunked", folder_.path())), ErrorOf(627)) << id;
    page.EndPage();
  }
  EXPECT_EQ(SendChunk(folder_, "r", "bytes 0-200/100", std::string(200, 'x')).hr, ErrorOf(626));
  EXPECT_EQ(SendChunk(folder_, "r", "bytes 0-99/100", std::string(50, 'x')).hr, ErrorOf(626));
  SinglePage page("abc");
  page.Header("file-name", "a.txt").Header("file-uid", "r");
  EXPECT_EQ(Code(page.Run(u"StartChunked", folder_.path())), ErrorOf(626));
  page.EndPage();
  EXPECT_TRUE(folder_.Files().empty());
}

// A chunked upload's named total is bounded (UploadChunkedMaxTotalMB, 4096
// MiB by default): 20 bytes at the end of a "1 TiB" upload are refused and
// leave no file, not a sparse file of that size.
TEST_F(ChunkedUpload, NamedTotalIsBounded) {
  const LONGLONG tib = 1LL << 40;
  const std::string last20 = "bytes " + std::to_string(tib - 20) + "-" + std::to_string(tib - 1) + "/" + std::to_string(tib);
  EXPECT_EQ(SendChunk(folder_, "huge", last20, std::string(20, 'x')).hr, ErrorOf(626));
  EXPECT_TRUE(folder_.Files().empty());
  const LONGLONG limit = 4096LL << 20;
  EXPECT_EQ(SendChunk(folder_, "edge", "bytes 0-9/" + std::to_string(limit + 1), "0123456789").hr, ErrorOf(626));
  EXPECT_EQ(SendChunk(folder_, "edge", "bytes 0-9/" + std::to_string(limit), "0123456789").hr, S_OK);

  TempFolder registry;
  const char* before = std::getenv("VELK_REGISTRY_DIR");
  const std::string saved = before ? before : "";
  setenv("VELK_REGISTRY_DIR", registry.path().c_str(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const DWORD mb = 1;
  ASSERT_EQ(RegSetValueExW(key, u"UploadChunkedMaxTotalMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mb), sizeof mb),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(SendChunk(folder_, "set", "bytes 0-9/" + std::to_string((1 << 20) + 1), "0123456789").hr, ErrorOf(626));
  EXPECT_EQ(SendChunk(folder_, "set", "bytes 0-9/" + std::to_string(1 << 20), "0123456789").hr, S_OK);
  if (before) setenv("VELK_REGISTRY_DIR", saved.c_str(), 1);
  else unsetenv("VELK_REGISTRY_DIR");
}

// The record beside a new chunk file is created new as well: a name someone
// made first (a file, or a link to elsewhere) is never written through.
TEST_F(ChunkedUpload, TakenRecordNameIsNeverWrittenThrough) {
  TempFolder elsewhere;
  const std::string victim = elsewhere / "victim";
  upload_test::WriteFileBytes(victim, "victim");
  const std::string planted = folder_ / "_UPLOADCHUNKED_p.TMP.ranges";
  upload_test::WriteFileBytes(planted, "planted");
  std::filesystem::create_symlink(victim, folder_ / "_UPLOADCHUNKED_l.TMP.ranges");
  for (const char* id : {"p", "l"}) {
    SinglePage page("0123456789");
    page.Header("file-name", "a.bin").Header("file-uid", id).Header("Content-Range", "bytes 0-9/10");
    velk::DispatchResult r = page.Run(u"StartChunked", folder_.path());
    EXPECT_EQ(r.hr, static_cast<HRESULT>(DISP_E_EXCEPTION)) << id;
    EXPECT_EQ(Narrow(r.excepInfo.description.view()).rfind("Cannot create a temporary file in the upload folder.", 0), 0u)
        << id;
    EXPECT_FALSE(r.ok() && page.Completed()) << id;
    if (std::string(id) == "p") {
      EXPECT_EQ(ReadFileBytes(planted), "planted");
    }
    page.EndPage();
  }
  EXPECT_EQ(ReadFileBytes(victim), "victim");
  // The next piece of a running upload rewrites its own record in place.
  const std::string file = Pattern(20);
  EXPECT_FALSE(SendChunk(folder_, "ok", "bytes 0-9/20", file.substr(0, 10)).completed);
  EXPECT_TRUE(SendChunk(folder_, "ok", "bytes 10-19/20", file.substr(10), folder_ / "ok.bin").completed);
  EXPECT_EQ(ReadFileBytes(folder_ / "ok.bin"), file);
}

TEST(ChunkedRegistration, RefusedRegistrationFailsAndRemovesTheChunk) {
  TempFolder folder;
  vu_test::FakeVuServer service(3);
  vu_test::ServicePort port(service.Port());
  ChunkResult r = SendChunk(folder, "z", "bytes 0-9/10", "0123456789");
  EXPECT_EQ(r.hr, static_cast<HRESULT>(DISP_E_EXCEPTION));
  EXPECT_FALSE(r.completed);
  EXPECT_TRUE(folder.Files().empty());
}

TEST(ChunkedRegistration, UnreachableServiceLeavesTheUploadWorking) {
  TempFolder folder;
  USHORT closed = 0;
  {
    vu_test::FakeVuServer gone(0);
    closed = gone.Port();
  }
  vu_test::ServicePort port(closed);
  EXPECT_TRUE(SendChunk(folder, "z", "bytes 0-9/10", "0123456789").completed);
}

}  // namespace
