#include "platform/raster/processors.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace velk::raster {
namespace {

// On one processor a second thread could only take turns with the first,
// whatever the system's load: never idle. The affinity is the calling
// thread's, set back afterwards.
TEST(Processors, OneProcessorIsNeverIdle) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const bool idle = IdleProcessorNow();
  ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
  EXPECT_FALSE(idle);
}

}  // namespace
}  // namespace velk::raster
