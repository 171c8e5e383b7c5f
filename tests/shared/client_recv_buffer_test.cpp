// Growth and limits of the receive buffer, and the base completeness test.
#include "shared/cli_recv_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "shared/client_protocol.h"

namespace {

struct GrowthCase {
  DWORD capacity;
  DWORD percent;
  std::vector<DWORD> appends;
  DWORD expectedCapacity;
};

class RecvBufferGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(RecvBufferGrowth, GrowsByItsPercentage) {
  const GrowthCase& c = GetParam();
  CCliRecvBuffer buffer(c.capacity, c.percent);
  std::string expected;
  for (DWORD count : c.appends) {
    const std::string bytes(count, static_cast<char>('a' + expected.size() % 26));
    ASSERT_TRUE(buffer.Append(reinterpret_cast<const BYTE*>(bytes.data()), count));
    expected += bytes;
  }
  EXPECT_EQ(buffer.GetCapacity(), c.expectedCapacity);
  ASSERT_EQ(buffer.GetLength(), expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()), expected);
  EXPECT_GT(buffer.GetCapacity(), buffer.GetLength());  // a byte after the content is always free
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecvBufferGrowth,
    ::testing::Values(GrowthCase{256, 100, {255}, 256},              // below capacity: no growth
                      GrowthCase{256, 100, {256}, 512},              // equal to capacity already grows
                      GrowthCase{256, 100, {100, 156}, 512},         // the same over two appends
                      GrowthCase{256, 100, {1024}, 2048},            // several steps in one append
                      GrowthCase{2048, 20, {2048}, 2457},            // 2048 + 409
                      GrowthCase{2048, 20, {2048, 409}, 2948},       // 2457 + 491
                      GrowthCase{1, 1, {10}, 11},                    // growth too small: grows to fit
                      GrowthCase{0, 100, {3}, 4},                    // capacity 0 is raised to 1
                      GrowthCase{99, 1, {99, 1}, 101}));             // 99 * 1 / 100 is 0

TEST(RecvBuffer, RefusesToPassTheCapWithoutTouchingTheContent) {
  CCliRecvBuffer buffer(16, 100);
  ASSERT_TRUE(buffer.Append(reinterpret_cast<const BYTE*>("abc"), 3));
  // Refused before the bytes are read: the pointer need not cover the count.
  const BYTE one = 'x';
  EXPECT_FALSE(buffer.Append(&one, kCliRecvBufferMaxCapacity - 3));
  EXPECT_FALSE(buffer.Append(&one, 0xFFFFFFFFu));
  EXPECT_EQ(buffer.GetLength(), 3u);
  EXPECT_EQ(buffer.GetCapacity(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), 3), "abc");
}

// A protocol client whose terminator the test sets; IsComplete is the base's.
class TerminatorClient : public CClientProtocol {
 public:
  velk::Status Connect(const char*, USHORT, DWORD, const char*) override { return NotSupported(); }
  void Close(bool) override {}
  velk::Status Receive(CCliRecvBuffer&, DWORD, bool) override { return NotSupported(); }
  velk::Status Send(const BYTE*, DWORD, DWORD&, DWORD, bool) override { return NotSupported(); }
  bool IsAlive() override { return false; }
  using CClientProtocol::SetTerminator;

 private:
  static velk::Status NotSupported() { return velk::Status::Error(ERROR_NOT_SUPPORTED); }
};

struct CompleteCase {
  std::string terminator;
  std::string data;
  bool complete;
};

class ProtocolIsComplete : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(ProtocolIsComplete, EndsWithTheTerminator) {
  const CompleteCase& c = GetParam();
  TerminatorClient client;
  ASSERT_TRUE(client.SetTerminator(reinterpret_cast<const BYTE*>(c.terminator.data()), static_cast<LONG>(c.terminator.size())));
  EXPECT_EQ(client.IsComplete(reinterpret_cast<const BYTE*>(c.data.data()), static_cast<DWORD>(c.data.size())), c.complete)
      << c.data;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolIsComplete,
                         ::testing::Values(CompleteCase{"\r\n", "OK\r\n", true},
                                           CompleteCase{"\r\n", "\r\n", true},
                                           CompleteCase{"\r\n", "\n", false},
                                           CompleteCase{"\r\n", "", false},
                                           CompleteCase{"\r\n", "line\r\nsecond li", false},
                                           CompleteCase{"\r\n", "line\r\nsecond\r\n", true},
                                           CompleteCase{"\r\n", "OK\n\r", false},
                                           CompleteCase{"", "anything\r\n", false},
                                           CompleteCase{"\r\n.\r\n", "body\r\n.\r\n", true},
                                           CompleteCase{"\r\n.\r\n", "body\r\n", false}));

TEST(Protocol, DefaultTerminatorIsCrLfAndLongOnesAreRefused) {
  TerminatorClient client;
  ASSERT_EQ(client.GetTerminatorLength(), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.GetTerminator()), 2), "\r\n");
  const std::string tooLong(13, 'x');
  EXPECT_FALSE(client.SetTerminator(reinterpret_cast<const BYTE*>(tooLong.data()), 13));
  EXPECT_EQ(client.GetTerminatorLength(), 2);
  EXPECT_TRUE(client.SetTerminator(reinterpret_cast<const BYTE*>(tooLong.data()), 12));
}

}  // namespace
