// File operations with the Windows semantics the upload objects rely on:
// moves that never replace a taken name (183), replacing moves, the same
// across file systems, and opens without sharing.
#include "upload/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/win32/errors.h"
#include "tests/upload/upload_test_support.h"

namespace {

using upload_test::ReadFileBytes;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using UploadUtil::CFile;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Another file system than the temporary folder's, when the machine has one.
std::string OtherFileSystem(const TempFolder& folder) {
  struct stat a {
  }, b{};
  if (stat(folder.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return {};
  return "/dev/shm";
}

TEST(FileOps, MovesWithinAndAcrossFileSystems) {
  TempFolder here;
  std::vector<std::string> folders = {here.path()};
  if (const std::string other = OtherFileSystem(here); !other.empty()) folders.push_back(other);
  for (const std::string& folder : folders) {
    TempFolder src;
    const std::string target = folder + "/velk-move-test-" + std::to_string(getpid());
    WriteFileBytes(target, "taken");
    WriteFileBytes(src / "a", "new");
    // A taken name: 183, and both files stay as they were.
    EXPECT_EQ(UploadUtil::MoveFileNoReplace(Wide(src / "a"), Wide(target)), ERROR_ALREADY_EXISTS) << folder;
    EXPECT_EQ(ReadFileBytes(target), "taken");
    EXPECT_EQ(ReadFileBytes(src / "a"), "new");
    // Replacing.
    EXPECT_EQ(UploadUtil::MoveFileReplace(Wide(src / "a"), Wide(target)), 0u) << folder;
    EXPECT_EQ(ReadFileBytes(target), "new");
    EXPECT_TRUE(src.Files().empty());
    // A free name.
    WriteFileBytes(src / "b", "second");
    ASSERT_EQ(UploadUtil::DeleteFileByPath(Wide(target)), 0u);
    EXPECT_EQ(UploadUtil::MoveFileNoReplace(Wide(src / "b"), Wide(target)), 0u) << folder;
    EXPECT_EQ(ReadFileBytes(target), "second");
    EXPECT_TRUE(src.Files().empty());
    UploadUtil::DeleteFileByPath(Wide(target));
    // A missing source.
    EXPECT_EQ(UploadUtil::MoveFileNoReplace(Wide(src / "none"), Wide(target)), ERROR_FILE_NOT_FOUND);
  }
}

TEST(FileOps, OpensWithoutSharing) {
  TempFolder folder;
  CFile writer, second;
  ASSERT_EQ(writer.Open(Wide(folder / "f"), CFile::Mode::kCreateAlways), 0u);
  EXPECT_EQ(second.Open(Wide(folder / "f"), CFile::Mode::kOpenAlways), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(writer.Write("abcdef", 6), 0u);
  writer.Close();
  ASSERT_EQ(second.Open(Wide(folder / "f"), CFile::Mode::kOpenAlways), 0u);  // appends
  ASSERT_EQ(second.Write("gh", 2), 0u);
  EXPECT_TRUE(second.Seek(-3));
  EXPECT_TRUE(second.SetEndOfFile());
  EXPECT_EQ(second.Size(), 5);
  second.Close();
  EXPECT_EQ(ReadFileBytes(folder / "f"), "abcde");
}

TEST(FileOps, DoesNotFollowLinks) {
  TempFolder folder;
  WriteFileBytes(folder / "real", "keep");
  ASSERT_EQ(symlink((folder / "real").c_str(), (folder / "link").c_str()), 0);
  CFile file;
  EXPECT_NE(file.Open(Wide(folder / "link"), CFile::Mode::kCreateAlways), 0u);
  EXPECT_EQ(ReadFileBytes(folder / "real"), "keep");
}

}  // namespace
