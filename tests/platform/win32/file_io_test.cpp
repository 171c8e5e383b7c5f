// File conversion handles: a destination written beside its name appears
// only on commit, keeps the permission bits of the file it replaces and is
// written through a link; a file held without sharing is refused to readers.
#include "platform/win32/file_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/errors.h"

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velk-fileio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::u16string W(const std::string& name) const {
    const std::string p = dir_ + "/" + name;
    return std::u16string(p.begin(), p.end());
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};

TEST_F(FileIo, DestinationAppearsOnlyOnCommit) {
  Write("dest", "old");
  ::chmod((dir_ + "/dest").c_str(), 0600);
  {
    velk::FileHandle out;
    ASSERT_EQ(out.CreateBeside(W("dest")), ERROR_SUCCESS);
    ASSERT_EQ(out.Write("new bytes", 9), ERROR_SUCCESS);
    EXPECT_EQ(Read("dest"), "old");
  }  // closed without commit: the destination stays, the part file goes
  EXPECT_EQ(Read("dest"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  velk::FileHandle out;
  ASSERT_EQ(out.CreateBeside(W("dest")), ERROR_SUCCESS);
  ASSERT_EQ(out.Write("new bytes", 9), ERROR_SUCCESS);
  ASSERT_EQ(out.CommitBeside(), ERROR_SUCCESS);
  EXPECT_EQ(Read("dest"), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/dest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileIo, LinksAreFollowedAndFoldersRefused) {
  Write("real", "old");
  fs::create_symlink(dir_ + "/real", dir_ + "/link");
  velk::FileHandle out;
  ASSERT_EQ(out.CreateBeside(W("link")), ERROR_SUCCESS);
  ASSERT_EQ(out.Write("via link", 8), ERROR_SUCCESS);
  ASSERT_EQ(out.CommitBeside(), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link"));
  EXPECT_EQ(Read("real"), "via link");
  fs::create_directory(dir_ + "/folder");
  EXPECT_EQ(out.CreateBeside(W("folder")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(out.CreateBeside(W("missing/x")), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileIo, ReadersMeetAFileHeldWithoutSharing) {
  Write("held", "bytes");
  velk::FileHandle in;
  EXPECT_EQ(in.OpenForReading(W("nothing")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(in.OpenForReading(u""), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(in.OpenForReading(W("")), ERROR_ACCESS_DENIED);  // a folder
  const int fd = ::open((dir_ + "/held").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(in.OpenForReading(W("held")), ERROR_SHARING_VIOLATION);
  ::close(fd);
  ASSERT_EQ(in.OpenForReading(W("held")), ERROR_SUCCESS);
  EXPECT_EQ(in.Size(), 5);
  char buffer[8];
  EXPECT_EQ(in.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(in.Read(buffer, sizeof buffer), 0);
}

}  // namespace
