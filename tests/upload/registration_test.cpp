// libvelkupload.so registers itself with velkregsvr (machine-wide or for the
// current user only) and unregisters without leaving anything behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

namespace {

namespace fs = std::filesystem;

class LibraryRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VELK_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    regsvr_ = fs::path(build) / "bin" / "velkregsvr";
    library_ = fs::path(build) / "lib" / "libvelkupload.so";
    dir_ = fs::temp_directory_path() / ("velk-uploadreg-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("VELK_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int RegSvr(const std::string& flags) {
    const std::string cmd = regsvr_.string() + " /s " + flags + " " + library_.string();
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static bool KeyExists(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  static std::u16string DefaultValue(HKEY root, const char16_t* path, const char16_t* name = nullptr) {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return u"<missing>";
    return buffer;
  }

  fs::path regsvr_, library_, dir_;
};

constexpr const char16_t* kTypeLib = u"TypeLib\\{3980783F-1560-4039-9C9B-F38E880BA0D6}\\1.0";
constexpr const char16_t* kAppId = u"AppID\\{ABE7225F-41DA-4F9D-B38D-D56FF0259AB1}";

TEST_F(LibraryRegistration, RegistersTypeLibraryAndAppIdThenRemovesThem) {
  ASSERT_EQ(RegSvr(""), 0);
  EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, kTypeLib), u"velkupload4Lib");
  EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, kAppId), u"velkupload4");
  EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, u"AppID\\velkupload4.DLL", u"AppID"),
            u"{ABE7225F-41DA-4F9D-B38D-D56FF0259AB1}");
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\AppID"));

  ASSERT_EQ(RegSvr("/u"), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLib));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppId));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software"));
}

TEST_F(LibraryRegistration, InstallForUserWritesOnlyTheUsersClasses) {
  ASSERT_EQ(RegSvr("/n /i:USER"), 0);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\AppID\\velkupload4.DLL"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\AppID"));
  EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, kAppId), u"velkupload4");

  ASSERT_EQ(RegSvr("/u /n /i:user"), 0);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes"));
}

}  // namespace
