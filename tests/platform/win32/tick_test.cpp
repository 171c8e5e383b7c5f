#include "platform/win32/tick.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/win32/thread.h"

namespace {

ULONGLONG g_fakeTick = 0;
ULONGLONG FakeTick() { return g_fakeTick; }

class TickTest : public ::testing::Test {
 protected:
  void TearDown() override { velk::ResetTickSource(); }
};

TEST_F(TickTest, InjectedClockWrapsAt32Bits) {
  velk::SetTickSource(&FakeTick);
  g_fakeTick = 0xFFFFFF00ull;
  const DWORD start = GetTickCount();
  EXPECT_EQ(start, 0xFFFFFF00u);
  g_fakeTick += 0x200;  // past the wrap
  EXPECT_EQ(GetTickCount(), 0x100u);
  EXPECT_EQ(GetTickCount64(), 0x100000100ull);
  // Unsigned differences measure the interval across the wrap.
  EXPECT_EQ(GetTickCount() - start, 0x200u);
}

TEST_F(TickTest, RealClockIsMonotonic) {
  velk::SetTickSource(&FakeTick);
  velk::ResetTickSource();
  const ULONGLONG a = GetTickCount64();
  Sleep(5);
  const ULONGLONG b = GetTickCount64();
  EXPECT_GE(b, a + 5);
}

TEST(ThreadIdTest, DiffersPerThreadAndMainIsProcessId) {
  const DWORD mine = GetCurrentThreadId();
  DWORD other = 0;
  std::thread t([&] { other = GetCurrentThreadId(); });
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_NE(other, 0u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
