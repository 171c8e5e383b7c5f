// The receiver's completeness rule over messages that arrive in pieces: a
// message is complete exactly when its last byte has arrived, wherever the
// reads split it, and the completed bytes parse back to the message sent.
#include "shared/vdtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Vdtp::CVdtp;

// A receiver as the clients and servers run it: the expected length is
// computed until it is above 0, then kept; complete when the count equals it.
class Receiver {
 public:
  // Adds a read; true when the message is complete after it.
  bool Add(const std::string& piece) {
    received_ += piece;
    const LONG count = static_cast<LONG>(received_.size());
    if (expected_ == 0) expected_ = CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(received_.data()), count);
    return expected_ > 0 && expected_ == count;
  }
  std::string& Received() { return received_; }

 private:
  std::string received_;
  LONG expected_ = 0;
};

std::string Wire(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  CVdtp message;
  for (const auto& [name, value] : headers) message.SetHeader(name, value);
  message.SetBody(reinterpret_cast<const BYTE*>(body.data()), static_cast<LONG>(body.size()));
  LONG length = 0;
  const char* text = message.Serialize(length);
  return std::string(text, static_cast<std::size_t>(length));
}

struct SplitCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

const SplitCase kMessages[] = {
    {"quit", {{"Command", "quit"}}, ""},
    {"reply with body", {{"Return", "0"}}, "%PDF-1.4 body bytes"},
    {"body that looks like headers", {{"Command", "add-file"}}, std::string("\r\n\r\nLength: 99\r\n\r\n\0\xff", 20)},
    {"several headers", {{"Command", "create"}, {"Size", "12"}, {"Name", "x: y"}}, std::string(300, 'b')},
};

void CheckParsesBack(std::string& received, const SplitCase& c) {
  std::vector<char> text(received.begin(), received.end());
  CVdtp parsed(text.data(), static_cast<LONG>(text.size()));
  ASSERT_TRUE(parsed.IsValid()) << c.what;
  for (const auto& [name, value] : c.headers) EXPECT_EQ(parsed.GetHeader(name), value) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.GetBody()), static_cast<std::size_t>(parsed.GetBodyLength())),
            c.body)
      << c.what;
}

TEST(VdtpSplitRead, TwoReadsSplitAtEveryOffset) {
  for (const SplitCase& c : kMessages) {
    const std::string wire = Wire(c.headers, c.body);
    for (std::size_t split = 0; split <= wire.size(); ++split) {
      Receiver receiver;
      const bool afterFirst = receiver.Add(wire.substr(0, split));
      EXPECT_EQ(afterFirst, split == wire.size()) << c.what << " split at " << split;
      if (afterFirst) continue;
      EXPECT_TRUE(receiver.Add(wire.substr(split))) << c.what << " split at " << split;
      CheckParsesBack(receiver.Received(), c);
    }
  }
}

TEST(VdtpSplitRead, ThreeReadsSplitAtEveryPairOfOffsets) {
  const SplitCase& c = kMessages[2];
  const std::string wire = Wire(c.headers, c.body);
  for (std::size_t a = 0; a <= wire.size(); ++a) {
    for (std::size_t b = a; b <= wire.size(); ++b) {
      Receiver receiver;
      bool complete = receiver.Add(wire.substr(0, a));
      EXPECT_EQ(complete, a == wire.size());
      if (complete) continue;
      complete = receiver.Add(wire.substr(a, b - a));
      EXPECT_EQ(complete, b == wire.size()) << a << "," << b;
      if (complete) continue;
      ASSERT_TRUE(receiver.Add(wire.substr(b))) << a << "," << b;
    }
  }
}

TEST(VdtpSplitRead, ByteByByteCompletesOnlyAtTheLastByte) {
  for (const SplitCase& c : kMessages) {
    const std::string wire = Wire(c.headers, c.body);
    Receiver receiver;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      EXPECT_EQ(receiver.Add(wire.substr(i, 1)), i + 1 == wire.size()) << c.what << " byte " << i;
    }
    CheckParsesBack(receiver.Received(), c);
  }
}

TEST(VdtpSplitRead, ExtraBytesInTheSameExchangeNeverComplete) {
  const std::string wire = Wire({{"Return", "0"}}, "body");
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    Receiver receiver;
    const bool first = receiver.Add(wire.substr(0, split));
    const bool second = receiver.Add(wire.substr(split) + "extra");
    EXPECT_FALSE(second) << split;
    EXPECT_EQ(first, split == wire.size()) << split;
  }
}

TEST(VdtpSplitRead, MessageWithoutLengthNeverCompletes) {
  const std::string wire = "Command: quit\r\n\r\nLength: 0\r\n\r\n";
  Receiver receiver;
  for (std::size_t i = 0; i < wire.size(); ++i) EXPECT_FALSE(receiver.Add(wire.substr(i, 1))) << i;
}

}  // namespace
