// The batch tool's dialogs on a real X server (an Xvfb of the test's own):
// a folder scanned, encoded and saved as CSV through the buttons, with a
// screenshot of the finished dialog taken by xwd and checked not to be blank;
// the refusals that keep the originals safe; closing the encode dialog while
// its workers run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <set>

#include "batchtool/csv_report.h"
#include "batchtool/encode_dialog.h"
#include "batchtool/main_dialog.h"
#include "batchtool/pixtrim_strings.h"
#include "batchtool/qt_text.h"
#include "tests/batchtool/pixtrim_test_support.h"
#include "tests/batchtool/virtual_display.h"
#include "tests/jpeg/encoder_registration.h"

namespace {

namespace fs = std::filesystem;
using jpegtest::TempDir;
using pixtrimtest::Snapshot;
using pixtrimtest::WriteJpeg;

// The X server, the registered re-encoder and the application, once for the
// program. The texts are the Korean ones.
class GuiEnvironment : public jpegtest::RegisteredEncoder {
 public:
  void SetUp() override {
    setenv("VELK_UI_LANGUAGE", "ko", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(runtime_.path()));
    jpegtest::RegisteredEncoder::SetUp();
    ASSERT_TRUE(display_.Start()) << "Xvfb did not start";
    static int argc = 1;
    static char name[] = "pixtrim_gui_test";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    application_.reset();
    jpegtest::RegisteredEncoder::TearDown();
  }
  const std::string& display() const { return display_.display(); }

 private:
  TempDir runtime_;
  VirtualDisplay display_;
  std::unique_ptr<QApplication> application_;
};

GuiEnvironment* const kGui =
    static_cast<GuiEnvironment*>(::testing::AddGlobalTestEnvironment(new GuiEnvironment));

// Answers the modal windows that open while a button's handler runs: each
// message box is noted and closed; other dialogs go to `onDialog`.
class ModalWatcher {
 public:
  explicit ModalWatcher(std::function<void(QWidget*)> onDialog = nullptr) : onDialog_(std::move(onDialog)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        messages_.push_back(box->text());
        box->done(QMessageBox::Ok);
      } else if (modal != nullptr && onDialog_) {
        onDialog_(modal);
      }
    });
    timer_.start();
  }
  const QStringList& messages() const { return messages_; }

 private:
  QTimer timer_;
  QStringList messages_;
  std::function<void(QWidget*)> onDialog_;
};

void Click(MainDialog& dialog, const char* button) {
  auto* widget = dialog.findChild<QPushButton*>(button);
  ASSERT_NE(widget, nullptr) << button;
  QTest::mouseClick(widget, Qt::LeftButton);
}

void SetText(MainDialog& dialog, const char* edit, const std::string& text) {
  auto* widget = dialog.findChild<QLineEdit*>(edit);
  ASSERT_NE(widget, nullptr) << edit;
  widget->setText(FromUtf8(text));
}

// A screenshot of the whole screen by xwd, as PNG through ImageMagick.
QImage Screenshot(const std::string& png) {
  const std::string xwd = png + ".xwd";
  const std::string command = "xwd -root -silent -display " + kGui->display() + " -out '" + xwd +
                              "' && convert 'xwd:" + xwd + "' 'png:" + png + "'";
  if (std::system(command.c_str()) != 0) return {};
  fs::remove(xwd);
  return QImage(QString::fromStdString(png));
}

class PixtrimGui : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Path("사진");  // a Korean folder name on the way
    destination_ = dir_.Path("out");
    int quality = 70;
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "2020/d.jpg", "2020/e.jpg", "note.txt"}) {
      WriteJpeg(source_ + "/" + name, quality, 160 + quality, 120);
      quality += 5;
    }
    settings_.sourceFolder = FromUtf8(source_);
    settings_.destFolder = FromUtf8(destination_);
    settings_.scanSubdir = 1;
  }

  TempDir dir_;
  std::string source_;
  std::string destination_;
  PixtrimSettings settings_;
};

TEST_F(PixtrimGui, ScanEncodeSaveAndScreenshot) {
  MainDialog dialog(settings_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), "Crispix");
  EXPECT_EQ(dialog.findChild<QPushButton*>("scan")->text(), QString::fromUtf8("파일 스캔"));

  ModalWatcher watcher;
  Click(dialog, "scan");  // returns when the scan dialog has closed itself
  ASSERT_EQ(dialog.records().size(), 5u);
  auto* list = dialog.findChild<QTableWidget*>("fileList");
  ASSERT_EQ(list->rowCount(), 5);
  EXPECT_EQ(list->item(0, 0)->text(), "/2020/d.jpg");
  EXPECT_EQ(list->item(0, 1)->text(), "85");
  EXPECT_EQ(dialog.findChild<QLabel*>("fileCount")->text(), QString::fromUtf8("5 개"));

  Click(dialog, "optimise");  // returns when every file is answered
  const auto originals = Snapshot(source_);
  for (int row = 0; row < 5; ++row) {
    const JpegFileRecord& record = *dialog.records()[static_cast<std::size_t>(row)];
    ASSERT_TRUE(record.IsDone()) << record.relativeName;
    EXPECT_EQ(record.NewSize(), fs::file_size(destination_ + record.relativeName));
    ASSERT_NE(list->item(row, 3), nullptr);
    EXPECT_EQ(list->item(row, 3)->text(), FromUtf8(FormatFileSize(record.NewSize())));
    EXPECT_TRUE(list->item(row, 4)->text().endsWith('%'));
  }
  EXPECT_EQ(Snapshot(destination_).size(), 5u);
  EXPECT_TRUE(watcher.messages().isEmpty()) << watcher.messages().join('\n').toStdString();

  // The finished dialog, as the X server shows it.
  QTest::qWait(200);
  const std::string png = jpegtest::BuildDir() + "/tests/pixtrim_gui_screenshot.png";
  const QImage screen = Screenshot(png);
  ASSERT_FALSE(screen.isNull()) << "no screenshot from xwd";
  const QRect frame = dialog.frameGeometry().intersected(screen.rect());
  ASSERT_GT(frame.width() * frame.height(), 200 * 200);
  std::set<QRgb> colours;
  std::map<QRgb, int> counts;
  for (int y = frame.top(); y <= frame.bottom(); ++y) {
    for (int x = frame.left(); x <= frame.right(); ++x) ++counts[screen.pixel(x, y)];
  }
  int most = 0;
  for (const auto& [colour, count] : counts) most = std::max(most, count);
  EXPECT_GT(counts.size(), 20u) << "the dialog's area is nearly one colour";
  EXPECT_LT(most, frame.width() * frame.height() * 95 / 100);

  // The report through "CSV 저장".
  const std::string csv = dir_.Path("report.csv");
  dialog.SetCsvPathChooser([&] { return FromUtf8(csv); });
  Click(dialog, "saveCsv");
  ASSERT_EQ(watcher.messages(), QStringList{Text(IDS_CSV_SAVED)});
  const jpegtest::Bytes bytes = jpegtest::ReadFile(csv);
  const std::string report(bytes.begin(), bytes.end());
  EXPECT_EQ(report, CsvReport(dialog.records()));
  EXPECT_NE(report.find("\r\n/2020/d.jpg,85,"), std::string::npos);
  EXPECT_EQ(Snapshot(source_), originals);
}

TEST_F(PixtrimGui, RefusalsKeepTheOriginals) {
  fs::create_directory_symlink(source_, dir_.Path("alias"));
  const auto originals = Snapshot(source_);
  MainDialog dialog(settings_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ModalWatcher watcher;

  // No source folder: nothing is scanned (not the root of the file system).
  SetText(dialog, "sourceFolder", "");
  Click(dialog, "scan");
  EXPECT_TRUE(dialog.records().empty());
  SetText(dialog, "sourceFolder", source_);
  Click(dialog, "scan");
  ASSERT_EQ(dialog.records().size(), 5u);

  const std::string insides[] = {source_, source_ + "/", dir_.Path("alias"), source_ + "/2020", source_ + "/new"};
  for (const std::string& destination : insides) {
    SetText(dialog, "destFolder", destination);
    Click(dialog, "optimise");
  }
  SetText(dialog, "destFolder", "");
  Click(dialog, "optimise");
  // A fixed quality out of range.
  SetText(dialog, "destFolder", destination_);
  dialog.findChild<QAbstractButton*>("qualityOption1")->click();
  SetText(dialog, "quality", "101");
  Click(dialog, "optimise");

  QStringList expected{Text(IDS_NO_SOURCE_FOLDER)};
  for (int i = 0; i < 5; ++i) expected << Text(IDS_DEST_INSIDE_SOURCE);
  expected << Text(IDS_NO_DEST_FOLDER) << Text(IDS_QUALITY_RANGE);
  EXPECT_EQ(watcher.messages(), expected);
  for (const auto& record : dialog.records()) EXPECT_FALSE(record->IsDone());
  EXPECT_EQ(Snapshot(source_), originals);
  EXPECT_FALSE(fs::exists(source_ + "/new"));
  EXPECT_EQ(dialog.settings().qualityOption, 1);
  EXPECT_EQ(dialog.settings().quality, 101);
}

TEST_F(PixtrimGui, ClosingTheEncodeDialogStopsItsWorkers) {
  for (int i = 0; i < 24; ++i) WriteJpeg(source_ + "/many/" + std::to_string(i) + ".jpg", 90, 480, 360);
  MainDialog dialog(settings_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  bool closed = false;
  ModalWatcher watcher([&](QWidget* modal) {
    if (!closed && dynamic_cast<EncodeDialog*>(modal) != nullptr) {
      closed = true;
      modal->close();  // as the window's close button does
    }
  });
  Click(dialog, "scan");
  ASSERT_EQ(dialog.records().size(), 29u);
  Click(dialog, "optimise");  // returns once the dialog has closed
  EXPECT_TRUE(closed);
  // Every file that the list shows as done is complete; nothing else was left.
  std::size_t done = 0;
  for (const auto& record : dialog.records()) {
    if (!record->IsDone()) continue;
    ++done;
    jpegtest::Picture picture;
    EXPECT_TRUE(jpegtest::DecodeJpeg(destination_ + record->relativeName, &picture)) << record->relativeName;
  }
  EXPECT_EQ(fs::exists(destination_) ? Snapshot(destination_).size() : 0u, done);

  // A second run goes on with the rest and skips what is done.
  ModalWatcher quiet;
  Click(dialog, "optimise");
  for (const auto& record : dialog.records()) EXPECT_TRUE(record->IsDone()) << record->relativeName;
  EXPECT_EQ(Snapshot(destination_).size(), 29u);
}

// "취소" with every worker inside a conversion that does not return: the
// dialog closes after the stop wait (60 s in the program, shortened here) and
// the workers, left running, finish into what they share with the pool once
// their conversions return, after the dialog is gone.
TEST_F(PixtrimGui, CancelClosesTheEncodeDialogWhileAWorkerIsBusy) {
  MainDialog dialog(settings_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  {
    ModalWatcher quiet;
    Click(dialog, "scan");
  }
  ASSERT_EQ(dialog.records().size(), 5u);
  auto gate = std::make_shared<pixtrimtest::Gate>();
  EncodeJob job;
  job.sourceFolder = source_;
  job.destinationFolder = destination_;
  job.workers = 2;
  job.stopWait = std::chrono::milliseconds(300);
  job.createEncoder = pixtrimtest::GatedEncoder::Factory(gate);
  {
    EncodeDialog encode(&dialog, dialog.records(), std::move(job));
    QTimer::singleShot(0, &encode, [&] {
      gate->WaitForWaiting(2);
      QTest::mouseClick(encode.findChild<QPushButton*>(), Qt::LeftButton);  // 취소
    });
    encode.exec();  // returns although both workers are busy
  }
  EXPECT_EQ(EncodePool::LiveWorkers(), 2);
  for (const auto& record : dialog.records()) EXPECT_FALSE(record->IsDone());
  gate->Open();
  while (EncodePool::LiveWorkers() != 0) QTest::qWait(10);
  int done = 0;
  for (const auto& record : dialog.records()) done += record->IsDone() ? 1 : 0;
  EXPECT_EQ(done, 2);
}

}  // namespace
