// Files with the Windows semantics the components rely on: moves that never
// replace a taken name (183), replacing moves, the same across file systems,
// opens with and without sharing, and no open of ours through a link.
#include "platform/win32/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/support/temp_folder.h"

namespace {

using velk::test::ReadFileBytes;
using velk::test::TempFolder;
using velk::test::WriteFileBytes;
using velk::FileHandle;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Another file system than the temporary folder's, when the machine has one.
std::string OtherFileSystem(const TempFolder& folder) {
  struct stat a {
  }, b{};
  if (stat(folder.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return {};
  return "/dev/shm";
}

TEST(FileHandle, MovesWithinAndAcrossFileSystems) {
  TempFolder here;
  std::vector<std::string> folders = {here.path()};
  if (const std::string other = OtherFileSystem(here); !other.empty()) folders.push_back(other);
  for (const std::string& folder : folders) {
    TempFolder src;
    const std::string target = folder + "/velk-move-test-" + std::to_string(getpid());
    WriteFileBytes(target, "taken");
    WriteFileBytes(src / "a", "new");
    // A taken name: 183, and both files stay as they were.
    EXPECT_EQ(velk::MoveFileNoReplace(Wide(src / "a"), Wide(target)), ERROR_ALREADY_EXISTS) << folder;
    EXPECT_EQ(ReadFileBytes(target), "taken");
    EXPECT_EQ(ReadFileBytes(src / "a"), "new");
    // Replacing.
    EXPECT_EQ(velk::MoveFileReplace(Wide(src / "a"), Wide(target)), 0u) << folder;
    EXPECT_EQ(ReadFileBytes(target), "new");
    EXPECT_TRUE(src.Files().empty());
    // A free name.
    WriteFileBytes(src / "b", "second");
    ASSERT_EQ(velk::DeleteFileByPath(Wide(target)), 0u);
    EXPECT_EQ(velk::MoveFileNoReplace(Wide(src / "b"), Wide(target)), 0u) << folder;
    EXPECT_EQ(ReadFileBytes(target), "second");
    EXPECT_TRUE(src.Files().empty());
    velk::DeleteFileByPath(Wide(target));
    // A missing source.
    EXPECT_EQ(velk::MoveFileNoReplace(Wide(src / "none"), Wide(target)), ERROR_FILE_NOT_FOUND);
  }
}

TEST(FileHandle, OpensWithoutSharing) {
  TempFolder folder;
  FileHandle writer, second;
  ASSERT_EQ(writer.Open(Wide(folder / "f"), FileHandle::Access::kCreateAlways), 0u);
  EXPECT_EQ(second.Open(Wide(folder / "f"), FileHandle::Access::kOpenAlways), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(writer.Write("abcdef", 6), 0u);
  writer.Close();
  ASSERT_EQ(second.Open(Wide(folder / "f"), FileHandle::Access::kOpenAlways), 0u);  // appends
  ASSERT_EQ(second.Write("gh", 2), 0u);
  EXPECT_TRUE(second.Seek(-3));
  EXPECT_TRUE(second.SetEndOfFile());
  EXPECT_EQ(second.Size(), 5);
  second.Close();
  EXPECT_EQ(ReadFileBytes(folder / "f"), "abcde");
}

TEST(FileHandle, DoesNotFollowLinks) {
  TempFolder folder;
  WriteFileBytes(folder / "real", "keep");
  ASSERT_EQ(symlink((folder / "real").c_str(), (folder / "link").c_str()), 0);
  FileHandle file;
  EXPECT_NE(file.Open(Wide(folder / "link"), FileHandle::Access::kCreateAlways), 0u);
  EXPECT_EQ(ReadFileBytes(folder / "real"), "keep");
}

// Readers share a file with each other, not with a writer; a FIFO or folder
// is refused at once instead of stalling the open.
TEST(FileHandle, SharesReadersOnlyAndRefusesOtherFiles) {
  TempFolder folder;
  WriteFileBytes(folder / "f", "abc");
  FileHandle a, b, writer;
  ASSERT_EQ(a.Open(Wide(folder / "f"), FileHandle::Access::kReadShared), 0u);
  ASSERT_EQ(b.Open(Wide(folder / "f"), FileHandle::Access::kReadShared), 0u);
  EXPECT_EQ(writer.Open(Wide(folder / "f"), FileHandle::Access::kCreateWrite), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(writer.Open(Wide(folder / "f"), FileHandle::Access::kOpenExisting), ERROR_SHARING_VIOLATION);
  char bytes[8] = {};
  EXPECT_EQ(a.Read(bytes, sizeof bytes), 3);
  EXPECT_EQ(std::string(bytes), "abc");
  a.Close();
  b.Close();
  EXPECT_EQ(writer.Open(Wide(folder / "f"), FileHandle::Access::kCreateWrite), 0u);
  EXPECT_EQ(writer.Size(), 0);  // cut once the lock was held
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(a.Open(Wide(folder / "fifo"), FileHandle::Access::kReadShared), ERROR_ACCESS_DENIED);
  EXPECT_EQ(a.Open(Wide(folder.path()), FileHandle::Access::kReadShared), ERROR_ACCESS_DENIED);
}

// CREATE_NEW takes only a free name: neither a file nor a link (even a
// dangling one) of that name is opened or followed.
TEST(FileHandle, CreateNewNeverTakesATakenName) {
  TempFolder folder;
  WriteFileBytes(folder / "taken", "keep");
  ASSERT_EQ(symlink((folder / "missing").c_str(), (folder / "dangling").c_str()), 0);
  FileHandle file;
  EXPECT_EQ(file.Open(Wide(folder / "taken"), FileHandle::Access::kCreateNew), ERROR_FILE_EXISTS);
  EXPECT_EQ(file.Open(Wide(folder / "dangling"), FileHandle::Access::kCreateNew), ERROR_FILE_EXISTS);
  EXPECT_EQ(access((folder / "missing").c_str(), F_OK), -1);
  EXPECT_EQ(ReadFileBytes(folder / "taken"), "keep");
  EXPECT_EQ(file.Open(Wide(folder / "none/f"), FileHandle::Access::kCreateNew), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(file.Open(Wide(folder / "new"), FileHandle::Access::kCreateNew), 0u);
  EXPECT_EQ(file.Write2("ab", 2, "cd", 2), 0u);
  EXPECT_EQ(file.Sync(), 0u);
  file.Close();
  EXPECT_EQ(ReadFileBytes(folder / "new"), "abcd");
}

// A gathered write keeps the pieces' order across more pieces than one
// system call takes, and skips empty ones.
TEST(FileHandle, WriteGatherWritesEveryPieceInOrder) {
  TempFolder folder;
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back(i % 7 == 3 ? std::string() : std::to_string(i) + ",");
  std::vector<FileHandle::Piece> pieces;
  std::string expected;
  for (const std::string& t : texts) {
    pieces.push_back({t.data(), t.size()});
    expected += t;
  }
  FileHandle file;
  ASSERT_EQ(file.Open(Wide(folder / "gathered"), FileHandle::Access::kCreateNew), 0u);
  EXPECT_EQ(file.WriteGather(pieces.data(), pieces.size()), 0u);
  EXPECT_EQ(file.WriteGather(pieces.data(), 0), 0u);
  file.Close();
  EXPECT_EQ(ReadFileBytes(folder / "gathered"), expected);
  EXPECT_EQ(file.WriteGather(pieces.data(), 1), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
