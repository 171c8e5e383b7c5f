// The encode workers with the real re-encoder, created through the COM
// runtime from a private registry: every file answered and re-encoded once,
// sizes exact, failures reported and skipped, and the originals never written
// whatever path the destination takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "batchtool/encode_pool.h"
#include "platform/com/runtime.h"
#include "tests/batchtool/pixtrim_test_support.h"
#include "tests/jpeg/encoder_registration.h"

namespace {

namespace fs = std::filesystem;
using jpegtest::TempDir;
using pixtrimtest::RecordingListener;
using pixtrimtest::Scan;
using pixtrimtest::Snapshot;
using pixtrimtest::WriteJpeg;
using Records = std::vector<std::shared_ptr<JpegFileRecord>>;

jpegtest::RegisteredEncoder* const kEncoder = static_cast<jpegtest::RegisteredEncoder*>(
    ::testing::AddGlobalTestEnvironment(new jpegtest::RegisteredEncoder));

// Runs a pool over the records to its end.
void RunPool(const Records& records, EncodeJob job, RecordingListener* listener) {
  EncodePool pool(std::move(job), listener);
  pool.Start(records);
  listener->WaitForEnd();
}

EncodeJob JobFor(const std::string& source, const std::string& destination, int workers = 3) {
  EncodeJob job;
  job.sourceFolder = source;
  job.destinationFolder = destination;
  job.workers = workers;
  return job;
}

class EncodePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Path("photos");
    destination_ = dir_.Path("out");
    int quality = 70;
    for (const char* name : {"a.jpg", "b.jpg", "sub/c.jpg", "sub/deeper/d.jpeg", "e.jpg", "f.jpg"}) {
      WriteJpeg(source_ + "/" + name, quality, 80 + quality, 64);
      quality += 5;
    }
    records_ = Scan(source_, true);
    ASSERT_EQ(records_.size(), 6u);
    for (std::size_t i = 0; i < records_.size(); ++i) records_[i]->index = static_cast<int>(i);
    originals_ = Snapshot(source_);
  }

  TempDir dir_;
  std::string source_;
  std::string destination_;
  Records records_;
  std::map<std::string, jpegtest::Bytes> originals_;
};

TEST_F(EncodePoolTest, EveryFileIsReencodedAndAnsweredOnce) {
  RecordingListener listener;
  RunPool(records_, JobFor(source_, destination_), &listener);
  EXPECT_EQ(listener.endings(), 1);
  EXPECT_EQ(listener.encoders(), 3);
  std::map<int, int> once;
  for (int i = 0; i < 6; ++i) once[i] = 1;
  EXPECT_EQ(listener.answers(), once);
  for (const auto& record : records_) {
    const std::string output = destination_ + record->relativeName;
    ASSERT_TRUE(record->IsDone()) << record->relativeName;
    EXPECT_EQ(record->NewSize(), fs::file_size(output));
    jpegtest::JpegLayout layout;
    ASSERT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(output), &layout));
    // Option 0: each file keeps its own qualities; the result is progressive.
    EXPECT_EQ(layout.sofMarker, 0xFFC2);
    EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, record->luminanceQuality));
    jpegtest::Picture picture;
    EXPECT_TRUE(jpegtest::DecodeJpeg(output, &picture));
  }
  // Nothing but the outputs in the destination; the originals untouched.
  EXPECT_EQ(Snapshot(destination_).size(), 6u);
  EXPECT_EQ(Snapshot(source_), originals_);
}

TEST_F(EncodePoolTest, QualityOptions) {
  const JpegFileRecord& first = *records_[0];  // made at quality 70
  ASSERT_EQ(first.relativeName, "/a.jpg");
  const struct {
    int option;
    int quality;
    int decrease;
    int expectLuminance;
    int expectChrominance;
  } cases[] = {
      {QualitySetting::kOwnQuality, 0, 0, 70, 70},
      {QualitySetting::kFixedQuality, 55, 0, 55, 55},   // chrominance 0: the same
      {QualitySetting::kLowerQuality, 0, 10, 60, 60},
      {QualitySetting::kLowerQuality, 0, 0, 70, 70},
      {QualitySetting::kLowerQuality, 0, 50, 20, 20},
  };
  for (const auto& c : cases) {
    QualitySetting setting;
    setting.option = c.option;
    setting.quality = c.quality;
    setting.decrease = c.decrease;
    const auto [luminance, chrominance] = setting.For(first);
    EXPECT_EQ(luminance, c.expectLuminance);
    EXPECT_EQ(chrominance, c.option == QualitySetting::kFixedQuality ? 0 : c.expectChrominance);

    auto record = std::make_shared<JpegFileRecord>();
    record->index = 0;
    record->fullPath = first.fullPath;
    record->relativeName = first.relativeName;
    record->sourceSize = first.sourceSize;
    record->luminanceQuality = first.luminanceQuality;
    record->chrominanceQuality = first.chrominanceQuality;
    const std::string destination = dir_.Path("q" + std::to_string(c.option) + "-" + std::to_string(c.decrease));
    EncodeJob job = JobFor(source_, destination, 1);
    job.quality = setting;
    RecordingListener listener;
    RunPool({record}, job, &listener);
    jpegtest::JpegLayout layout;
    ASSERT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(destination + "/a.jpg"), &layout));
    EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, c.expectLuminance));
    EXPECT_EQ(layout.tables[1], jpegtest::ScaledTable(1, c.expectChrominance));
  }
  // An estimate below the decrease goes to 0, not below.
  JpegFileRecord low;
  low.luminanceQuality = 5;
  low.chrominanceQuality = 0;
  QualitySetting lower;
  lower.option = QualitySetting::kLowerQuality;
  lower.decrease = 10;
  EXPECT_EQ(lower.For(low), (std::pair<int, int>{0, 0}));
}

TEST_F(EncodePoolTest, AFileThatCannotBeReadIsReportedAndSkipped) {
  // One file broken after the scan (its entropy-coded data cut off), one gone.
  jpegtest::Bytes broken = jpegtest::ReadFile(records_[2]->fullPath);
  broken.resize(broken.size() / 3);
  jpegtest::WriteFile(records_[2]->fullPath, broken);
  fs::remove(records_[3]->fullPath);
  originals_ = Snapshot(source_);

  RecordingListener listener;
  RunPool(records_, JobFor(source_, destination_), &listener);
  EXPECT_EQ(listener.answers().size(), 6u);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const bool failing = i == 2 || i == 3;
    EXPECT_EQ(records_[i]->IsDone(), !failing) << records_[i]->relativeName;
    EXPECT_EQ(fs::exists(destination_ + records_[i]->relativeName), !failing) << records_[i]->relativeName;
  }
  EXPECT_EQ(records_[2]->NewSize(), 0u);
  EXPECT_EQ(Snapshot(destination_).size(), 4u);  // no partial file left behind
  EXPECT_EQ(Snapshot(source_), originals_);
}

TEST_F(EncodePoolTest, DoneRecordsAreCountedButNotEncodedAgain) {
  RecordingListener first;
  RunPool(records_, JobFor(source_, destination_), &first);
  fs::remove_all(destination_);
  records_[0]->done.store(false);
  RecordingListener second;
  RunPool(records_, JobFor(source_, destination_), &second);
  EXPECT_EQ(second.answers().size(), 6u);
  // Only the one record that was not done is written again.
  EXPECT_EQ(Snapshot(destination_).size(), 1u);
  EXPECT_TRUE(fs::exists(destination_ + records_[0]->relativeName));
}

TEST_F(EncodePoolTest, OriginalsAreNeverWritten) {
  fs::create_directory_symlink(source_, dir_.Path("alias"));
  fs::create_directory_symlink(source_ + "/sub", dir_.Path("out-link"));
  const std::string cases[] = {
      source_,                      // the source itself
      source_ + "/sub/..",          // the same folder spelt otherwise
      dir_.Path("alias"),           // the same folder through a link
      source_ + "/sub",             // a folder inside the source
      source_ + "/new",             // a new folder inside it
  };
  const std::vector<std::string> entries = pixtrimtest::EntriesBelow(source_);
  for (const std::string& destination : cases) {
    for (const auto& record : records_) record->done.store(false);
    RecordingListener listener;
    RunPool(records_, JobFor(source_, destination), &listener);
    EXPECT_EQ(listener.answers().size(), 6u) << destination;
    for (const auto& record : records_) EXPECT_FALSE(record->IsDone()) << destination << record->relativeName;
    ASSERT_EQ(Snapshot(source_), originals_) << destination;
    // Not even a folder was made in the tree.
    ASSERT_EQ(pixtrimtest::EntriesBelow(source_), entries) << destination;
  }
  // A destination outside the tree whose way leads back in through a link:
  // out-link/deeper/d.jpeg would land on the original sub/deeper/d.jpeg.
  for (const auto& record : records_) record->done.store(false);
  RecordingListener listener;
  auto linked = std::make_shared<JpegFileRecord>();
  linked->index = 0;
  linked->fullPath = records_[1]->fullPath;
  linked->relativeName = "/deeper/d.jpeg";
  RunPool({linked}, JobFor(source_, dir_.Path("out-link")), &listener);
  EXPECT_FALSE(linked->IsDone());
  EXPECT_EQ(Snapshot(source_), originals_);
}

TEST_F(EncodePoolTest, ASourceInsideTheDestinationKeepsItsFiles) {
  // Destination = the source's parent: "/photos/a.jpg" lands beside the
  // source folder, and a relative name that leads back into the source
  // ("/photos/...") is refused.
  auto back = std::make_shared<JpegFileRecord>();
  back->index = 6;
  back->fullPath = records_[0]->fullPath;
  back->relativeName = "/photos/a.jpg";
  Records records = records_;
  records.push_back(back);
  RecordingListener listener;
  RunPool(records, JobFor(source_, dir_.path()), &listener);
  EXPECT_EQ(listener.answers().size(), 7u);
  for (const auto& record : records_) EXPECT_TRUE(record->IsDone()) << record->relativeName;
  EXPECT_FALSE(back->IsDone());
  EXPECT_EQ(Snapshot(source_), originals_);
}

TEST_F(EncodePoolTest, CancelStopsTheWorkersCleanly) {
  Records many;
  for (int copy = 0; copy < 8; ++copy) {
    for (const auto& record : records_) {
      auto clone = std::make_shared<JpegFileRecord>();
      clone->index = static_cast<int>(many.size());
      clone->fullPath = record->fullPath;
      clone->relativeName = "/" + std::to_string(copy) + record->relativeName;
      clone->sourceSize = record->sourceSize;
      clone->luminanceQuality = record->luminanceQuality;
      many.push_back(clone);
    }
  }
  RecordingListener listener;
  {
    EncodePool pool(JobFor(source_, destination_, 2), &listener);
    pool.Start(many);
    pool.Cancel();
  }  // the destructor waits for the workers
  EXPECT_EQ(listener.endings(), 1);
  const std::map<int, int> answers = listener.answers();
  EXPECT_LT(answers.size(), many.size());
  // Every answered file is complete, and nothing else is in the destination.
  std::size_t done = 0;
  for (const auto& record : many) {
    if (!record->IsDone()) continue;
    ++done;
    EXPECT_EQ(answers.count(record->index), 1u);
    jpegtest::Picture picture;
    EXPECT_TRUE(jpegtest::DecodeJpeg(destination_ + record->relativeName, &picture));
  }
  EXPECT_EQ(fs::exists(destination_) ? Snapshot(destination_).size() : 0u, done);
}

// Waits (without a time limit of its own) until no worker of any pool runs.
void WaitForNoLiveWorkers() {
  while (EncodePool::LiveWorkers() != 0) std::this_thread::yield();
}

TEST_F(EncodePoolTest, ABusyWorkerIsLeftAfterTheStopWaitAndFinishesIntoSharedState) {
  auto gate = std::make_shared<pixtrimtest::Gate>();
  EncodeJob job = JobFor(source_, destination_, 2);
  job.stopWait = std::chrono::milliseconds(50);
  job.createEncoder = pixtrimtest::GatedEncoder::Factory(gate);
  RecordingListener listener;
  {
    auto pool = std::make_unique<EncodePool>(std::move(job), &listener);
    pool->Start(records_);
    gate->WaitForWaiting(2);  // both workers are inside a conversion that does not return
    pool->Cancel();
    EXPECT_FALSE(pool->Join());
    EXPECT_EQ(EncodePool::LiveWorkers(), 2);
    pool.reset();  // returns although the workers are still busy
  }
  gate->Open();
  WaitForNoLiveWorkers();
  // The two files in hand were finished and marked; the listener, detached,
  // heard nothing; the records not taken were dropped.
  int done = 0;
  for (const auto& record : records_) done += record->IsDone() ? 1 : 0;
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(listener.answers().empty());
  EXPECT_EQ(listener.endings(), 0);
  EXPECT_EQ(Snapshot(destination_).size(), 2u);
}

TEST_F(EncodePoolTest, JoinWithoutABusyWorkerEndsThemAll) {
  auto gate = std::make_shared<pixtrimtest::Gate>();
  gate->Open();
  EncodeJob job = JobFor(source_, destination_, 2);
  job.createEncoder = pixtrimtest::GatedEncoder::Factory(gate);
  RecordingListener listener;
  EncodePool pool(std::move(job), &listener);
  pool.Start(records_);
  listener.WaitForEnd();
  pool.Cancel();
  EXPECT_TRUE(pool.Join());
  EXPECT_EQ(listener.answers().size(), records_.size());
  for (const auto& record : records_) EXPECT_TRUE(record->IsDone());
}

TEST_F(EncodePoolTest, NoEncoderEndsEveryWorkerWithTheReason) {
  TempDir emptyRegistry;
  setenv("VELK_REGISTRY_DIR", emptyRegistry.path().c_str(), 1);
  RecordingListener listener;
  RunPool(records_, JobFor(source_, destination_, 2), &listener);
  setenv("VELK_REGISTRY_DIR", kEncoder->registryFolder().c_str(), 1);
  EXPECT_EQ(listener.encoders(), 0);
  EXPECT_EQ(listener.creationError(), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(listener.answers().empty());
  EXPECT_FALSE(fs::exists(destination_));
}

TEST(EncodePool, DestinationPaths) {
  JpegFileRecord record;
  record.relativeName = "/sub/a.jpg";
  EXPECT_EQ(EncodePool::DestinationOf("/out", record), "/out/sub/a.jpg");
  EXPECT_EQ(EncodePool::DestinationOf("/out/", record), "/out/sub/a.jpg");
  EXPECT_GE(EncodePool::DefaultWorkerCount(), 1);
  EXPECT_LE(EncodePool::DefaultWorkerCount(), 16);
}

}  // namespace
