// ScanDialog: shows the folder being searched and the number of JPEG files
// found while a scan thread walks the source folder (FolderScanner). 300 ms
// after it opens the thread starts; every file found becomes a row of the
// main dialog as it arrives; the dialog closes itself when the walk ends.
// "취소" or closing the window stops the walk after the entry in hand.
//
// GUI thread only. The scan thread reaches the dialogs through queued calls;
// the destructor stops the thread and waits for it, and Qt drops the calls
// still queued for a dialog that is gone.
#pragma once

#include <QDialog>
#include <atomic>
#include <string>
#include <thread>

class MainDialog;
class QLabel;

class ScanDialog : public QDialog {
 public:
  ScanDialog(MainDialog* main, std::string folder, bool recursive);
  ~ScanDialog() override;

 private:
  void StartScan();

  MainDialog* main_;
  std::string folder_;
  bool recursive_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  QLabel* folderLabel_ = nullptr;
  QLabel* countLabel_ = nullptr;
};
