// Files with the Windows semantics the components rely on: moves that never
// replace a taken name (183), replacing moves, the same across file systems,
// opens with and without sharing, and no open of ours through a link.
#include "platform/win32/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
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

// A replacing move swaps the names: the target names the new file, the old
// one is gone (also from the source's name), a link at the target is
// replaced itself (the file it names is untouched), and a folder is refused.
TEST(FileHandle, ReplacingMoveSwapsWithoutFollowingLinks) {
  TempFolder folder, elsewhere;
  WriteFileBytes(elsewhere / "victim", "victim");
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (folder / "link").c_str()), 0);
  WriteFileBytes(folder / "new", "new");
  EXPECT_EQ(velk::MoveFileReplace(Wide(folder / "new"), Wide(folder / "link")), 0u);
  EXPECT_EQ(ReadFileBytes(folder / "link"), "new");
  EXPECT_EQ(ReadFileBytes(elsewhere / "victim"), "victim");
  velk::FileInfo info;
  ASSERT_TRUE(velk::GetFileInfo(folder / "link", &info, false));
  EXPECT_FALSE(info.link);
  EXPECT_EQ(folder.Files(), std::set<std::string>{"link"});
  ASSERT_EQ(mkdir((folder / "dir").c_str(), 0700), 0);
  WriteFileBytes(folder / "other", "other");
  EXPECT_EQ(velk::MoveFileReplace(Wide(folder / "other"), Wide(folder / "dir")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFileBytes(folder / "other"), "other");
}

// The process's open descriptors.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// What a replacing move replaces is gone at once, whatever it was (a file
// with content, one its owner cannot read, a FIFO, which must not stall the
// move), and what its content held is let go of soon after: no descriptor
// of the process stays open.
TEST(FileHandle, ReplacingMoveLetsGoOfTheReplacedFile) {
  TempFolder folder;
  const std::size_t before = OpenDescriptors();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a file with content", [](const std::string& path) { WriteFileBytes(path, std::string(100000, 'o')); }},
      {"an unreadable file",
       [](const std::string& path) {
         WriteFileBytes(path, "old");
         chmod(path.c_str(), 0);
       }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.make(folder / "target");
      WriteFileBytes(folder / "new", "new");
      ASSERT_EQ(velk::MoveFileReplace(Wide(folder / "new"), Wide(folder / "target")), 0u);
      EXPECT_EQ(ReadFileBytes(folder / "target"), "new");
      EXPECT_EQ(folder.Files(), std::set<std::string>{"target"});
      ASSERT_EQ(velk::DeleteFileByPath(Wide(folder / "target")), 0u);
    }
  }
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    back = OpenDescriptors() <= before;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back) << OpenDescriptors() << " descriptors open, " << before << " before";
}

// A process forked after a replacing move (a test's helper, a server's
// child) has no closer thread of its own: its exit must not wait for one, and
// a move it makes itself still lets go of the replaced file.
TEST(FileHandle, AProcessForkedAfterAReplacingMoveExits) {
  TempFolder folder;
  WriteFileBytes(folder / "target", "old");
  WriteFileBytes(folder / "new", "new");
  ASSERT_EQ(velk::MoveFileReplace(Wide(folder / "new"), Wide(folder / "target")), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriteFileBytes(folder / "again", "again");
    const std::size_t before = OpenDescriptors();
    const bool moved = velk::MoveFileReplace(Wide(folder / "again"), Wide(folder / "target")) == 0;
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
      back = OpenDescriptors() <= before;
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::exit(moved && back && ReadFileBytes(folder / "target") == "again" ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 400 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(done, child) << "the forked process did not exit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder.Files(), std::set<std::string>{"target"});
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

// A new file is private to the account and locked while it is open.
TEST(FileHandle, CreateNewMakesAPrivateLockedFile) {
  TempFolder folder;
  FileHandle file, other;
  ASSERT_EQ(file.Open(Wide(folder / "new"), FileHandle::Access::kCreateNew), 0u);
  struct stat st {};
  ASSERT_EQ(stat((folder / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(other.Open(Wide(folder / "new"), FileHandle::Access::kOpenExisting), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(other.Open(Wide(folder / "new"), FileHandle::Access::kReadShared), ERROR_SHARING_VIOLATION);
  file.Close();
  EXPECT_EQ(other.Open(Wide(folder / "new"), FileHandle::Access::kOpenExisting), 0u);
}

// A delete removes a file or a link (not what it points to), never a folder.
TEST(FileHandle, DeleteRemovesFilesAndLinksButNoFolder) {
  TempFolder folder;
  WriteFileBytes(folder / "real", "keep");
  ASSERT_EQ(symlink((folder / "real").c_str(), (folder / "link").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink((folder / "dir").c_str(), (folder / "dirlink").c_str()), 0);
  EXPECT_EQ(velk::DeleteFileByPath(Wide(folder / "dir")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(access((folder / "dir").c_str(), F_OK), 0);
  EXPECT_EQ(velk::DeleteFileByPath(Wide(folder / "link")), 0u);
  EXPECT_EQ(velk::DeleteFileByPath(Wide(folder / "dirlink")), 0u);
  EXPECT_EQ(access((folder / "dir").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFileBytes(folder / "real"), "keep");
  EXPECT_EQ(velk::DeleteFileByPath(Wide(folder / "real")), 0u);
  EXPECT_EQ(velk::DeleteFileByPath(Wide(folder / "real")), ERROR_FILE_NOT_FOUND);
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

// A path with a NUL names no file: the part before the NUL ("key" of
// "key\0.pdf") is never opened, made, moved or removed in its place.
TEST(FileHandle, PathsWithANulAreRefused) {
  TempFolder folder;
  const std::string key = folder / "cred.key";
  WriteFileBytes(key, "secret");
  const std::u16string nul = Wide(key) + u'\0' + u".pdf";
  const std::u16string newNul = Wide(folder / "evil.asp") + u'\0' + u".upload";

  const std::vector<FileHandle::Access> accesses = {
      FileHandle::Access::kReadShared, FileHandle::Access::kOpenExisting, FileHandle::Access::kCreateWrite,
      FileHandle::Access::kCreateAlways, FileHandle::Access::kOpenAlways, FileHandle::Access::kCreateNew};
  for (const FileHandle::Access access : accesses) {
    for (const std::u16string& path : {nul, newNul}) {
      FileHandle file;
      EXPECT_EQ(file.Open(path, access), ERROR_INVALID_NAME) << static_cast<int>(access);
      EXPECT_FALSE(file.is_open());
    }
  }
  velk::FileInformation info;
  EXPECT_EQ(velk::GetFileInformation(nul, &info), ERROR_INVALID_NAME);
  EXPECT_FALSE(velk::PathExists(nul));
  EXPECT_EQ(velk::DeleteFileByPath(nul), ERROR_INVALID_NAME);
  EXPECT_EQ(velk::MoveFileReplace(nul, Wide(folder / "moved")), ERROR_INVALID_NAME);
  EXPECT_EQ(velk::MoveFileNoReplace(Wide(key), newNul), ERROR_INVALID_NAME);
  std::vector<velk::FoundFile> found;
  EXPECT_EQ(velk::FindFiles(Wide(folder.path()) + u'\0' + u"x", u"*", &found), ERROR_INVALID_NAME);
  velk::Folder dir;
  EXPECT_EQ(velk::Folder::Open(Wide(folder.path()) + u'\0', true, &dir), ERROR_INVALID_NAME);
  ASSERT_EQ(velk::Folder::Open(Wide(folder.path()), false, &dir), 0u);
  velk::Folder child;
  EXPECT_NE(dir.OpenChild(std::u16string(u"sub\0x", 5), true, &child), 0u);
  EXPECT_FALSE(dir.Exists(std::u16string(u"cred.key\0.pdf", 13)));
  EXPECT_NE(dir.Rename(u"cred.key", std::u16string(u"evil.asp\0.upload", 16), true), 0u);
  EXPECT_NE(dir.Remove(std::u16string(u"cred.key\0.pdf", 13)), 0u);

  // The descriptor-level calls refuse it too.
  const std::string raw = key + std::string(1, '\0') + ".pdf";
  EXPECT_FALSE(velk::OpenFile(raw, velk::kOpenRead));
  EXPECT_FALSE(velk::CreateNewFile(folder / "evil.asp" + std::string(1, '\0') + ".upload"));
  EXPECT_EQ(velk::DeleteFile(raw), EINVAL);
  EXPECT_EQ(velk::RenameFile(key, folder / "evil.asp" + std::string(1, '\0')), EINVAL);
  velk::FileInfo fi;
  EXPECT_FALSE(velk::GetFileInfo(raw, &fi));

  EXPECT_EQ(ReadFileBytes(key), "secret");
  EXPECT_FALSE(velk::PathExists(Wide(folder / "evil.asp")));
  EXPECT_FALSE(velk::PathExists(Wide(folder / "moved")));
}
