// MainDialog: the batch tool's window. The user picks a source and a
// destination folder, scans the source for JPEG files (ScanDialog), chooses
// how the quality is set, re-encodes the listed files (EncodeDialog) and
// saves the results as a CSV report.
//
// The list owns one JpegFileRecord per row (records() in row order); a scan
// clears it first. The dialog keeps the settings values it last took from its
// controls: every button and option handler takes them first, and settings()
// answers them for the program to store.
//
// Runs on the GUI thread only. AddRecord and ShowResult are the scan and
// encode dialogs' way in; they are called on the GUI thread too.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batchtool/jpeg_file_record.h"
#include "batchtool/pixtrim_settings.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

class MainDialog : public QDialog {
 public:
  explicit MainDialog(const PixtrimSettings& settings, QWidget* parent = nullptr);
  ~MainDialog() override;

  // The values last taken from the controls.
  const PixtrimSettings& settings() const { return settings_; }
  const std::vector<std::shared_ptr<JpegFileRecord>>& records() const { return records_; }

  // A row for a record the scan found.
  void AddRecord(std::shared_ptr<JpegFileRecord> record);
  // Shows the result of the row's record once it is done.
  void ShowResult(int index);

  // Where "CSV 저장" asks for the file name; the file dialog unless replaced.
  void SetCsvPathChooser(std::function<QString()> chooser) { chooseCsvPath_ = std::move(chooser); }

 private:
  void TakeControlValues();
  void EnableQualityEdits();
  void Browse(QLineEdit* edit);
  void OnScan();
  void OnOptimise();
  void OnSaveCsv();
  void OnAbout();
  void ClearFileList();
  void ShowError(const QString& text);
  QString ChooseCsvPath();

  PixtrimSettings settings_;
  std::vector<std::shared_ptr<JpegFileRecord>> records_;
  std::string scannedFolder_;  // the folder the rows came from
  std::function<QString()> chooseCsvPath_;

  QLineEdit* sourceEdit_ = nullptr;
  QLineEdit* destEdit_ = nullptr;
  QLabel* countLabel_ = nullptr;
  QTableWidget* list_ = nullptr;
  QCheckBox* recursive_ = nullptr;
  QButtonGroup* options_ = nullptr;
  QLineEdit* qualityEdit_ = nullptr;
  QSpinBox* decreaseEdit_ = nullptr;
};
