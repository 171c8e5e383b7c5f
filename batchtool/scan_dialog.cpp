// The scan dialog and its thread (see scan_dialog.h).
#include "batchtool/scan_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "batchtool/folder_scanner.h"
#include "batchtool/main_dialog.h"
#include "batchtool/qt_text.h"
#include "platform/win32/thread.h"

namespace {

constexpr int kStartDelayMs = 300;
constexpr int kDialogDone = 2;

// Hands the walk's findings to the dialogs on the GUI thread.
class QueuedScanSink : public ScanSink {
 public:
  QueuedScanSink(QDialog* dialog, QLabel* folderLabel, QLabel* countLabel, MainDialog* main)
      : dialog_(dialog), folderLabel_(folderLabel), countLabel_(countLabel), main_(main) {}

  void OnFolder(const std::string& folder) override {
    QLabel* label = folderLabel_;
    QMetaObject::invokeMethod(label, [label, text = FromUtf8(folder)] { label->setText(text); }, Qt::QueuedConnection);
  }
  void OnRecord(std::shared_ptr<JpegFileRecord> record) override {
    MainDialog* main = main_;
    QMetaObject::invokeMethod(main, [main, record = std::move(record)]() mutable { main->AddRecord(std::move(record)); },
                              Qt::QueuedConnection);
  }
  void OnCount(int count) override {
    QLabel* label = countLabel_;
    QMetaObject::invokeMethod(label, [label, count] { label->setText(QString::number(count)); }, Qt::QueuedConnection);
  }
  void Finished() {
    QDialog* dialog = dialog_;
    QMetaObject::invokeMethod(dialog, [dialog] { dialog->done(kDialogDone); }, Qt::QueuedConnection);
  }

 private:
  QDialog* dialog_;
  QLabel* folderLabel_;
  QLabel* countLabel_;
  MainDialog* main_;
};

}  // namespace

ScanDialog::ScanDialog(MainDialog* main, std::string folder, bool recursive)
    : QDialog(main), main_(main), folder_(std::move(folder)), recursive_(recursive) {
  setWindowTitle(Text(IDS_SCAN_TITLE));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  folderLabel_ = new QLabel;
  folderLabel_->setObjectName("scanFolder");
  folderLabel_->setMinimumWidth(360);
  countLabel_ = new QLabel(QStringLiteral("0"));
  countLabel_->setObjectName("scanCount");
  grid->addWidget(new QLabel(Text(IDS_SCAN_FOLDER)), 0, 0);
  grid->addWidget(folderLabel_, 0, 1);
  grid->addWidget(new QLabel(Text(IDS_SCAN_FOUND)), 1, 0);
  grid->addWidget(countLabel_, 1, 1);
  layout->addLayout(grid);
  auto* cancel = new QPushButton(Text(IDS_BUTTON_CANCEL));
  layout->addWidget(cancel, 0, Qt::AlignRight);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  QTimer::singleShot(kStartDelayMs, this, &ScanDialog::StartScan);
}

ScanDialog::~ScanDialog() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ScanDialog::StartScan() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, sink = QueuedScanSink(this, folderLabel_, countLabel_, main_)]() mutable {
    SetCurrentThreadPriority(THREAD_PRIORITY_BELOW_NORMAL);
    FolderScanner scanner(folder_, recursive_, &sink);
    scanner.Run(stop_);
    sink.Finished();
  });
}
