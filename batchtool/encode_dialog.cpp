// The encode dialog (see encode_dialog.h).
#include "batchtool/encode_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "batchtool/main_dialog.h"
#include "batchtool/qt_text.h"
#include "platform/win32/errors.h"

namespace {

constexpr int kDialogDone = 2;

// The system's text for a failure code, or the code itself when it has none.
std::u16string FailureText(HRESULT hr) {
  if (hr == REGDB_E_CLASSNOTREG) return Text(IDS_ENCODER_NOT_REGISTERED).toStdU16String() + u" (0x80040154)";
  std::u16string text = FormatSystemMessage(static_cast<DWORD>(hr));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  if (!text.empty()) return text;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::u16string(code, code + std::char_traits<char>::length(code));
}

}  // namespace

EncodeDialog::EncodeDialog(MainDialog* main, std::vector<std::shared_ptr<JpegFileRecord>> records, EncodeJob job)
    : QDialog(main), main_(main), records_(std::move(records)), stopWait_(job.stopWait), pool_(std::move(job), this) {
  setWindowTitle(Text(IDS_ENCODE_TITLE));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(Text(IDS_ENCODE_PROGRESS)));
  progressLabel_ = new QLabel;
  progressLabel_->setObjectName("encodeProgress");
  row->addWidget(progressLabel_, 1);
  layout->addLayout(row);
  progressBar_ = new QProgressBar;
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setMinimumWidth(360);
  layout->addWidget(progressBar_);
  cancelButton_ = new QPushButton(Text(IDS_BUTTON_CANCEL));
  layout->addWidget(cancelButton_, 0, Qt::AlignRight);
  connect(cancelButton_, &QPushButton::clicked, this, &EncodeDialog::reject);

  total_ = static_cast<int>(records_.size());
  ShowProgress();
  pool_.Start(records_);
}

EncodeDialog::~EncodeDialog() {
  // The workers call into this object: none does once it is detached. A
  // worker still busy after the stop wait finishes on its own.
  pool_.Cancel();
  pool_.Join();
  pool_.DetachListener();
}

void EncodeDialog::reject() {
  if (ended_) {
    done(kDialogDone);
    return;
  }
  // Stop taking files; close once the files in hand are finished, or after
  // the stop wait when a worker is still busy.
  if (cancelling_) return;
  cancelling_ = true;
  cancelButton_->setEnabled(false);
  pool_.Cancel();
  QTimer::singleShot(stopWait_, this, [this] { done(kDialogDone); });
}

void EncodeDialog::OnAnswered(int index) {
  QMetaObject::invokeMethod(this, [this, index] { Answered(index); }, Qt::QueuedConnection);
}

void EncodeDialog::OnWorkersEnded(int encoders, HRESULT creationError) {
  QMetaObject::invokeMethod(this, [this, encoders, creationError] { WorkersEnded(encoders, creationError); },
                            Qt::QueuedConnection);
}

void EncodeDialog::Answered(int index) {
  ++answered_;
  ShowProgress();
  main_->ShowResult(index);
  if (answered_ == total_ && !cancelling_) done(kDialogDone);
}

void EncodeDialog::WorkersEnded(int encoders, HRESULT creationError) {
  ended_ = true;
  if (encoders == 0 && !cancelling_) {
    QMessageBox::critical(this, Text(IDS_APP_TITLE), TextWithText(IDS_NO_ENCODER, FailureText(creationError)));
  }
  done(kDialogDone);
}

void EncodeDialog::ShowProgress() {
  progressLabel_->setText(QStringLiteral("%1/%2").arg(answered_).arg(total_));
  if (total_ > 0) {
    const int position = static_cast<int>(static_cast<long long>(answered_) * 100 / total_);
    if (position > progressBar_->value()) progressBar_->setValue(position);
  }
}
