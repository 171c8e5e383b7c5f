// The re-encoding component registered by the registration tool into a
// private registry for the whole test program, as a GoogleTest environment:
//
//   [[maybe_unused]] const auto* const kEnvironment =
//       ::testing::AddGlobalTestEnvironment(new jpegtest::RegisteredEncoder);
//
// Needs VELK_BUILD_DIR (set by velk_test) for bin/velkregsvr and
// lib/libvelkpixtrim.so. Unregisters again at the end and checks that the
// class is unknown then.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/com/runtime.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace jpegtest {

inline std::string BuildDir() {
  const char* dir = std::getenv("VELK_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs the registration tool on the component library; its exit code.
inline int RegistrationTool(const std::string& switches) {
  const std::string command =
      "'" + BuildDir() + "/bin/velkregsvr' " + switches + " '" + BuildDir() + "/lib/libvelkpixtrim.so'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RegisteredEncoder : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("VELK_REGISTRY_DIR", registry_.path().c_str(), 1);
    ASSERT_EQ(RegistrationTool("/s"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(RegistrationTool("/u /s"), 0);
    CLSID clsid{};
    EXPECT_NE(CLSIDFromProgID(u"VELK.PixTrim.Encoder", &clsid), S_OK);
  }
  const std::string& registryFolder() const { return registry_.path(); }

 private:
  TempDir registry_;
};

}  // namespace jpegtest
