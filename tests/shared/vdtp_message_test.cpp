// The Vdtp writer, parser and message-length rule on fixed messages.
#include "shared/vdtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Vdtp::CVdtp;
using Vdtp::CVdtpRequest;
using Vdtp::CVdtpResponse;

std::string Serialized(CVdtp& message) {
  LONG length = -1;
  const char* text = message.Serialize(length);
  return text == nullptr ? std::string("<null>") : std::string(text, static_cast<std::size_t>(length));
}

LONG MessageLength(const std::string& bytes) {
  return CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()));
}

// Received text as the parser wants it: writable, and owned by the test.
struct Received {
  explicit Received(const std::string& bytes) : text(bytes.begin(), bytes.end()) {}
  char* data() { return text.data(); }
  LONG size() const { return static_cast<LONG>(text.size()); }
  std::vector<char> text;
};

TEST(VdtpWriter, QuitRequestIsTwentyEightBytes) {
  CVdtpRequest request;
  request.SetHeader("Command", "quit");
  EXPECT_EQ(Serialized(request), std::string("Length: 0\r\nCommand: quit\r\n\r\n"));
  EXPECT_EQ(Serialized(request).size(), 28u);
}

TEST(VdtpWriter, HeadersInByteOrderOfNamesAndBodyLast) {
  CVdtpResponse response;
  response.SetHeader("Return", "0");
  response.SetHeader("Command", "create");
  response.SetHeader("\xC0name", "high byte sorts last");
  response.SetHeader("Ab", "prefix first");
  response.SetHeader("Abc", "longer");
  const std::string body("%PDF\r\n\r\nLength: 1\0x", 19);
  response.SetBody(reinterpret_cast<const BYTE*>(body.data()), static_cast<LONG>(body.size()));
  EXPECT_EQ(Serialized(response), "Length: 19\r\nAb: prefix first\r\nAbc: longer\r\nCommand: create\r\nReturn: 0\r\n"
                                  "\xC0name: high byte sorts last\r\n\r\n" +
                                      body);
}

TEST(VdtpWriter, FirstValueOfANameStays) {
  CVdtp message;
  message.SetHeader("Command", "add-file");
  message.SetHeader("Command", "quit");
  EXPECT_EQ(message.GetHeader("Command"), "add-file");
  EXPECT_EQ(message.GetHeader("Absent"), "");
}

TEST(VdtpWriter, SerializeReplacesTheLastBufferAndSetBodyCopies) {
  CVdtp message;
  std::string body = "abc";
  message.SetBody(reinterpret_cast<const BYTE*>(body.data()), 3);
  body = "xyz";  // the message holds its own copy
  EXPECT_EQ(Serialized(message), "Length: 3\r\n\r\nabc");
  message.SetBody(reinterpret_cast<const BYTE*>("hello"), 5);
  EXPECT_EQ(Serialized(message), "Length: 5\r\n\r\nhello");
  message.SetBody(nullptr, 0);
  EXPECT_EQ(Serialized(message), "Length: 0\r\n\r\n");
}

TEST(VdtpParser, RoundTripsTheWriter) {
  CVdtpRequest request;
  request.SetHeader("Command", "create");
  request.SetHeader("Name", "a value: with colon");
  const std::string body("\0\1\2\r\n\r\n", 7);
  request.SetBody(reinterpret_cast<const BYTE*>(body.data()), 7);
  Received wire(Serialized(request));
  ASSERT_EQ(MessageLength(std::string(wire.text.begin(), wire.text.end())), wire.size());

  CVdtpRequest parsed(wire.data(), wire.size());
  ASSERT_TRUE(parsed.IsValid());
  EXPECT_EQ(parsed.GetHeader("Command"), "create");
  EXPECT_EQ(parsed.GetHeader("Name"), "a value: with colon");
  EXPECT_EQ(parsed.GetHeader("Length"), "7");
  ASSERT_EQ(parsed.GetBodyLength(), 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.GetBody()), 7), body);
  // The body points into the received text, which the caller keeps.
  EXPECT_EQ(reinterpret_cast<const char*>(parsed.GetBody()), wire.data() + wire.size() - 7);
}

TEST(VdtpParser, EndsTheHeaderBlockWithAZeroByte) {
  Received wire(std::string("Length: 2\r\nCommand: quit\r\n\r\nok"));
  CVdtp parsed(wire.data(), wire.size());
  ASSERT_TRUE(parsed.IsValid());
  EXPECT_STREQ(wire.data(), "Length: 2\r\nCommand: quit\r\n");
}

struct ParseCase {
  const char* what;
  std::string wire;
  bool valid;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class VdtpParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VdtpParseTable, Parses) {
  const ParseCase& c = GetParam();
  Received wire(c.wire);
  CVdtp parsed(wire.data(), wire.size());
  EXPECT_EQ(parsed.IsValid(), c.valid);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(parsed.GetHeader(name), value) << name;
  if (c.valid) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.GetBody()), static_cast<std::size_t>(parsed.GetBodyLength())),
              c.body);
  } else {
    EXPECT_EQ(parsed.GetBody(), nullptr);
    EXPECT_EQ(parsed.GetBodyLength(), 0);
  }
}

const std::string k64(64, 'n');
const std::string k1024(1024, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, VdtpParseTable,
    ::testing::Values(
        ParseCase{"no blank after colon", "Length:3\r\n\r\nabc", true, {{"Length", "3"}}, "abc"},
        ParseCase{"many blanks", "Length:    3\r\nA:   x y \r\n\r\nabc", true, {{"A", "x y "}}, "abc"},
        ParseCase{"repeated name keeps first", "Length: 0\r\nReturn: 0\r\nReturn: 3\r\n\r\n", true, {{"Return", "0"}}, ""},
        ParseCase{"continuation line", "Length: 0\r\nA: a\r\n\tb\r\nB: c\r\n\r\n", true, {{"A", "a\t\tb"}, {"B", "c"}}, ""},
        ParseCase{"two continuation lines", "Length: 0\r\nA: a\r\n\tb\r\n\t\tc\r\n\r\n", true, {{"A", "a\t\tb\t\t\tc"}}, ""},
        ParseCase{"empty value", "Length: 0\r\nEmpty:\r\n\r\n", true, {{"Empty", ""}}, ""},
        ParseCase{"length stops at non-digit", "Length: 2xyz\r\n\r\nab", true, {}, "ab"},
        ParseCase{"extra bytes after the body are not body", "Length: 2\r\n\r\nabcd", true, {}, "ab"},
        ParseCase{"name of 64 bytes", "Length: 0\r\n" + k64 + ": v\r\n\r\n", true, {{k64, "v"}}, ""},
        ParseCase{"value of 1024 bytes", "Length: 0\r\nA: " + k1024 + "\r\n\r\n", true, {{"A", k1024}}, ""},
        ParseCase{"names are case-sensitive", "length: 3\r\n\r\nabc", false, {{"length", "3"}}, ""},
        ParseCase{"no Length header", "Command: quit\r\n\r\n", false, {{"Command", "quit"}}, ""},
        ParseCase{"no blank line", "Length: 0\r\nCommand: quit\r\n", false, {}, ""},
        ParseCase{"line without colon", "Length: 0\r\nno colon here\r\n\r\n", false, {{"Length", ""}}, ""},
        ParseCase{"name of 65 bytes", "Length: 0\r\n" + k64 + "n: v\r\n\r\n", false, {}, ""},
        ParseCase{"value of 1025 bytes", "Length: 0\r\nA: " + k1024 + "v\r\n\r\n", false, {}, ""},
        ParseCase{"continued value over 1024 bytes", "Length: 0\r\nA: " + std::string(1000, 'v') + "\r\n\t" +
                                                         std::string(30, 'w') + "\r\n\r\n",
                  false, {}, ""},
        ParseCase{"body longer than the text", "Length: 10\r\n\r\nabc", false, {}, ""},
        ParseCase{"negative length", "Length: -1\r\n\r\n", false, {}, ""},
        ParseCase{"length above the cap", "Length: 99999999999999999999\r\n\r\n", false, {}, ""},
        ParseCase{"only the blank line", "\r\n\r\n", false, {}, ""},
        ParseCase{"too short", "\r\n", false, {}, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

TEST(VdtpParser, HeaderBlockAboveTheCapIsRefused) {
  std::string wire = "Length: 0\r\n";
  while (wire.size() < static_cast<std::size_t>(Vdtp::kVdtpMaxHeaderBlock)) wire += "Xxxxxxxx: " + std::string(100, 'v') + "\r\n";
  wire += "\r\n";
  Received received(wire);
  CVdtp parsed(received.data(), received.size());
  EXPECT_FALSE(parsed.IsValid());
  EXPECT_EQ(MessageLength(wire), Vdtp::kVdtpRefused);
}

struct LengthCase {
  const char* what;
  std::string bytes;
  LONG expected;
};

class VdtpMessageLengthTable : public ::testing::TestWithParam<LengthCase> {};

TEST_P(VdtpMessageLengthTable, Computes) {
  EXPECT_EQ(MessageLength(GetParam().bytes), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VdtpMessageLengthTable,
    ::testing::Values(
        LengthCase{"empty", "", 0},
        LengthCase{"blank line not yet arrived", "Length: 5\r\nCommand: x\r\n\r", 0},
        LengthCase{"header block only", "Length: 5\r\nCommand: x\r\n\r\n", 5 + 25},
        LengthCase{"with blank", "Length: 4\r\n\r\n", 4 + 13},
        LengthCase{"without blank", "Length:4\r\n\r\n", 4 + 12},
        LengthCase{"body holds a blank line and Length", "Length: 9\r\n\r\nLength: 1\r\n\r\n", 9 + 13},
        LengthCase{"Length inside another name counts first", "Content-Length: 3\r\nLength: 5\r\n\r\n", 3 + 32},
        LengthCase{"no Length before the blank line", "Command: quit\r\n\r\nLength: 3\r\n\r\n", 0},
        LengthCase{"Length not yet whole", "Lengt\r\n\r\n", 0},
        LengthCase{"digits stop at the first non-digit", "Length: 12ab\r\n\r\n", 12 + 16},
        LengthCase{"no digits", "Length: \r\n\r\n", 0 + 12},
        LengthCase{"Length right before the blank line", "XLength\r\n\r\n", 0 + 11},
        LengthCase{"negative length is refused", "Length: -3\r\n\r\n", Vdtp::kVdtpRefused},
        LengthCase{"length above the cap is refused", "Length: 536870913\r\n\r\n", Vdtp::kVdtpRefused},
        LengthCase{"length at the cap", "Length: 536870912\r\n\r\n", 536870912 + 21},
        LengthCase{"overlong digits are refused", "Length: " + std::string(200, '9') + "\r\n\r\n", Vdtp::kVdtpRefused}),
    [](const ::testing::TestParamInfo<LengthCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

TEST(VdtpMessageLength, NoBlankLineWithinTheCapIsRefused) {
  const std::string endless(static_cast<std::size_t>(Vdtp::kVdtpMaxHeaderBlock), 'x');
  EXPECT_EQ(MessageLength(endless.substr(0, endless.size() - 1)), 0);
  EXPECT_EQ(MessageLength(endless), Vdtp::kVdtpRefused);
}

}  // namespace
