#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class CriticalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs_, 4000)); }
  void TearDown() override { DeleteCriticalSection(&cs_); }
  CRITICAL_SECTION cs_;
};

TEST_F(CriticalSectionTest, OwnerMayEnterAgainAndOthersWaitForTheLastLeave) {
  EnterCriticalSection(&cs_);
  EXPECT_TRUE(TryEnterCriticalSection(&cs_));
  EnterCriticalSection(&cs_);

  auto otherCanEnter = [this] {
    BOOL entered = FALSE;
    std::thread t([&] {
      entered = TryEnterCriticalSection(&cs_);
      if (entered) LeaveCriticalSection(&cs_);
    });
    t.join();
    return entered != FALSE;
  };
  EXPECT_FALSE(otherCanEnter());
  LeaveCriticalSection(&cs_);
  LeaveCriticalSection(&cs_);
  EXPECT_FALSE(otherCanEnter());  // still entered once
  LeaveCriticalSection(&cs_);
  EXPECT_TRUE(otherCanEnter());
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4, kRounds = 20000;
  long counter = 0;  // plain: only the section protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs_);
        const long seen = counter;
        counter = seen + 1;
        LeaveCriticalSection(&cs_);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(InterlockedTest, ReturnValuesAreTheWindowsOnes) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);

  volatile LONG top = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&top), static_cast<LONG>(0x80000000u));  // wraps as on Windows

  volatile LONGLONG w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedExchangeAdd64(&w, -1), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 1LL << 40), 1LL << 40);
  EXPECT_EQ(InterlockedExchange64(&w, 0), 7);
  EXPECT_EQ(InterlockedDecrement64(&w), -1);
}

TEST(InterlockedTest, IncrementsFromManyThreadsAddUp) {
  volatile LONG v = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) InterlockedIncrement(&v);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v, 200000);
}

}  // namespace
