// Shared helpers of the runtime tests: a temporary registry folder per test
// (VELK_REGISTRY_DIR), running velkregsvr, reading a store file back and
// small registry shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/registry_file.h"

namespace velk::test {

// Makes a fresh folder and points VELK_REGISTRY_DIR at it for the test's life.
class RegistryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string MachineFile() const { return dir_ + "/machine.dat"; }
  std::string UserFile() const { return dir_ + "/user.dat"; }

  std::string dir_;
};

// Runs a program with arguments; returns its exit code (-1 when it did not
// exit normally) and its standard output and error together in *output.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// Reads a store file into a tree (an empty tree when the file is missing).
registry::Node ReadStore(const std::string& path);
std::string ReadFile(const std::string& path);

// Sets a REG_SZ (the default value when name is null), creating the key.
LSTATUS SetString(HKEY root, const std::u16string& key, LPCWSTR name, const std::u16string& value);
// Reads a string value; empty optional-like: returns false when missing.
bool GetString(HKEY root, const std::u16string& key, LPCWSTR name, std::u16string* value);

}  // namespace velk::test
