// The scan thread's walk: which files become records, in which order, with
// which relative names and estimates; links, pipes and empty folder texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "batchtool/folder_relation.h"
#include "batchtool/folder_scanner.h"
#include "tests/batchtool/pixtrim_test_support.h"

namespace {

namespace fs = std::filesystem;
using jpegtest::TempDir;
using pixtrimtest::RecordingSink;
using pixtrimtest::Scan;
using pixtrimtest::WriteJpeg;
using Names = std::vector<std::string>;

Names RelativeNamesOf(const std::vector<std::shared_ptr<JpegFileRecord>>& records) {
  Names names;
  for (const auto& record : records) names.push_back(record->relativeName);
  return names;
}

class FolderScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path("photos");
    for (const char* name : {"c.jpg", "a.jpg", "b.jpeg"}) WriteJpeg(root_ + "/" + name, 85);
    WriteJpeg(root_ + "/2020/d.jpg", 60);
    WriteJpeg(root_ + "/2020/deeper/e.JPG", 95);
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(FolderScannerTest, ListsTheRootOrTheWholeTree) {
  EXPECT_EQ(RelativeNamesOf(Scan(root_, false)), (Names{"/a.jpg", "/b.jpeg", "/c.jpg"}));
  EXPECT_EQ(RelativeNamesOf(Scan(root_, true)),
            (Names{"/2020/d.jpg", "/2020/deeper/e.JPG", "/a.jpg", "/b.jpeg", "/c.jpg"}));
}

TEST_F(FolderScannerTest, RecordsCarryPathSizeAndEstimates) {
  RecordingSink sink;
  std::atomic<bool> stop{false};
  // A trailing separator in the folder text changes nothing.
  EXPECT_EQ(FolderScanner(root_ + "//", true, &sink).Run(stop), 5);
  ASSERT_EQ(sink.records.size(), 5u);
  const JpegFileRecord& d = *sink.records[0];
  EXPECT_EQ(d.fullPath, root_ + "/2020/d.jpg");
  EXPECT_EQ(d.sourceSize, fs::file_size(d.fullPath));
  EXPECT_EQ(d.luminanceQuality, 60);
  EXPECT_EQ(d.chrominanceQuality, 60);
  EXPECT_FALSE(d.IsDone());
  EXPECT_EQ(sink.records[1]->luminanceQuality, 95);
  EXPECT_EQ(sink.counts, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sink.folders, (Names{root_, root_ + "/2020", root_ + "/2020/deeper"}));
}

TEST(FolderScanner, ExtensionsAndContentDecide) {
  TempDir dir;
  WriteJpeg(dir.Path("A.JPEG"), 80);
  WriteJpeg(dir.Path("b.Jpg"), 80);
  WriteJpeg(dir.Path("c.jpe"), 80);
  WriteJpeg(dir.Path("noext"), 80);
  jpegtest::WriteFile(dir.Path("png.jpg"), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  jpegtest::WriteFile(dir.Path("empty.jpg"), {});
  fs::create_directory(dir.Path("folder.jpg"));
  EXPECT_EQ(RelativeNamesOf(Scan(dir.path(), false)), (Names{"/A.JPEG", "/b.Jpg"}));
}

TEST(FolderScanner, ExtensionTest) {
  const struct {
    const char* name;
    bool jpeg;
  } cases[] = {{"a.jpg", true}, {"a.JPEG", true}, {"a.tar.jpg", true}, {".jpg", true}, {"a.jpe", false},
               {"a.jpgx", false}, {"ajpg", false}, {"a.jpg.png", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(HasJpegExtension(c.name), c.jpeg) << c.name;
}

TEST(FolderScanner, LinksNeverLeadOutOfTheTree) {
  TempDir dir;
  const std::string root = dir.Path("root");
  const std::string outside = dir.Path("outside");
  WriteJpeg(root + "/in.jpg", 80);
  WriteJpeg(outside + "/secret.jpg", 80);
  fs::create_directory_symlink(outside, root + "/linked-folder");
  fs::create_directory_symlink(root, root + "/loop");
  fs::create_symlink(outside + "/secret.jpg", root + "/linked-out.jpg");
  fs::create_symlink(root + "/in.jpg", root + "/linked-in.jpg");
  fs::create_symlink(root + "/missing.jpg", root + "/dangling.jpg");
  EXPECT_EQ(RelativeNamesOf(Scan(root, true)), (Names{"/in.jpg", "/linked-in.jpg"}));
}

TEST(FolderScanner, APipeWithAJpegNameIsNotOpened) {
  TempDir dir;
  WriteJpeg(dir.Path("a.jpg"), 80);
  ASSERT_EQ(mkfifo(dir.Path("pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(RelativeNamesOf(Scan(dir.path(), false)), (Names{"/a.jpg"}));
}

TEST(FolderScanner, AnEmptyFolderTextFindsNothing) {
  for (const char* text : {"", "   "}) {
    RecordingSink sink;
    std::atomic<bool> stop{false};
    EXPECT_EQ(FolderScanner(text, true, &sink).Run(stop), 0);
    EXPECT_TRUE(sink.folders.empty()) << "a walk started for '" << text << "'";
  }
  EXPECT_EQ(NormaliseFolderText(" /photos/ "), "/photos");
  EXPECT_EQ(NormaliseFolderText("///"), "/");
}

TEST(FolderScanner, AMissingFolderFindsNothing) {
  TempDir dir;
  EXPECT_TRUE(Scan(dir.Path("missing"), true).empty());
}

TEST_F(FolderScannerTest, StopsAfterTheEntryInHand) {
  // A sink that asks to stop at the first record.
  struct StoppingSink : RecordingSink {
    std::atomic<bool>* stop = nullptr;
    void OnRecord(std::shared_ptr<JpegFileRecord> record) override {
      RecordingSink::OnRecord(std::move(record));
      stop->store(true);
    }
  } sink;
  std::atomic<bool> stop{false};
  sink.stop = &stop;
  EXPECT_EQ(FolderScanner(root_, true, &sink).Run(stop), 1);
  EXPECT_EQ(RelativeNamesOf(sink.records), (Names{"/2020/d.jpg"}));
  // The walk did not go on into the next folder.
  EXPECT_EQ(sink.folders, (Names{root_, root_ + "/2020"}));
}

TEST(FolderRelation, SameInsideOrApart) {
  TempDir dir;
  const std::string source = dir.Path("photos");
  fs::create_directories(source + "/sub");
  fs::create_directories(dir.Path("photos2"));
  fs::create_directory_symlink(source, dir.Path("alias"));
  fs::create_directory_symlink(source + "/sub", dir.Path("sub-alias"));
  const struct {
    std::string destination;
    bool inside;
  } cases[] = {
      {source, true},
      {source + "/", true},
      {source + "/sub/../", true},
      {source + "/sub", true},
      {source + "/new/deeper", true},        // does not exist yet
      {dir.Path("alias"), true},             // the same folder by another path
      {dir.Path("alias/new"), true},
      {dir.Path("sub-alias"), true},
      {dir.Path("photos2"), false},          // a name that only begins the same
      {dir.path(), false},                   // the parent
      {dir.Path("elsewhere"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DestinationInsideSource(source, c.destination), c.inside) << c.destination;
}

}  // namespace
