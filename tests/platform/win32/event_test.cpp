#include "platform/win32/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using velk::Event;

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e(true, false);
  ASSERT_TRUE(e.Valid());
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(e.Wait(20), WAIT_TIMEOUT);
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(e.IsSet());
  ASSERT_TRUE(e.Reset());
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, AutoResetReleasesOneWaitPerSet) {
  Event e(false, true);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  // Setting an event that is already set changes nothing.
  e.Set();
  e.Set();
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, WaitEndsWhenAnotherThreadSets) {
  Event e(true, false);
  std::thread setter([&] { e.Set(); });
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(EventTest, AutoResetWakesEachWaiterOnce) {
  Event e(false, false);
  Event done(false, false);
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (e.Wait(INFINITE) == WAIT_OBJECT_0) ++woken;
      done.Set();
    });
  }
  for (int i = 0; i < kWaiters; ++i) {
    e.Set();
    ASSERT_EQ(done.Wait(INFINITE), WAIT_OBJECT_0);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, FdIsReadableExactlyWhileSet) {
  Event e(true, false);
  pollfd p{e.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  e.Set();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  e.Reset();
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(EventTest, WaitForEventsGivesLowestSetIndex) {
  Event a(true, false), b(false, false), c(true, false);
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(velk::WaitForEvents(all, 3, 10), WAIT_TIMEOUT);
  c.Set();
  b.Set();
  EXPECT_EQ(velk::WaitForEvents(all, 3, 0), WAIT_OBJECT_0 + 1);
  // b was auto-reset and is taken; c stays set.
  EXPECT_EQ(velk::WaitForEvents(all, 3, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(velk::WaitForEvents(all, 3, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, WaitForEventsRefusesBadArguments) {
  Event a(true, true);
  Event* none[] = {&a, nullptr};
  EXPECT_EQ(velk::WaitForEvents(none, 0, 0), WAIT_FAILED);
  EXPECT_EQ(velk::WaitForEvents(none, 2, 0), WAIT_FAILED);
}

}  // namespace
