// Thread priorities: a level moves the calling thread's nice value away from
// the process's, and never touches the other threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/win32/thread.h"

namespace {

int NiceOf(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

TEST(ThreadPriority, BelowNormalLowersOnlyTheCallingThread) {
  const int processNice = NiceOf(getpid());
  int lowered = 0;
  int lowest = 0;
  std::thread([&] {
    ASSERT_TRUE(SetCurrentThreadPriority(THREAD_PRIORITY_BELOW_NORMAL));
    lowered = NiceOf(gettid());
    ASSERT_TRUE(SetCurrentThreadPriority(-7));  // clamped to lowest
    lowest = NiceOf(gettid());
  }).join();
  EXPECT_EQ(lowered, std::min(processNice + 5, 19));
  EXPECT_EQ(lowest, std::min(processNice + 10, 19));
  EXPECT_EQ(NiceOf(getpid()), processNice);
}

}  // namespace
