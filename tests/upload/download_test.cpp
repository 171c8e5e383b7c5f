// Download on the ASP host's in-memory page, and its header texts: ranges
// (206, suffix, past the end, 416 with bytes */size, If-Range), the
// Content-Disposition forms (no raw CR/LF, filename*), the ETag, the
// content-length rule, TransferBlob over a Field and TransferBinaryStream.
#include "upload/download.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/object.h"
#include "platform/ado/ado_interfaces.h"
#include "tests/upload/field_stub.h"
#include "tests/upload/upload_test_support.h"
#include "upload/download_headers.h"

namespace {

using upload_test::Narrow;
using upload_test::TempFolder;
using UploadUtil::ByteRange;
using UploadUtil::RangeKind;

// Each byte becomes one char16_t, so only ASCII text keeps its meaning.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 256 term shifts each 256-byte block by one, so blocks differ from one another: byte 0
  // is 0 and byte 256 is (3328 + 1) % 256 = 1. A range taken at the wrong offset therefore fails
  // the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 256) % 256);
  return bytes;
}

std::string HeaderOf(const velk::asp::NameValues& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<none>";
}

// A page with a Download object on it, and request headers set first.
class DownloadPage {
 public:
  // The method and request headers go onto the page before the object is created and OnStartPage
  // hands it the page's context.
  explicit DownloadPage(std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    page_.SetMethod("GET");
    for (const auto& [n, v] : headers) page_.AddHeader(n, v);
    EXPECT_EQ(velk::NewObject<CDownload>(&object_), S_OK);
    velk::ComPtr<::IScriptingContext> context = page_.Context();
    EXPECT_EQ(object_->OnStartPage(context.get()), S_OK);
  }
  // The object's OnEndPage runs before the page itself ends.
  ~DownloadPage() {
    object_->OnEndPage();
    page_.EndPage();
  }
  velk::DispatchDriver Driver() { return velk::DispatchDriver(static_cast<IDispatch*>(object_.get())); }
  // Sets a string property through IDispatch, widening the narrow value byte by byte.
  void Set(const char16_t* name, const std::string& value) {
    EXPECT_TRUE(Driver().Put(name, velk::Variant(std::u16string_view(Wide(value)))).ok());
  }
  std::string Header(const std::string& name) { return HeaderOf(page_.AddedHeaders(), name); }
  velk::asp::MemoryPage& page() { return page_; }

 private:
  velk::asp::MemoryPage page_;
  velk::ComPtr<velk::ComObject<CDownload>> object_;
};

// Builds a failure HRESULT in the interface facility; for example, ErrorOf(614) is 0x80040266.
HRESULT ErrorOf(int id) { return static_cast<HRESULT>(0x80040000 + id); }

// A member's failure as the member returned it (a report arrives as an exception).
HRESULT Code(const velk::DispatchResult& r) {
  // Any other failure comes straight from the dispatch call.
  return r.hr == DISP_E_EXCEPTION ? static_cast<HRESULT>(r.excepInfo.scode) : r.hr;
}

// Ranges are checked against a 1000-byte file, so the last byte is 999.
TEST(DownloadHeaders, RangesArePlacedInTheFile) {
  constexpr LONGLONG kSize = 1000;
  struct Case {
    const char16_t* header;
    RangeKind kind;
    LONGLONG start, end;
  } cases[] = {
      {u"bytes=100-", RangeKind::kSatisfiable, 100, 999},
      {u"bytes=0-0", RangeKind::kSatisfiable, 0, 0},
      {u"bytes=-100", RangeKind::kSatisfiable, 900, 999},
      {u"bytes=-5000", RangeKind::kSatisfiable, 0, 999},         // suffix longer than the file
      {u"bytes=500-99999999999", RangeKind::kSatisfiable, 500, 999},  // end past 32 bits and the file
      {u"bytes=990-2000,0-1", RangeKind::kSatisfiable, 990, 999},
      {u"bytes=1000-", RangeKind::kUnsatisfiable, 0, 0},
      {u"bytes=5000-6000", RangeKind::kUnsatisfiable, 0, 0},
      {u"bytes=-0", RangeKind::kUnsatisfiable, 0, 0},
      {u"bytes=20-10", RangeKind::kNone, 0, 0},
      {u"items=0-10", RangeKind::kNone, 0, 0},
      {u"bytes=x", RangeKind::kNone, 0, 0},
      {u"", RangeKind::kNone, 0, 0},
  };
  for (const Case& c : cases) {
    const ByteRange r = UploadUtil::ParseRange(c.header, kSize);
    EXPECT_EQ(r.kind, c.kind) << Narrow(c.header);
    // Positions are compared only when both sides are satisfiable, so a wrong kind reports one
    // failure rather than three.
    if (r.kind == RangeKind::kSatisfiable && c.kind == RangeKind::kSatisfiable) {
      EXPECT_EQ(r.start, c.start) << Narrow(c.header);
      EXPECT_EQ(r.end, c.end) << Narrow(c.header);
    }
  }
  // In an empty file, even a range from byte 0 has no byte to serve.
  EXPECT_EQ(UploadUtil::ParseRange(u"bytes=0-", 0).kind, RangeKind::kUnsatisfiable);
}

TEST(DownloadHeaders, IfRangeNeedsTheCurrentValidator) {
  const std::u16string etag = u"\"0123456789abcdef0123\"";
  const std::u16string date = u"Tue, 15 Nov 1994 08:12:31 GMT";
  // An empty If-Range allows the range; otherwise only the exact current tag or date does. The
  // weak W/ form never counts.
  EXPECT_TRUE(UploadUtil::IfRangeAllows(u"", etag, date));
  EXPECT_TRUE(UploadUtil::IfRangeAllows(etag, etag, date));
  EXPECT_TRUE(UploadUtil::IfRangeAllows(date, etag, date));
  EXPECT_FALSE(UploadUtil::IfRangeAllows(u"\"other\"", etag, date));
  EXPECT_FALSE(UploadUtil::IfRangeAllows(u"W/" + etag, etag, date));
  EXPECT_FALSE(UploadUtil::IfRangeAllows(u"Wed, 16 Nov 1994 08:12:31 GMT", etag, date));
  // A date the caller cannot know to be strong is no validator; a tag still is.
  EXPECT_FALSE(UploadUtil::IfRangeAllows(date, etag, date, false));
  EXPECT_TRUE(UploadUtil::IfRangeAllows(etag, etag, date, false));
}

TEST(DownloadHeaders, DispositionFormsNeverCarryALineBreak) {
  const std::u16string korean = u"\xD55C\xAE00.txt";
  // Both forms put the UTF-8 bytes in filename* as percent escapes. The quoted filename differs by
  // user agent: Firefox gets an RFC 2047 encoded word, curl gets the same percent escapes.
  EXPECT_EQ(Narrow(UploadUtil::BuildContentDisposition(false, korean, true, u"Mozilla/5.0 Firefox/120.0")),
            "inline; filename=\"=?UTF-8?B?7ZWc6riALnR4dA==?=\"; filename*=UTF-8''%ED%95%9C%EA%B8%80.txt");
  EXPECT_EQ(Narrow(UploadUtil::BuildContentDisposition(true, korean, true, u"curl/8")),
            "attachment; filename=\"%ED%95%9C%EA%B8%80.txt\"; filename*=UTF-8''%ED%95%9C%EA%B8%80.txt");
  const std::u16string hostile = u"a\"\r\nSet-Cookie: x=1\\.txt";
  // Whether or not the name is encoded, the quote, CR, LF and backslash appear in filename* only
  // as %22, %0D, %0A and %5C.
  for (const bool encode : {true, false}) {
    const std::u16string value = UploadUtil::BuildContentDisposition(true, hostile, encode, u"curl/8");
    EXPECT_EQ(value.find_first_of(u"\r\n"), std::u16string::npos) << Narrow(value);
    EXPECT_NE(value.find(u"filename*=UTF-8''a%22%0D%0ASet-Cookie%3A%20x%3D1%5C.txt"), std::u16string::npos)
        << Narrow(value);
  }
  // Without encoding, the quoted form escapes the quote and the backslash with a backslash and
  // turns CR and LF into one underscore each.
  EXPECT_EQ(Narrow(UploadUtil::BuildContentDisposition(true, hostile, false, u"")),
            "attachment; filename=\"a\\\"__Set-Cookie: x=1\\\\.txt\"; "
            "filename*=UTF-8''a%22%0D%0ASet-Cookie%3A%20x%3D1%5C.txt");
  // The RFC 8187 value never holds a quote mark or parentheses unencoded.
  EXPECT_NE(UploadUtil::BuildContentDisposition(true, u"it's (1).txt", true, u"").find(u"UTF-8''it%27s%20%281%29.txt"),
            std::u16string::npos);
}

TEST(DownloadHeaders, ETagAndDate) {
  const std::u16string a = UploadUtil::BuildETag(u"/srv/a.bin", UploadUtil::FileTimeFromUnixSeconds(1000));
  const std::u16string b = UploadUtil::BuildETag(u"/srv/a.bin", UploadUtil::FileTimeFromUnixSeconds(1001));
  // The tag is 22 characters, starting with a quote. It changes when the time changes and is the
  // same when the path and time repeat.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a.front(), u'"');
  EXPECT_NE(a, b);
  EXPECT_EQ(a, UploadUtil::BuildETag(u"/srv/a.bin", UploadUtil::FileTimeFromUnixSeconds(1000)));
  // To the FILETIME's 100 ns: the same second with other fractions differs.
  EXPECT_EQ(UploadUtil::FileTimeFromUnixNanoseconds(1000000000000LL), UploadUtil::FileTimeFromUnixSeconds(1000));
  // 199 ns past the second is one 100 ns unit, because the rest is dropped.
  EXPECT_EQ(UploadUtil::FileTimeFromUnixNanoseconds(1000000000199LL), UploadUtil::FileTimeFromUnixSeconds(1000) + 1);
  // -1 ns rounds down to one unit before the epoch, not toward zero.
  EXPECT_EQ(UploadUtil::FileTimeFromUnixNanoseconds(-1), UploadUtil::FileTimeFromUnixSeconds(0) - 1);
  EXPECT_NE(a, UploadUtil::BuildETag(u"/srv/a.bin", UploadUtil::FileTimeFromUnixNanoseconds(1000000000100LL)));
  // An HTTP date comes from whole Unix seconds; 951782400 shows a leap day.
  EXPECT_EQ(Narrow(UploadUtil::HttpDate(784887151)), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(Narrow(UploadUtil::HttpDate(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Narrow(UploadUtil::HttpDate(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

class DownloadFile : public ::testing::Test {
 protected:
  // Each test gets a fresh 1000-byte data.bin from Pattern.
  void SetUp() override {
    content_ = Pattern(1000);
    upload_test::WriteFileBytes(folder_ / "data.bin", content_);
  }
  TempFolder folder_;
  std::string content_;
};

TEST_F(DownloadFile, WholeFileWithDispositionAndLength) {
  DownloadPage page;
  page.Set(u"FilePath", folder_ / "data.bin");
  // With only the first argument, true, the file goes out as an attachment. No Accept-Ranges or
  // ETag header is added, while Last-Modified is.
  ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(true)}).ok());
  EXPECT_EQ(page.page().Output(), content_);
  EXPECT_EQ(page.page().Status(), "200 OK");
  EXPECT_EQ(page.page().ContentType(), "application/octet-stream");
  EXPECT_EQ(page.Header("Content-Disposition"), "attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin");
  EXPECT_EQ(page.Header("Content-Length"), "1000");
  EXPECT_EQ(page.Header("Accept-Ranges"), "<none>");
  EXPECT_EQ(page.Header("ETag"), "<none>");
  EXPECT_NE(page.Header("Last-Modified"), "<none>");
}

TEST_F(DownloadFile, RangesWhenResumable) {
  {
    DownloadPage page({{"Range", "bytes=100-"}});
    page.Set(u"FilePath", folder_ / "data.bin");
    // The second argument, true, is what makes Range honoured.
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    EXPECT_EQ(page.page().Status(), "206 Partial content");
    // Range 100- of 1000 bytes is bytes 100 to 999, which is 900 bytes.
    EXPECT_EQ(page.Header("Content-Range"), "bytes 100-999/1000");
    EXPECT_EQ(page.Header("Content-Length"), "900");
    EXPECT_EQ(page.Header("Content-Disposition"), "<none>");
    EXPECT_EQ(page.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(page.page().Output(), content_.substr(100));
  }
  {
    DownloadPage page({{"Range", "bytes=1000-"}});
    page.Set(u"FilePath", folder_ / "data.bin");
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    EXPECT_EQ(page.page().Status().substr(0, 3), "416");
    EXPECT_EQ(page.Header("Content-Range"), "bytes */1000");
    EXPECT_EQ(page.page().Output(), "");
  }
  {
    // Without Resumable the Range header is ignored.
    DownloadPage page({{"Range", "bytes=100-"}});
    page.Set(u"FilePath", folder_ / "data.bin");
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {}).ok());
    EXPECT_EQ(page.page().Status(), "200 OK");
    EXPECT_EQ(page.page().Output(), content_);
  }
}

TEST_F(DownloadFile, FilesOfSeveralPiecesArriveWhole) {
  // Whole pieces share one array, the shorter last piece gets its own.
  const std::size_t piece = CDownload::kSendPieceBytes;
  const std::string big = Pattern(2 * piece + 12345);
  upload_test::WriteFileBytes(folder_ / "big.bin", big);
  // A response that can send a file itself gets the file (or the range of
  // it) in one hand-over, none of it copied piece by piece.
  for (bool offered : {false, true}) {
    for (const auto& [range, expected] :
         {std::pair<std::string, std::string>{"", big}, {"bytes=100-", big.substr(100)},
          {"bytes=" + std::to_string(piece - 1) + "-" + std::to_string(2 * piece), big.substr(piece - 1, piece + 2)}}) {
      // Without a range the page gets an X-Whole header instead of Range, so the same loop body
      // serves all three cases.
      DownloadPage page({{range.empty() ? "X-Whole" : "Range", range.empty() ? "1" : range}});
      if (offered) page.page().OfferFileSend();
      page.Set(u"FilePath", folder_ / "big.bin");
      ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
      // EXPECT_TRUE is used here so that a failure prints the size, not megabytes of bytes.
      EXPECT_TRUE(page.page().Output() == expected) << range << ": " << page.page().Output().size() << " bytes";
      // When the page offers a file send, all the expected bytes go through it; otherwise none do.
      EXPECT_EQ(page.page().FileBytesSent(), offered ? static_cast<std::int64_t>(expected.size()) : 0) << range;
    }
  }
}

// A client that goes away in the middle of a file sent by the host: the
// transfer ends there without an error, and nothing more is written.
TEST_F(DownloadFile, ClientThatGoesAwayEndsTheHostsFileSend) {
  const std::string big = Pattern(3 * CDownload::kSendPieceBytes);
  upload_test::WriteFileBytes(folder_ / "big.bin", big);
  DownloadPage page;
  // The host takes 100000 bytes of the file and then acts as if the client were gone.
  page.page().OfferFileSend(100000);
  page.Set(u"FilePath", folder_ / "big.bin");
  velk::DispatchResult r = page.Driver().Call(u"TransferFile", {velk::Variant(true)});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(page.page().FileBytesSent(), 100000);
  EXPECT_TRUE(page.page().Output() == big.substr(0, 100000)) << page.page().Output().size();
  // Content-Length still names the whole file, because the length is set before the sending is cut
  // short.
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(big.size()));
}

TEST_F(DownloadFile, IfRangeOfAnotherVersionGetsTheWholeFile) {
  std::string etag;
  {
    DownloadPage page;
    page.Set(u"FilePath", folder_ / "data.bin");
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    // This first download only learns the file's current ETag.
    etag = page.Header("ETag");
  }
  // The current tag gets bytes 10 to 19, and a tag of another version gets the whole file.
  for (const auto& [ifRange, partial] : {std::pair<std::string, bool>{etag, true}, {"\"00000000000000000000\"", false}}) {
    DownloadPage page({{"Range", "bytes=10-19"}, {"If-Range", ifRange}});
    page.Set(u"FilePath", folder_ / "data.bin");
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    EXPECT_EQ(page.page().Output(), partial ? content_.substr(10, 10) : content_) << ifRange;
  }
}

// A file replaced within the same second (another write time only in its
// fraction of a second) gets another ETag, and a resume with the old one gets
// 200 and the whole new file, never a range of it joined to the old one.
TEST_F(DownloadFile, ReplacedWithinTheSecondIsAnotherVersion) {
  const std::string path = folder_ / "data.bin";
  // Sets both access and write time to second 1700000000 plus the given nanoseconds.
  const auto setTime = [&](long nanoseconds) {
    const timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  setTime(100000000);
  std::string oldTag, oldDate;
  {
    DownloadPage page;
    page.Set(u"FilePath", path);
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    oldTag = page.Header("ETag");
    oldDate = page.Header("Last-Modified");
  }
  // Another file of the same size renamed over it, within the same second.
  std::string fresh = content_;
  // Reversing keeps the same size, so only the content and the fraction of a second tell the
  // versions apart.
  std::reverse(fresh.begin(), fresh.end());
  upload_test::WriteFileBytes(folder_ / "new.bin", fresh);
  ASSERT_EQ(std::rename((folder_ / "new.bin").c_str(), path.c_str()), 0);
  setTime(600000000);

  DownloadPage page({{"Range", "bytes=10-19"}, {"If-Range", oldTag}});
  page.Set(u"FilePath", path);
  ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
  EXPECT_NE(page.Header("ETag"), oldTag);
  EXPECT_EQ(page.Header("Last-Modified"), oldDate);  // an HTTP date holds whole seconds only
  EXPECT_EQ(page.page().Status(), "200 OK");
  EXPECT_TRUE(page.page().Output() == fresh);
}

// A date in If-Range names a second: while the file's last write is less
// than a second old (here: written "in the future", half a minute ahead, so
// that no speed of the machine makes it old), a version written within the
// same second has the same date, and the resume gets 200 and the whole file.
// Once the write is a second old the date is strong and the range is sent.
TEST_F(DownloadFile, IfRangeDateOfAFreshWriteGetsTheWholeFile) {
  const std::string path = folder_ / "data.bin";
  const auto setTime = [&](long long seconds, long nanoseconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    long long secondsFromNow;
    bool replaced;  // another version written within the same second
    bool partial;
  };
  // The first two cases write 30 s ahead, so the date is never a second old, with and without a
  // replacement, and get 200. The case written 10 s ago gets 206.
  for (const Case& c : {Case{30, true, false}, Case{30, false, false}, Case{-10, false, true}}) {
    SCOPED_TRACE(c.secondsFromNow);
    // Rewrites the original content each round, undoing the previous round's reversal.
    upload_test::WriteFileBytes(path, content_);
    // For example, with a clock at 1700000000, the first case stamps the file at second 1700000030
    // plus 0.1 s.
    const long long second = static_cast<long long>(std::time(nullptr)) + c.secondsFromNow;
    setTime(second, 100000000);
    std::string date;
    {
      DownloadPage page;
      page.Set(u"FilePath", path);
      ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
      date = page.Header("Last-Modified");
    }
    std::string expected = content_;
    if (c.replaced) {
      std::reverse(expected.begin(), expected.end());
      upload_test::WriteFileBytes(path, expected);
      setTime(second, 600000000);
    }
    // The range is asked for with the date from the first download as its If-Range validator.
    DownloadPage page({{"Range", "bytes=10-19"}, {"If-Range", date}});
    page.Set(u"FilePath", path);
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(true)}).ok());
    EXPECT_EQ(page.Header("Last-Modified"), date);
    EXPECT_EQ(page.page().Status(), c.partial ? "206 Partial content" : "200 OK");
    EXPECT_TRUE(page.page().Output() == (c.partial ? expected.substr(10, 10) : expected));
  }
}

// A FilePath of ".../cred.key%00.pdf" (a NUL in the text) names no file:
// the key before the NUL is never sent.
TEST_F(DownloadFile, FilePathWithANulIsRefused) {
  upload_test::WriteFileBytes(folder_ / "cred.key", "secret key");
  DownloadPage page;
  // The NUL is part of the u16string's length, so it reaches the property rather than ending the
  // text.
  const std::u16string path = Wide(folder_ / "cred.key") + u'\0' + u".pdf";
  ASSERT_TRUE(page.Driver().Put(u"FilePath", velk::Variant(std::u16string_view(path))).ok());
  const velk::DispatchResult r = page.Driver().Call(u"TransferFile", {velk::Variant(true)});
  EXPECT_EQ(Code(r), static_cast<HRESULT>(DISP_E_EXCEPTION));  // 615, the file cannot be opened
  // The failure still carries a description even though the path is refused.
  EXPECT_FALSE(r.excepInfo.description.ToUtf8().empty());
  EXPECT_EQ(page.page().Output().find("secret"), std::string::npos);
}

TEST_F(DownloadFile, ImagesGetNoLengthUnlessSavedAndErrorsKeepTokensOut) {
  upload_test::WriteFileBytes(folder_ / "p.jpg", "\xFF\xD8\xFF");
  {
    DownloadPage page;
    page.Set(u"FilePath", folder_ / "p.jpg");
    // With a false first argument the JPEG goes out inline as image/jpeg and has no
    // Content-Length.
    ASSERT_TRUE(page.Driver().Call(u"TransferFile", {velk::Variant(false)}).ok());
    EXPECT_EQ(page.page().ContentType(), "image/jpeg");
    EXPECT_EQ(page.Header("Content-Length"), "<none>");
    EXPECT_EQ(page.Header("Content-Disposition").rfind("inline;", 0), 0u);
  }
  DownloadPage page;
  // TransferFile without a FilePath fails with 614, and MimeType without a name fails with 612.
  EXPECT_EQ(Code(page.Driver().Call(u"TransferFile", {})), ErrorOf(614));
  EXPECT_EQ(Code(page.Driver().Get(u"MimeType")), ErrorOf(612));
  page.Set(u"FilePath", folder_ / "missing.bin");
  velk::DispatchResult r = page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(false)});
  EXPECT_EQ(Code(r), static_cast<HRESULT>(DISP_E_EXCEPTION));
  // The description of a missing file must not repeat its name.
  EXPECT_EQ(r.excepInfo.description.ToUtf8().find("missing.bin"), std::string::npos);
  // A token that cannot be used is reported without being shown.
  const std::string token = "c2VjcmV0LXRva2VuLW9mLXRoZS11c2Vy";
  // The third argument is a token string; it must not appear in the error's description.
  r = page.Driver().Call(u"TransferFile", {velk::Variant(false), velk::Variant(false),
                                           velk::Variant(std::u16string_view(Wide(token)))});
  EXPECT_EQ(r.hr, static_cast<HRESULT>(DISP_E_EXCEPTION));
  EXPECT_FALSE(r.excepInfo.description.ToUtf8().empty());
  EXPECT_EQ(r.excepInfo.description.ToUtf8().find(token), std::string::npos);
}

TEST(Download, MimeTypeAndIsAccept) {
  DownloadPage page({{"Accept", "application/pdf, */*"}});
  // The extension's case is ignored: "report.PDF" maps to application/pdf, which the Accept list
  // names.
  page.Set(u"FileName", "report.PDF");
  velk::DispatchResult type = page.Driver().Get(u"MimeType");
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(Narrow(std::u16string_view(type.value->bstrVal)), "application/pdf");
  EXPECT_EQ(page.Driver().Get(u"IsAccept").value->boolVal, VARIANT_TRUE);
  DownloadPage other({{"Accept", "*/*"}});
  other.Set(u"FileName", "x.averyveryverylongext");
  EXPECT_EQ(Narrow(std::u16string_view(other.Driver().Get(u"MimeType").value->bstrVal)), "application/octet-stream");
  EXPECT_EQ(other.Driver().Get(u"IsAccept").value->boolVal, VARIANT_FALSE);
}

// A database field as TransferBlob reads it: its value handed out in pieces.
class CChunkField : public upload_test::FieldStub<CChunkField> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    // Only ActualSize is exposed through dispatch, as property 1.
    static const velk::DispatchTable table{velk::PropGet<&CChunkField::get_ActualSize>(u"ActualSize", 1)};
    return table;
  }
  HRESULT get_ActualSize(LONG* size) override {
    *size = static_cast<LONG>(value.size());
    return S_OK;
  }
  // Hands out at most length bytes from offset and advances offset by the number handed out, so
  // offset never passes value.size(). When nothing is left, or length is 0, the result is VT_NULL.
  HRESULT GetChunk(LONG length, VARIANT* data) override {
    VariantInit(data);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), value.size() - offset);
    if (n == 0) {
      data->vt = VT_NULL;
      return S_OK;
    }
    velk::SafeArray array = velk::SafeArray::CreateVector(VT_UI1, 0, static_cast<ULONG>(n));
    {
      velk::SafeArrayData<BYTE> bytes(array.get());
      std::copy(value.begin() + static_cast<long>(offset), value.begin() + static_cast<long>(offset + n), bytes.data());
    }
    offset += n;
    data->vt = VT_ARRAY | VT_UI1;
    // Release hands the array to the VARIANT, which the caller then owns.
    data->parray = array.Release();
    return S_OK;
  }
  std::string value;
  std::size_t offset = 0;
};

TEST(Download, BlobAndBinaryStreamSendTheirBytes) {
  // 1,200,000 bytes, enough for the blob to be read through many GetChunk calls.
  const std::string bytes = Pattern(1200000);
  velk::ComPtr<velk::ComObject<CChunkField>> field;
  ASSERT_EQ(velk::NewObject<CChunkField>(&field), S_OK);
  field->value = bytes;
  {
    DownloadPage page;
    // Without a FileName the blob fails with 613; with a name, a number instead of a field fails
    // with 609.
    EXPECT_EQ(Code(page.Driver().Call(u"TransferBlob", {velk::Variant(static_cast<IDispatch*>(field.get()))})),
              ErrorOf(613));
    page.Set(u"FileName", "blob.bin");
    EXPECT_EQ(Code(page.Driver().Call(u"TransferBlob", {velk::Variant(5)})), ErrorOf(609));
    // The second argument, true, makes it an attachment, and the length comes from ActualSize.
    ASSERT_TRUE(page.Driver().Call(u"TransferBlob", {velk::Variant(static_cast<IDispatch*>(field.get())), velk::Variant(true)}).ok());
    EXPECT_EQ(page.page().Output(), bytes);
    EXPECT_EQ(page.Header("Content-Length"), "1200000");
    EXPECT_EQ(page.Header("Content-Disposition").rfind("attachment;", 0), 0u);
  }
  {
    DownloadPage page;
    page.Set(u"FileName", "s.txt");
    velk::SafeArray array = velk::SafeArray::CreateVector(VT_UI1, 0, 5);
    {
      velk::SafeArrayData<BYTE> data(array.get());
      std::copy_n("hello", 5, data.data());
    }
    VARIANT raw;
    VariantInit(&raw);
    raw.vt = VT_ARRAY | VT_UI1;
    raw.parray = array.Release();
    // A VT_UI1 array is sent byte for byte.
    ASSERT_TRUE(page.Driver().Call(u"TransferBinaryStream", {velk::Variant::Adopt(&raw)}).ok());
    EXPECT_EQ(page.page().Output(), "hello");
    // A string is refused with E_INVALIDARG as the call's own result, not through an exception.
    EXPECT_EQ(Code(page.Driver().Call(u"TransferBinaryStream", {velk::Variant(u"text")})), E_INVALIDARG);
  }
}

}  // namespace
