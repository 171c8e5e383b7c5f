// The MIME message writer: the exact text of headers and bodies, the
// encoders, the structure kinds, the error list, and the texts a page gives
// that must not become header lines of their own. Python's email package
// reads the messages back in smtp_objects_test.cpp.
#include "auxiliary/mail/mime_message_writer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "library/credential/string_encryptor.h"
#include "platform/win32/codepage.h"
#include "tests/auxiliary/mail_test_support.h"

namespace {

using mail_test::TempFolder;

// Gathers everything one writer run takes. The defaults of ks_c_5601-1987 and base64 are what the
// tests below expect in their exact texts.
struct Message {
  CMimeInput input;
  std::vector<CMimeAddress> addresses;
  std::vector<CMimeHeader> headers;
  std::vector<CMimeAttachment> attachments;
  std::vector<CMimeRelated> related;
  std::vector<CMimeError> errors;
  std::u16string charset = u"ks_c_5601-1987";
  bool html = false;
  LONG encoding = CMimeMessageWriter::kBase64;

  // Builds a fresh writer for each call and applies every setting before Bind and Write. The
  // 64-byte buffer is smaller than any full message, so composing also exercises growth. The limit
  // of 1000 addresses is the one AddressHeadersFoldAndStopAfterTheLimit counts against.
  std::string Compose() {
    CMimeBufferOutput output(64);
    CMimeMessageWriter writer;
    writer.SetCharset(charset);
    writer.SetHtml(html);
    writer.SetTransferEncoding(encoding);
    writer.SetAddressLimit(1000);
    writer.Bind(addresses, input, headers, attachments, related, output, errors);
    writer.Write();
    return std::string(output.GetData(), output.GetLength());
  }
};

// Keeps the header lines with the last header's CRLF, but not the blank line that ends the block.
std::string HeaderBlock(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }
std::string Body(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

// Widens each byte to one UTF-16 unit for the decoder. A failed decode gives "", so a bad encoded
// word shows up as an empty actual value.
std::string Decode64(const std::string& text) {
  const auto bytes = credential_base64::Decode(std::u16string(text.begin(), text.end()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A 16-byte buffer, so longer cases also make the output grow.
std::string Qp(std::string_view text) {
  CMimeBufferOutput output(16);
  WriteQuotedPrintable(output, text);
  return std::string(output.GetData(), output.GetLength());
}

TEST(MimeWriter, PlainAsciiMessageWithAThreeByteBody) {
  Message m;
  m.input.Set(u"FromName", u"Sender");
  m.input.Set(u"FromAddr", u"from@velk.test");
  m.input.Set(u"Subject", u"Hello there");
  m.input.Set(u"BodyText", u"abc");
  m.addresses.push_back({u"", u"to@velk.test", kMimeAddressTo});
  const std::string text = m.Compose();
  EXPECT_TRUE(m.errors.empty());
  // The Date header is checked by its form only, since it carries the current time; the ^ anchor
  // requires it to be the first line.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} )"
                                                 R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                                 R"(\d\d:\d\d:\d\d [+-]\d{4}\r\n)")))
      << text;
  EXPECT_NE(text.find("\r\nFrom: \"Sender\" <from@velk.test>\r\nSubject: Hello there\r\nTo: <to@velk.test>\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n\tcharset=\"ks_c_5601-1987\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n\r\n"),
            std::string::npos)
      << text;
  // "YWJj" is the base64 of "abc"; the base64 line is followed by an extra empty line.
  EXPECT_EQ(Body(text), "YWJj\r\n\r\n");
}

// TZ is saved and restored so that later tests keep the process's zone. St. John's is -0230 or
// -0330 depending on daylight time, so both are accepted.
TEST(MimeWriter, DateCarriesTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* zone;
    std::regex offset;
  } cases[] = {{"Asia/Seoul", std::regex(R"(^Date: [^\r]* \+0900\r\n)")},
               {"America/St_Johns", std::regex(R"(^Date: [^\r]* -0[23]30\r\n)")},
               {"UTC", std::regex(R"(^Date: [^\r]* \+0000\r\n)")}};
  for (const Case& c : cases) {
    // A zone missing from the system's zoneinfo is skipped rather than failed.
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) continue;
    setenv("TZ", c.zone, 1);
    // tzset makes the new TZ take effect for local time conversions.
    tzset();
    Message m;
    EXPECT_TRUE(std::regex_search(m.Compose(), c.offset)) << c.zone;
  }
  if (saved) setenv("TZ", before.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// An empty display name is still written as "" and not dropped; an empty body leaves a single
// CRLF.
TEST(MimeWriter, EmptyNameGivesTwoQuotesAndEmptyBodyNoLine) {
  Message m;
  m.input.Set(u"FromName", u"");
  m.input.Set(u"FromAddr", u"a@b.test");
  m.input.Set(u"Subject", u"");
  const std::string text = m.Compose();
  EXPECT_NE(text.find("From: \"\" <a@b.test>\r\n"), std::string::npos);
  EXPECT_EQ(Body(text), "\r\n");
}

// Twenty units become two encoded words, 16 and 4, folded with CRLF TAB. Each word is the base64
// of the code page 949 bytes of its own part.
TEST(MimeWriter, HangulSubjectIsCutIntoWordsOfSixteenUnits) {
  Message m;
  std::u16string subject;
  for (int i = 0; i < 20; ++i) subject += u"가";
  m.input.Set(u"Subject", subject);
  const std::string text = m.Compose();
  const std::regex words(R"(Subject: =\?ks_c_5601-1987\?B\?([A-Za-z0-9+/=]+)\?=\r\n\t=\?ks_c_5601-1987\?B\?([A-Za-z0-9+/=]+)\?=\r\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, words)) << HeaderBlock(text);
  EXPECT_EQ(Decode64(match[1]), velk::WideToMultiByte(949, subject.substr(0, 16)));
  EXPECT_EQ(Decode64(match[2]), velk::WideToMultiByte(949, subject.substr(16)));
}

// Fifteen units and then a surrogate pair would put the pair across the 16-unit cut. The first
// word stops at 15 units, and the emoji travels whole with "끝" into the second word.
TEST(MimeWriter, SurrogatePairsStayInOneWord) {
  Message m;
  m.charset = u"utf-8";
  std::u16string subject = std::u16string(15, u'한') + u"\U0001F600" + u"끝";
  m.input.Set(u"Subject", subject);
  const std::string text = m.Compose();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(Subject: =\?utf-8\?B\?(\S+)\?=\r\n\t=\?utf-8\?B\?(\S+)\?=\r\n)")));
  EXPECT_EQ(Decode64(match[1]), mail_test::Utf8(std::u16string(15, u'한')));
  EXPECT_EQ(Decode64(match[2]), mail_test::Utf8(u"\U0001F600끝"));
}

// Worked cases: 100 x's give 71, a soft break "=\r\n", then 29. A space that would fall after 71
// characters moves to the next line as =20. A space before CRLF or at the end is encoded, and a
// NUL ends the input. 70 x's then CRLF need no soft break.
TEST(MimeWriter, QuotedPrintableEncoder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"line\nnext", "line\r\nnext"},
      {"\nx", "\r\nx"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {std::string(100, 'x'), std::string(71, 'x') + "=\r\n" + std::string(29, 'x')},
      {std::string(71, 'x') + " y", std::string(71, 'x') + "=\r\n=20y"},
      {"caf\xE9", "caf=E9"},
      {"tab\there", "tab\there"},
      {"trailing \r\nblank", "trailing=20\r\nblank"},
      {"end ", "end=20"},
      {".dot", ".dot"},
      {std::string("cut\0after", 9), "cut"},
      {std::string(70, 'x') + "\r\n" + "y", std::string(70, 'x') + "\r\ny"},
      // A bare CR is no line end: escaped, so that no server or reader takes it for one.
      {"end\r.\rx", "end=0D.=0Dx"},
      {"last\r", "last=0D"},
      {"cr\r\r\nlf", "cr=0D\r\nlf"},
      {"\r", "=0D"},
  };
  for (const Case& c : cases) EXPECT_EQ(Qp(c.in), c.out) << c.in;
}

// 200 bytes are 67 groups of 3 (the last padded), giving 268 characters. That is three lines of 76
// and one of 40, each ending in CRLF, so 268 + 8 bytes.
TEST(MimeWriter, Base64LinesOfSeventySix) {
  CMimeBufferOutput output(16);
  const std::string data(200, 'z');
  WriteBase64Lines(output, reinterpret_cast<const BYTE*>(data.data()), data.size());
  const std::string text(output.GetData(), output.GetLength());
  ASSERT_EQ(text.size(), 268u + 4 * 2);
  EXPECT_EQ(text.find("\r\n"), 76u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::string joined;
  for (char c : text)
    if (c != '\r' && c != '\n') joined.push_back(c);
  EXPECT_EQ(Decode64(joined), data);
}

// Every length of the last line (and the padding it takes), and texts
// larger than the buffer the lines are gathered in, into a sink that starts
// too small: the same text as the whole base64 text cut into lines of 76.
TEST(MimeWriter, Base64LinesOfEveryLength) {
  // A byte pattern with no short period, so any misplaced chunk changes the output.
  std::string data;
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  // 57 bytes make exactly one 76-character line, so the sizes around 57 and 114 test a full and a
  // partial last line. 3648 bytes are exactly 64 full lines.
  for (std::size_t size : {1u, 2u, 3u, 4u, 55u, 56u, 57u, 58u, 59u, 113u, 114u, 115u, 3647u, 3648u, 3649u, 20000u}) {
    // Capacity 8 cannot hold even "head\r\n" and the first line, so every case grows the sink.
    CMimeBufferOutput output(8);
    output.Write("head\r\n");
    WriteBase64Lines(output, reinterpret_cast<const BYTE*>(data.data()), size);
    output.Write("tail");
    // The expected text is the one-shot encoding cut into 76-character pieces, so the line-by-line
    // writer must agree with it byte for byte.
    const std::string encoded = credential_base64::Encode(reinterpret_cast<const std::uint8_t*>(data.data()), size);
    std::string expected = "head\r\n";
    for (std::size_t at = 0; at < encoded.size(); at += 76) expected += encoded.substr(at, 76) + "\r\n";
    expected += "tail";
    ASSERT_EQ(std::string(output.GetData(), output.GetLength()), expected) << size;
    // The byte just past the length must be a terminator after all this growth.
    EXPECT_EQ(output.GetData()[output.GetLength()], '\0') << size;
  }
}

TEST(MimeWriter, EightBitEndsLinesWithCrLf) {
  CMimeBufferOutput output(16);
  // A bare LF becomes CRLF, an existing CRLF stays as it is, and the NUL ends the output, so "d"
  // is never written.
  Write8Bit(output, std::string("a\nb\r\nc\0d", 8));
  EXPECT_EQ(std::string(output.GetData(), output.GetLength()), "a\r\nb\r\nc");
}

TEST(MimeWriter, BuffersGrowAndStayTerminated) {
  CMimeBufferOutput output(10);
  output.Write("0123456789");
  // Ten characters still fit the capacity of 10.
  EXPECT_EQ(output.GetCapacity(), 10u);
  output.Write("x");
  // One more byte grows the capacity to 14 (10 + 3 + 1); the test pins this exact growth.
  EXPECT_EQ(output.GetCapacity(), 10u + 3u + 1u);
  output.Format("%s-%d", "n", 42);
  EXPECT_STREQ(output.GetData(), "0123456789xn-42");
  // A null text writes nothing: the length stays at the 15 bytes of "0123456789xn-42".
  output.Write(nullptr);
  EXPECT_EQ(output.GetLength(), 15u);
}

// A buffer takes the memory the thread's last buffer left (so that message
// after message does not go back to the allocator), and still reports the
// capacity it was asked for; a block larger than the limit is not kept.
TEST(MimeWriter, BuffersReuseTheThreadsSpareBlock) {
  const char* first = nullptr;
  {
    CMimeBufferOutput output(16);
    // The 200000-byte block becomes the thread's spare when this buffer ends.
    output.Reserve(200000);
    first = output.GetData();
  }
  {
    CMimeBufferOutput output(16);
    // Same memory as before, yet the capacity reported is the 16 asked for and the contents start
    // empty.
    EXPECT_EQ(output.GetData(), first);
    EXPECT_EQ(output.GetCapacity(), 16u);
    EXPECT_STREQ(output.GetData(), "");
    const std::string text(300000, 'q');
    output.Write(text.data(), text.size());
    EXPECT_EQ(std::string(output.GetData(), output.GetLength()), text);
  }
  const char* kept = nullptr;
  const char* large = nullptr;
  {
    CMimeBufferOutput output(16);
    kept = output.GetData();
    // One byte over kMaxSpareBlock, so this block must not become the spare.
    output.Reserve(CMimeBufferOutput::kMaxSpareBlock + 1);
    large = output.GetData();
    EXPECT_NE(large, kept);
  }
  CMimeBufferOutput output(16);
  // The next buffer gets the block this scope started with, not the oversized one.
  EXPECT_EQ(output.GetData(), kept);
  EXPECT_NE(output.GetData(), large);
}

TEST(MimeWriter, BoundariesDifferAndHaveTheirForm) {
  const std::string a = MakeBoundary(), b = MakeBoundary();
  EXPECT_NE(a, b);
  // Each boundary is NextPart__ followed by two dot-separated numbers and a third that may be
  // negative; two calls in a row must differ.
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(NextPart__\d+\.\d+\.-?\d+)"))) << a;
}

TEST(MimeWriter, CharsetTable) {
  // Upper case matching shows the lookup ignores case; an unknown name gives 0.
  EXPECT_EQ(CharsetToCodePage(u"KS_C_5601-1987"), 949u);
  EXPECT_EQ(CharsetToCodePage(u"utf-8"), 65001u);
  EXPECT_EQ(CharsetToCodePage(u"US"), 20127u);
  EXPECT_EQ(CharsetToCodePage(u"x-chinese-cns"), 20000u);
  EXPECT_EQ(CharsetToCodePage(u"klingon"), 0u);
}

TEST(MimeWriter, AddressHeadersFoldAndStopAfterTheLimit) {
  Message m;
  // 1002 To addresses against the limit of 1000 set in Compose; the test pins the 1001 written
  // below.
  for (int i = 0; i < 1002; ++i) m.addresses.push_back({u"", u"r" + std::u16string(1, u'a' + i % 26) + u"@velk.test", kMimeAddressTo});
  m.addresses.push_back({u"김철수", u"kim@velk.test", kMimeAddressCc});
  m.addresses.push_back({u"Plain Name", u"plain@velk.test", kMimeAddressCc});
  const std::string head = HeaderBlock(m.Compose());
  const std::size_t to = head.find("To: "), cc = head.find("Cc: ");
  ASSERT_NE(to, std::string::npos);
  ASSERT_NE(cc, std::string::npos);
  // Relies on To being written before Cc.
  const std::string toHeader = head.substr(to, cc - to);
  std::size_t count = 0;
  for (std::size_t at = toHeader.find('<'); at != std::string::npos; at = toHeader.find('<', at + 1)) ++count;
  EXPECT_EQ(count, 1001u);
  EXPECT_NE(toHeader.find(">,\r\n\t<"), std::string::npos);
  // Cut at the CRLF that ends the line holding plain@, so the whole folded Cc header is compared.
  const std::string ccHeader = head.substr(cc, head.find("\r\n", head.find("plain@")) + 2 - cc);
  // A non-ASCII display name becomes an encoded word inside the quotes, and the addresses fold
  // with ",\r\n\t".
  EXPECT_EQ(ccHeader, "Cc: \"=?ks_c_5601-1987?B?" + credential_base64::Encode(
                                                             reinterpret_cast<const std::uint8_t*>(velk::WideToMultiByte(949, u"김철수").data()),
                                                             velk::WideToMultiByte(949, u"김철수").size()) +
                          "?=\" <kim@velk.test>,\r\n\t\"Plain Name\" <plain@velk.test>\r\n");
}

TEST(MimeWriter, ReservedAndMalformedExtensionHeadersAreRefused) {
  Message m;
  // Of these eight, cc and BCC (any case), Reply-To, a name with a colon, a name with a space and
  // an empty name are refused. That gives the six errors expected below.
  m.headers = {{u"X-Ok", u"yes"}, {u"cc", u"x@y.test"}, {u"BCC", u"x@y.test"}, {u"Reply-To", u"a@b"},
               {u"X-Bad: injected", u"v"}, {u"X Space", u"v"}, {u"", u"v"}, {u"X-After", u"1"}};
  const std::string head = HeaderBlock(m.Compose());
  // X-Ok and X-After stay adjacent and in order, so refusals do not stop the headers after them.
  EXPECT_NE(head.find("X-Ok: yes\r\nX-After: 1\r\n"), std::string::npos) << head;
  std::vector<LONG> codes;
  for (const CMimeError& e : m.errors) codes.push_back(e.code);
  EXPECT_EQ(codes, std::vector<LONG>(6, kMimeErrorRefusedHeader));
  EXPECT_EQ(m.errors[0].text, u"'cc' is not allowed into the extension-headers");
}

TEST(MimeWriter, LineBreaksInPageTextsCannotAddHeaders) {
  Message m;
  // A CR/LF in each page text would start a new header line if copied as it is.
  m.charset = u"utf-8\r\nX-Evil: 1";
  m.input.Set(u"FromName", u"Eve\r\nBcc: victim@velk.test");
  m.input.Set(u"FromAddr", u"eve@velk.test\r\nX-Evil: 2");
  m.input.Set(u"Subject", u"Hi\r\nBcc: victim@velk.test\nX-Evil: 3");
  m.input.Set(u"ReplyTo", u"r@velk.test");
  m.input.Set(u"ReplyToName", u"R \"q\" \\ \r\nX-Evil: 4");
  m.addresses.push_back({u"To\r\nX-Evil: 5", u"to@velk.test", kMimeAddressTo});
  m.headers.push_back({u"X-Note", u"a\r\nX-Evil: 6\r\n\r\nbody"});
  m.attachments.clear();
  const std::string text = m.Compose();
  const std::string head = HeaderBlock(text);
  // A match would mean some header line begins with X-Evil or Bcc.
  EXPECT_EQ(head.find("\nX-Evil"), std::string::npos) << head;
  EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
  // In the subject, CR and LF each become a space: "Hi\r\nBcc" gives "Hi  Bcc".
  EXPECT_NE(head.find("Subject: Hi  Bcc: victim@velk.test X-Evil: 3\r\n"), std::string::npos) << head;
  // In the quoted name, quote and backslash are escaped, and CR and LF again become spaces.
  EXPECT_NE(head.find("Reply-To: \"R \\\"q\\\" \\\\   X-Evil: 4\" <r@velk.test>\r\n"), std::string::npos) << head;
  // The charset keeps only its other characters: CR, LF, colon and space are dropped, giving
  // "utf-8X-Evil1".
  EXPECT_NE(head.find("charset=\"utf-8X-Evil1\""), std::string::npos) << head;
}

TEST(MimeWriter, AttachmentPartsAndMissingFiles) {
  TempFolder folder;
  mail_test::WriteFileBytes(folder / "data.unknownext", "0123456789");
  mail_test::WriteFileBytes(folder / "note.eml", "Subject: inner\n\n.line\n");
  Message m;
  m.input.Set(u"BodyText", u"see attached");
  m.attachments = {{u"data.unknownext", folder.wpath() + u"/data.unknownext"},
                   {u"note.eml", folder.wpath() + u"/note.eml"},
                   {u"gone.pdf", folder.wpath() + u"/gone.pdf"}};
  const std::string text = m.Compose();
  // Only the missing file is an error; the other two parts are written normally.
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].code, kMimeErrorFileNotFound);
  EXPECT_EQ(m.errors[0].text, folder.wpath() + u"/gone.pdf - file not found");
  // An unknown extension falls back to application/octet-stream. "MDEyMzQ1Njc4OQ==" is the base64
  // of "0123456789".
  EXPECT_NE(text.find("Content-Type: application/octet-stream;\r\n\tname=\"data.unknownext\"\r\n"
                      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                      "\tfilename=\"data.unknownext\"\r\n\r\nMDEyMzQ1Njc4OQ==\r\n\r\n"),
            std::string::npos)
      << text;
  // A message/rfc822 part is sent 8bit, with its LF line ends turned into CRLF.
  EXPECT_NE(text.find("Content-Type: message/rfc822;\r\n\tname=\"note.eml\"\r\nContent-Transfer-Encoding: 8bit\r\n"
                      "Content-Disposition: attachment;\r\n\tfilename=\"note.eml\"\r\n\r\n"
                      "Subject: inner\r\n\r\n.line\r\n\r\n"),
            std::string::npos)
      << text;
  // A missing file still gets its part header, typed by its extension.
  EXPECT_NE(text.find("Content-Type: application/pdf;\r\n\tname=\"gone.pdf\"\r\n"), std::string::npos);
  const std::smatch boundary = [&] {
    std::smatch match;
    std::regex_search(text, match, std::regex("multipart/mixed;\r\n\tboundary=\"([^\"]+)\""));
    return match;
  }();
  ASSERT_FALSE(boundary.empty());
  // The closing "--" + boundary + "--\r\n\r\n" is the boundary's length plus 8 bytes, and it must
  // end the message.
  EXPECT_EQ(text.substr(text.size() - boundary[1].length() - 8), "--" + boundary[1].str() + "--\r\n\r\n");
}

TEST(MimeWriter, StructureKinds) {
  struct Case {
    bool html, alter, attach, related;
    LONG kind;
    const char* type;
  } cases[] = {
      {false, false, false, false, CMimeMessageWriter::kSinglePlain, "text/plain"},
      {true, false, false, false, CMimeMessageWriter::kSingleHtml, "text/html"},
      {true, true, false, false, CMimeMessageWriter::kAlternative, "multipart/alternative"},
      {true, true, true, false, CMimeMessageWriter::kMixed, "multipart/mixed"},
      {true, false, false, true, CMimeMessageWriter::kRelated, "multipart/related"},
      {false, false, false, true, CMimeMessageWriter::kSinglePlain, "text/plain"},
  };
  TempFolder folder;
  mail_test::WriteFileBytes(folder / "a.png", "png");
  for (const Case& c : cases) {
    Message m;
    m.html = c.html;
    m.input.Set(u"BodyText", u"body");
    if (c.alter) m.input.Set(u"BodyTextAlter", u"alter");
    if (c.attach) m.attachments.push_back({u"a.png", folder.wpath() + u"/a.png"});
    if (c.related) m.related.push_back({u"a.png", folder.wpath() + u"/a.png", "r1@x"});
    // The writer is built here rather than through Compose so that GetStructureKind can be read
    // after Write.
    CMimeBufferOutput output(64);
    CMimeMessageWriter writer;
    writer.SetCharset(u"utf-8");
    writer.SetHtml(c.html);
    writer.Bind(m.addresses, m.input, m.headers, m.attachments, m.related, output, m.errors);
    writer.Write();
    EXPECT_EQ(writer.GetStructureKind(), c.kind);
    // GetData is read as a C string, which relies on the buffer staying terminated.
    EXPECT_NE(std::string(output.GetData()).find(std::string("MIME-Version: 1.0\r\nContent-Type: ") + c.type + ";"),
              std::string::npos)
        << c.type;
  }
}

}  // namespace
