// The main of every test program: GoogleTest's, run in the private
// surroundings of tests/support/test_environment.h.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_environment.h"

namespace {

// A test that unset a variable of its own on its way out leaves the next one
// the private value, not the machine's.
class RestoreEnvironment : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite&) override { velk::test::RestoreTestEnvironment(); }
  void OnTestStart(const ::testing::TestInfo&) override { velk::test::RestoreTestEnvironment(); }
  void OnTestEnd(const ::testing::TestInfo&) override { velk::test::RestoreTestEnvironment(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { velk::test::RestoreTestEnvironment(); }
};

}  // namespace

int main(int argc, char** argv) {
  velk::test::IsolateTestProcess();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreEnvironment);
  return RUN_ALL_TESTS();
}
