// EncodeDialog: runs an EncodePool over the main dialog's records and shows
// its progress ("answered/total" and a bar); each answered record's result
// goes to the main dialog's row at once. The dialog closes itself when every
// record is answered.
//
// "취소" or closing the window cancels: the workers finish the files in hand
// (their results still reach the list) and the dialog closes once the last
// worker has ended, or when the job's stop wait (60 s) has passed with a
// worker still busy; such a worker finishes into the state it shares with
// the pool and no longer reports to the dialog. When no worker can create
// the re-encoder, the dialog says so and closes.
//
// GUI thread only; the workers reach it through queued calls.
#pragma once

#include <QDialog>
#include <chrono>
#include <memory>
#include <vector>

#include "batchtool/encode_pool.h"

class MainDialog;
class QLabel;
class QProgressBar;
class QPushButton;

class EncodeDialog : public QDialog, private EncodeListener {
 public:
  EncodeDialog(MainDialog* main, std::vector<std::shared_ptr<JpegFileRecord>> records, EncodeJob job);
  ~EncodeDialog() override;

  void reject() override;

 private:
  // EncodeListener, on the workers.
  void OnAnswered(int index) override;
  void OnWorkersEnded(int encoders, HRESULT creationError) override;

  void Answered(int index);
  void WorkersEnded(int encoders, HRESULT creationError);
  void ShowProgress();

  MainDialog* main_;
  std::vector<std::shared_ptr<JpegFileRecord>> records_;
  std::chrono::milliseconds stopWait_;
  EncodePool pool_;
  int answered_ = 0;
  int total_ = 0;
  bool cancelling_ = false;
  bool ended_ = false;
  QLabel* progressLabel_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};
