// The multipart parser: bodies cut at every offset give the same parts, file
// parts land in temporary files without the CR LF before the delimiter, split
// uploads append over several requests, and image sizes are read.
#include "upload/upload_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/upload/upload_test_support.h"

namespace {

using upload_test::MultipartBody;
using upload_test::Narrow;
using upload_test::ReadFileBytes;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using UploadUtil::CUploadParser;
using UploadUtil::CUploadPart;

// What a parse left, comparable between runs.
struct PartView {
  std::string name;
  bool isFile = false;
  std::string clientPath;
  std::string clientFileName;
  std::string contentType;
  // Filled from the part's value for text parts and from the temporary file for file parts, so
  // both kinds compare by their bytes.
  std::string content;  // the value, or the temporary file's bytes
  // Derived from a non-empty tempPath; a file part sent with filename="" has none.
  bool hasTempFile = false;
  // The size the parser reports, checked apart from content so a wrong count shows even when the
  // bytes match.
  long long fileSize = 0;
  // As the ImageSizes cases expect: 1 BMP, 2 GIF, 3 JPEG, 4 PNG, 0 for other content types; width
  // and height stay 0 when the header cannot be read.
  int imageType = 0, imageWidth = 0, imageHeight = 0;
  bool completed = false;
  // The defaulted comparison covers every field, so one differing byte in any temporary file makes
  // two runs unequal.
  bool operator==(const PartView&) const = default;
};

struct ParseView {
  std::vector<PartView> parts;
  bool done = false;
  // The parser's error() code; 0 after a parse that succeeded.
  DWORD error = 0;
  bool operator==(const ParseView&) const = default;
};

// Reads each temporary file's bytes at call time, so it must run before DeleteTempFiles;
// ParseInPieces keeps that order.
ParseView View(const CUploadParser& parser) {
  ParseView v;
  v.done = parser.done();
  v.error = parser.error();
  for (const auto& p : parser.parts()) {
    PartView pv;
    pv.name = Narrow(p->name);
    pv.isFile = p->isFile;
    pv.clientPath = p->clientPath;
    pv.clientFileName = p->clientFileName;
    pv.contentType = Narrow(p->contentType);
    pv.hasTempFile = !p->tempPath.empty();
    // A file part without a temporary file falls back to its value, which is empty for
    // filename="".
    pv.content = pv.hasTempFile ? ReadFileBytes(Narrow(p->tempPath)) : p->value;
    pv.fileSize = p->fileSize;
    pv.imageType = p->imageType;
    pv.imageWidth = p->imageWidth;
    pv.imageHeight = p->imageHeight;
    pv.completed = p->completed;
    v.parts.push_back(pv);
  }
  return v;
}

const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Parses body fed in the given pieces, then the final call; returns the view
// and deletes the temporary files.
ParseView ParseInPieces(const TempFolder& folder, const std::string& body, const std::vector<std::size_t>& cuts) {
  // Each cut is an absolute offset and the list must be ascending and at most body.size(); a
  // 20-byte body with cuts {3, 10} is fed as 3, 7 and then 10 bytes.
  CUploadParser parser(folder.wpath());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    parser.Feed(Bytes(body) + at, cut - at, false);
    at = cut;
  }
  parser.Feed(Bytes(body) + at, body.size() - at, false);
  // The call with null, zero and true ends the body; parts are only checked after it.
  parser.Feed(nullptr, 0, true);
  ParseView v = View(parser);
  // Removing the files lets one folder serve many parses in a loop and leaves Files() empty for
  // the final checks.
  parser.DeleteTempFiles();
  return v;
}

// Width and height go out as big-endian 32-bit values through shifts 24, 16, 8 and 0, so 640
// becomes 00 00 02 80.
std::string Png(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t x : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((x >> shift) & 0xFF));
  s += std::string("\x08\x06\0\0\0", 5) + "CRC!";
  return s;
}

// Height is written before width, each as two big-endian bytes, behind a fixed first segment; 1024
// becomes 04 00, so the reader must get past that segment to find the size.
std::string JpegApp0ThenSof2(unsigned w, unsigned h) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += std::string("\xFF\xC2\x00\x11\x08", 5);
  s.push_back(static_cast<char>(h >> 8));
  s.push_back(static_cast<char>(h & 0xFF));
  s.push_back(static_cast<char>(w >> 8));
  s.push_back(static_cast<char>(w & 0xFF));
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += "\xFF\xD9";
  return s;
}

// Width then height, each little-endian 16 bits after the six-character text; 300 becomes 2C 01.
std::string Gif(unsigned w, unsigned h) {
  std::string s = "GIF89a";
  s.push_back(static_cast<char>(w & 0xFF));
  s.push_back(static_cast<char>(w >> 8));
  s.push_back(static_cast<char>(h & 0xFF));
  s.push_back(static_cast<char>(h >> 8));
  s += std::string("\x80\x00\x00", 3);
  return s;
}

// Fifty-four zero bytes with 'B' 'M' first; put stores little-endian 32-bit values at offsets 14,
// 18 and 22.
std::string Bmp(int w, int h) {
  std::string s(54, '\0');
  s[0] = 'B';
  s[1] = 'M';
  auto put = [&](std::size_t at, int v) {
    // The unsigned cast stores a negative value as its two's complement, so -20 becomes EC FF FF
    // FF, and ImageSizes expects the parser to read it back as -20.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((static_cast<unsigned>(v) >> (8 * i)) & 0xFF);
  };
  put(14, 40);
  put(18, w);
  put(22, h);
  return s;
}

// Five parts in a fixed order: a text value, a file with a backslash path, an empty filename, a
// value holding CR LF, and a PNG with an upper-case content type.
std::string SmallBody() {
  return MultipartBody("abc")
      .Text("title", "hello")
      .File("f", "C:\\dir\\a.bin", "application/octet-stream", "0123456789")
      .File("empty", "", "application/octet-stream", "")
      .Text("note", "line1\r\nline2")
      .File("pic", "/x/y/b.png", "image/PNG", Png(640, 480))
      .Finish();
}

TEST(UploadParser, SmallBodyParts) {
  TempFolder folder;
  // With no cuts the whole body goes in one Feed before the final call.
  const ParseView v = ParseInPieces(folder, SmallBody(), {});
  EXPECT_TRUE(v.done);
  EXPECT_EQ(v.error, 0u);
  ASSERT_EQ(v.parts.size(), 5u);
  EXPECT_EQ(v.parts[0].name, "title");
  EXPECT_FALSE(v.parts[0].isFile);
  EXPECT_EQ(v.parts[0].content, "hello");
  EXPECT_TRUE(v.parts[1].isFile);
  EXPECT_EQ(v.parts[1].clientPath, "C:\\dir\\a.bin");
  // The client file name is what follows the last backslash here and the last slash in part 4, so
  // both separators count.
  EXPECT_EQ(v.parts[1].clientFileName, "a.bin");
  EXPECT_EQ(v.parts[1].content, "0123456789");
  EXPECT_EQ(v.parts[1].fileSize, 10);
  EXPECT_TRUE(v.parts[2].isFile);  // filename="": a file part without a file
  EXPECT_FALSE(v.parts[2].hasTempFile);
  EXPECT_EQ(v.parts[2].fileSize, 0);
  EXPECT_EQ(v.parts[2].imageType, 0);
  // A CR LF inside a value is kept; only the CR LF right before the delimiter is dropped.
  EXPECT_EQ(v.parts[3].content, "line1\r\nline2");
  EXPECT_EQ(v.parts[4].clientFileName, "b.png");
  // The declared "image/PNG" comes back lower-cased.
  EXPECT_EQ(v.parts[4].contentType, "image/png");
  EXPECT_EQ(v.parts[4].imageType, 4);
  EXPECT_EQ(v.parts[4].imageWidth, 640);
  EXPECT_EQ(v.parts[4].imageHeight, 480);
  for (const PartView& p : v.parts) EXPECT_TRUE(p.completed) << p.name;
  // ParseInPieces deleted every temporary file, so nothing may remain.
  EXPECT_TRUE(folder.Files().empty());
}

// The network may cut the body anywhere: every single cut, and feeding one
// byte at a time, give the same parts as the whole body.
TEST(UploadParser, BodyCutAtEveryOffset) {
  TempFolder folder;
  const std::string body = SmallBody();
  // The one-piece parse is the reference every cut parse must equal.
  const ParseView whole = ParseInPieces(folder, body, {});
  // The bounds are inclusive: cut 0 makes an empty first Feed and cut body.size() an empty second
  // one.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    ASSERT_EQ(ParseInPieces(folder, body, {cut}), whole) << "cut at " << cut;
  // Pairs are sampled with strides 7 and 13 instead of all pairs; b starts at a, so an empty
  // middle piece is fed too.
  for (std::size_t a = 1; a < body.size(); a += 7)
    for (std::size_t b = a; b < body.size(); b += 13)
      ASSERT_EQ(ParseInPieces(folder, body, {a, b}), whole) << "cuts at " << a << ", " << b;
  std::vector<std::size_t> everyByte;
  // body.size() - 1 cuts, so each Feed passes a single byte.
  for (std::size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(ParseInPieces(folder, body, everyByte), whole);
  EXPECT_TRUE(folder.Files().empty());
}

// One case ends its lines with CR LF, the other with bare LF; both must give the same part.
TEST(UploadParser, BoundaryLineEndings) {
  const struct {
    std::string body;
    std::string boundary;
  } cases[] = {
      {"--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--abc--\r\n", "--abc"},
      {"--abc\nContent-Disposition: form-data; name=\"a\"\n\nhello\n--abc--\n", "--abc"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    CUploadParser parser(folder.wpath());
    // Feed returns false on failure, with the code left in error().
    ASSERT_TRUE(parser.Feed(Bytes(c.body), c.body.size(), false));
    ASSERT_TRUE(parser.Feed(nullptr, 0, true));
    // The boundary is read from the body's first line and kept with its leading dashes.
    EXPECT_EQ(parser.boundary(), c.boundary);
    ASSERT_EQ(parser.parts().size(), 1u);
    EXPECT_EQ(parser.parts()[0]->value, "hello");
    EXPECT_TRUE(parser.done());
  }
}

// A delimiter starts a line: the boundary inside a line of a part (after
// other bytes, after a lone CR, after a partial boundary) is content, in a
// file part and in a text part, wherever the network cuts the body.
TEST(UploadParser, BoundaryInsideALineIsContent) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"after dashes", "AB---abcCD"},
      {"after a partial boundary", "AB--ab--abcCD"},
      {"after a lone CR", "AB\r--abcCD"},
      {"at the end of the content", "tail--abc"},
      {"closing form at the end", "tail--abc--"},
      {"many in one line", "x--abc--abc---abc--abc--\r\n y--abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    // The same content goes into a file part and a text part, and the "after" part shows parsing
    // resumes correctly behind them.
    const std::string body = MultipartBody("abc")
                                 .File("f", "a.txt", "text/plain", c.content)
                                 .Text("t", c.content)
                                 .Text("after", "1")
                                 .Finish();
    const ParseView whole = ParseInPieces(folder, body, {});
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.error, 0u);
    ASSERT_EQ(whole.parts.size(), 3u);
    EXPECT_EQ(whole.parts[0].content, c.content);
    EXPECT_EQ(whole.parts[0].fileSize, static_cast<long long>(c.content.size()));
    EXPECT_EQ(whole.parts[1].content, c.content);
    EXPECT_EQ(whole.parts[2].name, "after");
    EXPECT_EQ(whole.parts[2].content, "1");
    // Every cut from 1 up, so a piece edge falls inside each planted boundary.
    for (std::size_t cut = 1; cut < body.size(); ++cut)
      ASSERT_EQ(ParseInPieces(folder, body, {cut}), whole) << "cut at " << cut;
  }
  // In a file body of network pieces (the direct path), too.
  TempFolder folder;
  // Three hundred thousand 'x' bytes with "Q--abcR" every 997 bytes from offset 100, so the
  // boundary text never starts a line.
  std::string data(300000, 'x');
  for (std::size_t at = 100; at + 10 < data.size(); at += 997) data.replace(at, 7, "Q--abcR");
  const std::string body = MultipartBody("abc").File("f", "big.bin", "application/octet-stream", data).Finish();
  // Offsets stepping by 4099 move the first cut; after it every piece is a full kParserPieceBytes,
  // so the planted boundaries land at varying places inside the pieces.
  for (std::size_t offset = 1; offset < UploadUtil::kParserPieceBytes; offset += 4099) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = offset; at < body.size(); at += UploadUtil::kParserPieceBytes) cuts.push_back(at);
    const ParseView v = ParseInPieces(folder, body, cuts);
    ASSERT_EQ(v.parts.size(), 1u);
    // EXPECT_TRUE on == keeps a failure from printing both 300 KB strings.
    EXPECT_TRUE(v.parts[0].content == data) << "first cut at " << offset;
    EXPECT_TRUE(v.done);
  }
}

TEST(UploadParser, BytesAfterClosingDelimiterAreIgnored) {
  TempFolder folder;
  // A finished body followed by the start of another part that must not be read.
  const std::string body = MultipartBody("abc").Text("a", "1").Finish() + "--abc\r\nContent-Disposition: x; name=b\r\n";
  CUploadParser parser(folder.wpath());
  ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), false));
  // Feeding the whole body again after the closing delimiter must also succeed and add nothing.
  ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), false));
  ASSERT_TRUE(parser.Feed(nullptr, 0, true));
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(parser.parts().size(), 1u);
}

TEST(UploadParser, UnclosedPartStaysIncomplete) {
  TempFolder folder;
  // Unfinished leaves out the closing delimiter, so the file part never ends.
  const std::string body = MultipartBody("abc").File("f", "a.txt", "text/plain", "data").Unfinished();
  CUploadParser parser(folder.wpath());
  ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), false));
  ASSERT_TRUE(parser.Feed(nullptr, 0, true));
  ASSERT_EQ(parser.parts().size(), 1u);
  EXPECT_FALSE(parser.parts()[0]->completed);
  // done() stays false and the temporary file stays until DeleteTempFiles removes it.
  EXPECT_FALSE(parser.done());
  EXPECT_EQ(folder.Files().size(), 1u);
  parser.DeleteTempFiles();
  EXPECT_TRUE(folder.Files().empty());
}

TEST(UploadParser, TemporaryFilesStayAfterTheParser) {
  TempFolder folder;
  const std::string body = MultipartBody("abc").File("f", "a.txt", "text/plain", "data").Finish();
  std::u16string tempPath;
  {
    CUploadParser parser(folder.wpath());
    ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), true));
    // The parser is destroyed at the end of this scope, and the file must outlive it.
    tempPath = parser.parts()[0]->tempPath;
  }
  // The name is what follows the folder path and its separator.
  const std::string name = Narrow(tempPath).substr(folder.path().size() + 1);
  EXPECT_EQ(name.rfind("_UPLOAD_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
  EXPECT_EQ(ReadFileBytes(Narrow(tempPath)), "data");
}

// Another local account can make the names that thread id and counter
// predict, for more counters than the parser ever tries, as files and as
// links: the names carry 32 random bits, so the upload still gets a name of
// its own and nothing planted is written or followed.
TEST(UploadParser, PredictedTemporaryNamesCannotBlockUploads) {
  // elsewhere sits outside the upload folder and holds the file the planted links point to.
  TempFolder folder, elsewhere;
  const std::string body = MultipartBody("abc").File("f", "a.txt", "text/plain", "data").Finish();
  std::string first;
  {
    CUploadParser parser(folder.wpath());
    ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), true));
    first = Narrow(parser.parts()[0]->tempPath);
    parser.DeleteTempFiles();
  }
  // "<folder>/_UPLOAD_<thread>_<n>_<8 hex digits>.TMP"
  const std::regex form(".*/_UPLOAD_([0-9]+)_([0-9]+)_([0-9a-f]{8})\\.TMP");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  // The prefix reuses the thread id from the first name, and n is that name's counter.
  const std::string prefix = folder / ("_UPLOAD_" + m[1].str() + "_");
  const int n = std::stoi(m[2].str());
  const std::string victim = elsewhere / "victim";
  WriteFileBytes(victim, "victim");
  // Every counter from n + 1 to kTempNameAttempts + 10 past n is taken, which is more names than
  // the parser tries.
  for (int k = n + 1; k <= n + UploadUtil::kTempNameAttempts + 10; ++k) {
    // The old forms of the names, and the counter with a guessed nonce.
    ASSERT_EQ(symlink(victim.c_str(), (prefix + std::to_string(k) + ".TMP").c_str()), 0);
    WriteFileBytes(prefix + std::to_string(k) + "_00000000.TMP", "planted");
  }

  std::set<std::string> names;
  // Two parsers run in a row, and each must get its own name despite the planted ones.
  for (int i = 0; i < 2; ++i) {
    CUploadParser parser(folder.wpath());
    ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), true)) << parser.error();
    const std::string path = Narrow(parser.parts()[0]->tempPath);
    ASSERT_TRUE(std::regex_match(path, m, form)) << path;
    names.insert(m[3].str());
    EXPECT_EQ(ReadFileBytes(path), "data");
    parser.DeleteTempFiles();
  }
  EXPECT_EQ(names.size(), 2u);  // the random parts differ
  // The victim's bytes are unchanged, so no planted link was written through.
  EXPECT_EQ(ReadFileBytes(victim), "victim");
  // The planted regular files keep their bytes.
  EXPECT_EQ(ReadFileBytes(prefix + std::to_string(n + 1) + "_00000000.TMP"), "planted");
  // Nothing new was created beside the victim.
  EXPECT_EQ(elsewhere.Files(), std::set<std::string>{"victim"});
}

TEST(UploadParser, ImageSizes) {
  const struct {
    const char* contentType;
    std::string bytes;
    int type, width, height;
  } cases[] = {
      {"image/bmp", Bmp(33, -20), 1, 33, -20},
      {"image/gif", Gif(300, 200), 2, 300, 200},
      {"image/jpeg", JpegApp0ThenSof2(1024, 768), 3, 1024, 768},
      {"image/pjpeg", JpegApp0ThenSof2(7, 9), 3, 7, 9},
      {"image/png", Png(640, 480), 4, 640, 480},
      {"image/x-png", Png(1, 2), 4, 1, 2},
      {"image/png", "\x89PNX\r\n\x1a\n and not a png at all", 4, 0, 0},
      {"image/jpeg", "not a jpeg", 3, 0, 0},
      {"image/gif", "GIF", 2, 0, 0},
      {"image/tiff", "II*\0", 0, 0, 0},
      {"text/plain", Png(5, 5), 0, 0, 0},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    // The part is type-checked only by its declared content type, as the text/plain case holding
    // PNG bytes shows.
    const ParseView v = ParseInPieces(folder, MultipartBody("xyz").File("f", "p", c.contentType, c.bytes).Finish(), {});
    ASSERT_EQ(v.parts.size(), 1u);
    EXPECT_EQ(v.parts[0].content, c.bytes) << c.contentType;
    EXPECT_EQ(v.parts[0].imageType, c.type) << c.contentType;
    EXPECT_EQ(v.parts[0].imageWidth, c.width) << c.contentType;
    EXPECT_EQ(v.parts[0].imageHeight, c.height) << c.contentType;
  }
}

// The extra header lines go into the file part's head: the split id and, on the last request only,
// the completed flag.
std::string SplitBody(const std::string& id, const std::string& bytes, bool completed) {
  std::string extra = "X-SplitFile: " + id + "\r\n";
  if (completed) extra += "X-SplitFile-Completed: TRUE\r\n";
  return MultipartBody("sb").File("f", "big.bin", "application/octet-stream", bytes, extra).Finish();
}

TEST(UploadParser, SplitUploadAppendsOverRequests) {
  TempFolder folder;
  std::u16string splitPath;
  const std::string pieces[] = {"first-", "second-", "third"};
  for (int i = 0; i < 3; ++i) {
    // All three requests share one id, and only the third says it is complete.
    const std::string body = SplitBody("upload42", pieces[i], i == 2);
    CUploadParser parser(folder.wpath());
    ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), false));
    ASSERT_TRUE(parser.Feed(nullptr, 0, true));
    ASSERT_EQ(parser.parts().size(), 1u);
    const CUploadPart& part = *parser.parts()[0];
    EXPECT_TRUE(part.split);
    EXPECT_EQ(part.splitCompleted, i == 2);
    EXPECT_TRUE(part.completed);
    // Kept from each request so the final path can be checked after the loop.
    splitPath = part.tempPath;
  }
  // A split file is named from its id and does not carry the random part of ordinary temporary
  // names.
  EXPECT_EQ(Narrow(splitPath), folder / "_SPLIT_UPLOAD_upload42.TMP");
  EXPECT_EQ(folder.Files(), std::set<std::string>{"_SPLIT_UPLOAD_upload42.TMP"});  // the _UPLOAD_ file went
  // The pieces are appended in request order.
  EXPECT_EQ(ReadFileBytes(Narrow(splitPath)), "first-second-third");
}

// Large file bodies are written in blocks of the file's own alignment: a
// split file that already holds an odd number of bytes gets every byte of
// the next requests, whatever the network pieces.
TEST(UploadParser, LargeSplitPiecesAppendWhole) {
  TempFolder folder;
  std::string expected;
  // The totals stay odd, so each new request starts writing at an unaligned file length.
  const std::size_t sizes[] = {100001, 3 * UploadUtil::kFileWriteBytes + 5, 1};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string data(sizes[i], '\0');
    // The pattern depends on i, so a piece written in the wrong place or twice would not match.
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 13 + i) ^ (j >> 10));
    expected += data;
    const std::string body = SplitBody("big7", data, i + 1 == std::size(sizes));
    CUploadParser parser(folder.wpath());
    // The piece size drops by 1000 per request, so the network pieces differ each time.
    const std::size_t piece = UploadUtil::kParserPieceBytes - 1000 * i;
    for (std::size_t at = 0; at < body.size(); at += piece)
      ASSERT_TRUE(parser.Feed(Bytes(body) + at, std::min(piece, body.size() - at), false));
    ASSERT_TRUE(parser.Feed(nullptr, 0, true));
    ASSERT_EQ(parser.parts().size(), 1u);
    EXPECT_TRUE(parser.parts()[0]->completed);
    // fileSize is the split file's running total, not this request's bytes: 100001 after the first
    // request.
    EXPECT_EQ(parser.parts()[0]->fileSize, static_cast<long long>(expected.size()));
  }
  EXPECT_TRUE(ReadFileBytes(folder / "_SPLIT_UPLOAD_big7.TMP") == expected);
}

TEST(UploadParser, FailedSplitRequestDeletesTheSplitFile) {
  TempFolder folder;
  const std::string first = SplitBody("u1", "abc", false);
  {
    CUploadParser parser(folder.wpath());
    // This request is not marked complete, so the split file stays after this parser is destroyed.
    ASSERT_TRUE(parser.Feed(Bytes(first), first.size(), true));
  }
  const std::string second = SplitBody("u1", "def", false);
  CUploadParser parser(folder.wpath());
  const std::string cut = second.substr(0, second.size() / 2 + 60);
  // The truncated body never reaches the closing delimiter, so the part stays incomplete.
  ASSERT_TRUE(parser.Feed(Bytes(cut), cut.size(), true));
  EXPECT_FALSE(parser.parts()[0]->completed);
  // DeleteTempFiles removes the split file from earlier requests too, leaving the folder empty.
  parser.DeleteTempFiles();
  EXPECT_TRUE(folder.Files().empty());
}

TEST(UploadParser, SplitIdsThatLeaveTheFolderAreRefused) {
  // The ids hold a parent reference, a slash, a backslash, a colon or "..", and each is refused
  // with ERROR_INVALID_NAME without creating any file.
  for (const char* id : {"../a", "..", "a/b", "a\\b", "c:x", "x..y"}) {
    TempFolder folder;
    const std::string body = SplitBody(id, "abc", false);
    CUploadParser parser(folder.wpath());
    EXPECT_FALSE(parser.Feed(Bytes(body), body.size(), true)) << id;
    EXPECT_EQ(parser.error(), ERROR_INVALID_NAME) << id;
    parser.DeleteTempFiles();
    EXPECT_TRUE(folder.Files().empty()) << id;
  }
}

// A split file is appended to over several requests, so its name is opened
// when it exists; one that another account made first is refused.
TEST(UploadParser, SplitFileOfAnotherAccountIsRefused) {
  // chown needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  TempFolder folder;
  const std::string planted = folder / "_SPLIT_UPLOAD_u9.TMP";
  WriteFileBytes(planted, "planted-");
  // The file is writable by every account, yet its owner differs from the process, so the parser
  // must refuse it with ERROR_ACCESS_DENIED and leave its bytes alone.
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  const std::string body = SplitBody("u9", "secret", true);
  CUploadParser parser(folder.wpath());
  EXPECT_FALSE(parser.Feed(Bytes(body), body.size(), true));
  EXPECT_EQ(parser.error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFileBytes(planted), "planted-");
}

TEST(UploadParser, MissingUploadFolderFails) {
  TempFolder folder;
  const std::string body = MultipartBody("abc").File("f", "a.txt", "text/plain", "data").Finish();
  // The folder does not exist, so creating the file part's temporary file fails with
  // ERROR_PATH_NOT_FOUND.
  CUploadParser parser(folder.wpath() + u"/missing");
  EXPECT_FALSE(parser.Feed(Bytes(body), body.size(), true));
  EXPECT_EQ(parser.error(), ERROR_PATH_NOT_FOUND);
}

TEST(UploadParser, HostileBodiesAreRefused) {
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"header line of 40 KB",
       "--abc\r\nContent-Disposition: form-data; name=\"" + std::string(40000, 'n') + "\"\r\n\r\nx\r\n--abc--\r\n"},
      {"boundary line of 300 bytes", "--" + std::string(300, 'b') + "\r\n"},
      {"empty boundary", "\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n"},
      {"too many parts",
       [] {
         MultipartBody b("abc");
         // The loop runs kMaxPartCount + 1 times, giving one part over the limit.
         for (std::size_t i = 0; i <= UploadUtil::kMaxPartCount; ++i) b.Text("a", "");
         return b.Finish();
       }()},
      {"text value too long",
       MultipartBody("abc").Text("a", std::string(UploadUtil::kMaxTextValueBytes + 1, 'v')).Finish()},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    CUploadParser parser(folder.wpath());
    bool ok = true;
    // Pieces of network size are fed until Feed first refuses; the final call is made only if
    // every piece was accepted.
    for (std::size_t at = 0; at < c.body.size() && ok; at += UploadUtil::kParserPieceBytes)
      ok = parser.Feed(Bytes(c.body) + at, std::min(UploadUtil::kParserPieceBytes, c.body.size() - at), false);
    if (ok) ok = parser.Feed(nullptr, 0, true);
    EXPECT_FALSE(ok) << c.what;
    // Each refusal must leave a nonzero code in error().
    EXPECT_NE(parser.error(), 0u) << c.what;
  }
}

// Pieces of network size take the direct path for file bodies; a delimiter
// may fall anywhere in them, also across two pieces.
TEST(UploadParser, FileBodiesInNetworkPiecesCutAnywhere) {
  TempFolder folder;
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 8));
  // A text part of 5000 dashes between the two file parts tests dashes that are not a delimiter.
  const std::string body = MultipartBody()
                               .File("a", "a.bin", "application/octet-stream", data)
                               .Text("t", std::string(5000, '-'))
                               .File("b", "b.bin", "application/octet-stream", data.substr(0, 70001))
                               .Finish();
  const ParseView whole = ParseInPieces(folder, body, {});
  ASSERT_EQ(whole.parts.size(), 3u);
  EXPECT_TRUE(whole.parts[0].content == data);
  // Offsets stepping by 1237 shift where the full-size pieces begin.
  for (std::size_t offset = 1; offset < UploadUtil::kParserPieceBytes; offset += 1237) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = offset; at < body.size(); at += UploadUtil::kParserPieceBytes) cuts.push_back(at);
    ASSERT_EQ(ParseInPieces(folder, body, cuts), whole) << "first cut at " << offset;
  }
  // Every cut near the part ends, one piece at a time up to there.
  for (std::size_t end : {std::size_t{200000 + 150}, body.size() - 70001 - 60, body.size() - 40}) {
    for (std::size_t cut = end - 300; cut < end + 40 && cut < body.size(); ++cut)
      ASSERT_EQ(ParseInPieces(folder, body, {cut - 20000, cut}), whole) << "cut at " << cut;
  }
  EXPECT_TRUE(folder.Files().empty());
}

TEST(UploadParser, LargeFilePartInPieces) {
  TempFolder folder;
  std::string data(3 * 1000 * 1000 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string body =
      MultipartBody().Text("a", "b").File("f", "big.bin", "application/octet-stream", data).Finish();
  // The cuts give pieces of 1, 99, 32668, 7232 and 1960000 bytes, and the remaining 1000017
  // content bytes and the closing delimiter come in one last Feed.
  const ParseView v = ParseInPieces(folder, body, {1, 100, 32768, 40000, 2000000});
  ASSERT_EQ(v.parts.size(), 2u);
  EXPECT_EQ(v.parts[1].fileSize, static_cast<long long>(data.size()));
  EXPECT_TRUE(v.parts[1].content == data);
}

}  // namespace

// A part's header lines belong to that part, in whatever order they come: a
// Content-Type before the Content-Disposition is the new part's, and a head
// without a Content-Disposition changes nothing of the part before it (its
// file stays its own, and nothing is left behind).
TEST(UploadParser, HeaderLinesBelongToTheirOwnPart) {
  // The first part is a file with its own Content-Type and content AAAA.
  const std::string first =
      "--hb\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\nContent-Type: application/x-first\r\n"
      "\r\nAAAA\r\n";
  struct Case {
    const char* head;
    std::size_t parts;
    // Null when the head makes no second part.
    const char* secondType;  // when there is a second part
  } cases[] = {
      {"Content-Type: text/x-second\r\nContent-Disposition: form-data; name=\"g\"; filename=\"b.txt\"\r\n", 2,
       "text/x-second"},
      {"X-SplitFile: s1\r\nX-SplitFile-Completed: true\r\nContent-Type: text/x-second\r\n", 1, nullptr},
      {"Content-Type: text/x-second\r\n", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    TempFolder folder;
    const std::string body = first + "--hb\r\n" + c.head + "\r\nBBBB\r\n--hb--\r\n";
    CUploadParser parser(folder.wpath());
    ASSERT_TRUE(parser.Feed(Bytes(body), body.size(), true));
    const ParseView v = View(parser);
    ASSERT_EQ(v.parts.size(), c.parts);
    EXPECT_EQ(v.parts[0].contentType, "application/x-first");
    EXPECT_EQ(v.parts[0].content, "AAAA");
    // Split headers in a later head must not mark the first part as split or completed.
    EXPECT_FALSE(parser.parts()[0]->split);
    EXPECT_FALSE(parser.parts()[0]->splitCompleted);
    if (c.secondType != nullptr) {
      EXPECT_EQ(v.parts[1].contentType, c.secondType);
      EXPECT_EQ(v.parts[1].content, "BBBB");
    }
    parser.DeleteTempFiles();
    // A head without a Content-Disposition leaves no file behind.
    EXPECT_EQ(folder.Files(), std::set<std::string>{});
  }
}
