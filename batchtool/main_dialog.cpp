// The batch tool's main window (see main_dialog.h).
#include "batchtool/main_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "batchtool/about_dialog.h"
#include "batchtool/csv_report.h"
#include "batchtool/encode_dialog.h"
#include "batchtool/folder_relation.h"
#include "batchtool/folder_scanner.h"
#include "batchtool/program_icon.h"
#include "batchtool/qt_text.h"
#include "batchtool/scan_dialog.h"
#include "platform/win32/errors.h"

namespace {

// Folder texts are paths; PATH_MAX bounds them.
constexpr int kMaxFolderText = 4095;
constexpr int kMaxDecrease = 50;

enum Column { kColumnPath, kColumnQuality, kColumnSize, kColumnNewSize, kColumnRate, kColumnCount };

struct ColumnSpec {
  UINT heading;
  Qt::Alignment alignment;
  int width;
};
constexpr ColumnSpec kColumns[kColumnCount] = {
    {IDS_COLUMN_PATH, Qt::AlignLeft, 340},      {IDS_COLUMN_QUALITY, Qt::AlignRight, 50},
    {IDS_COLUMN_SIZE, Qt::AlignRight, 80},      {IDS_COLUMN_NEW_SIZE, Qt::AlignRight, 110},
    {IDS_COLUMN_RATE, Qt::AlignRight, 70},
};

// The file dialog's filters from the table's "name|pattern|...||" text; a
// pattern of every file is "*" here.
QStringList CsvFilters() {
  const QStringList parts = Text(IDS_CSV_FILTER).split(u'|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString name = parts[i];
    filters << name.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
  }
  return filters;
}

QTableWidgetItem* Cell(const QString& text, Qt::Alignment alignment) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(alignment | Qt::AlignVCenter);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

}  // namespace

MainDialog::MainDialog(const PixtrimSettings& settings, QWidget* parent) : QDialog(parent), settings_(settings) {
  setWindowTitle(Text(IDS_APP_TITLE));
  setWindowIcon(ProgramIcon());
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

  auto* layout = new QVBoxLayout(this);

  // The two folders, each with its browse button.
  auto* folders = new QGridLayout;
  sourceEdit_ = new QLineEdit(settings_.sourceFolder);
  sourceEdit_->setObjectName("sourceFolder");
  destEdit_ = new QLineEdit(settings_.destFolder);
  destEdit_->setObjectName("destFolder");
  auto* browseSource = new QPushButton(Text(IDS_BUTTON_BROWSE));
  auto* browseDest = new QPushButton(Text(IDS_BUTTON_BROWSE));
  for (QLineEdit* edit : {sourceEdit_, destEdit_}) edit->setMaxLength(kMaxFolderText);
  folders->addWidget(new QLabel(Text(IDS_LABEL_SOURCE)), 0, 0);
  folders->addWidget(sourceEdit_, 0, 1);
  folders->addWidget(browseSource, 0, 2);
  folders->addWidget(new QLabel(Text(IDS_LABEL_DEST)), 1, 0);
  folders->addWidget(destEdit_, 1, 1);
  folders->addWidget(browseDest, 1, 2);
  layout->addLayout(folders);

  // The list with its heading and row count.
  auto* heading = new QHBoxLayout;
  heading->addWidget(new QLabel(Text(IDS_LABEL_LIST)));
  heading->addStretch();
  countLabel_ = new QLabel;
  countLabel_->setObjectName("fileCount");
  heading->addWidget(countLabel_);
  layout->addLayout(heading);

  list_ = new QTableWidget(0, kColumnCount);
  list_->setObjectName("fileList");
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setShowGrid(true);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
  for (int c = 0; c < kColumnCount; ++c) {
    auto* header = new QTableWidgetItem(Text(kColumns[c].heading));
    header->setTextAlignment(kColumns[c].alignment | Qt::AlignVCenter);
    list_->setHorizontalHeaderItem(c, header);
    list_->setColumnWidth(c, kColumns[c].width);
  }
  list_->horizontalHeader()->setStretchLastSection(true);
  list_->setMinimumSize(680, 260);
  layout->addWidget(list_, 1);

  recursive_ = new QCheckBox(Text(IDS_SCAN_SUBFOLDERS));
  recursive_->setObjectName("scanSubfolders");
  recursive_->setChecked(settings_.scanSubdir != 0);
  layout->addWidget(recursive_);

  // The quality options with their two values.
  auto* group = new QGroupBox(Text(IDS_QUALITY_GROUP));
  auto* groupLayout = new QGridLayout(group);
  options_ = new QButtonGroup(this);
  const UINT optionTexts[] = {IDS_OPTION_OWN, IDS_OPTION_FIXED, IDS_OPTION_LOWER};
  for (int option = 0; option < 3; ++option) {
    auto* radio = new QRadioButton(Text(optionTexts[option]));
    radio->setObjectName(QStringLiteral("qualityOption%1").arg(option));
    options_->addButton(radio, option);
    groupLayout->addWidget(radio, option, 0);
  }
  if (QAbstractButton* chosen = options_->button(settings_.qualityOption)) chosen->setChecked(true);
  qualityEdit_ = new QLineEdit(QString::number(settings_.quality));
  qualityEdit_->setObjectName("quality");
  qualityEdit_->setValidator(new QIntValidator(-999, 999, qualityEdit_));
  qualityEdit_->setMaximumWidth(60);
  auto* qualityRow = new QHBoxLayout;
  qualityRow->addWidget(qualityEdit_);
  qualityRow->addWidget(new QLabel(Text(IDS_QUALITY_HINT)));
  qualityRow->addStretch();
  groupLayout->addLayout(qualityRow, 1, 1);
  decreaseEdit_ = new QSpinBox;
  decreaseEdit_->setObjectName("decrease");
  decreaseEdit_->setRange(0, kMaxDecrease);
  decreaseEdit_->setValue(std::clamp(settings_.decQuality, 0, kMaxDecrease));
  decreaseEdit_->setMaximumWidth(60);
  groupLayout->addWidget(decreaseEdit_, 2, 1, Qt::AlignLeft);
  layout->addWidget(group);

  // The command buttons.
  auto* buttons = new QHBoxLayout;
  auto* about = new QPushButton(Text(IDS_ABOUTBOX));
  auto* scan = new QPushButton(Text(IDS_BUTTON_SCAN));
  scan->setObjectName("scan");
  auto* optimise = new QPushButton(Text(IDS_BUTTON_OPTIMISE));
  optimise->setObjectName("optimise");
  auto* csv = new QPushButton(Text(IDS_BUTTON_CSV));
  csv->setObjectName("saveCsv");
  auto* close = new QPushButton(Text(IDS_BUTTON_CLOSE));
  close->setObjectName("close");
  buttons->addWidget(about);
  buttons->addStretch();
  for (QPushButton* button : {scan, optimise, csv, close}) {
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  about->setAutoDefault(false);
  layout->addLayout(buttons);

  connect(browseSource, &QPushButton::clicked, this, [this] { Browse(sourceEdit_); });
  connect(browseDest, &QPushButton::clicked, this, [this] { Browse(destEdit_); });
  connect(options_, &QButtonGroup::idClicked, this, [this](int) {
    TakeControlValues();
    EnableQualityEdits();
  });
  connect(scan, &QPushButton::clicked, this, &MainDialog::OnScan);
  connect(optimise, &QPushButton::clicked, this, &MainDialog::OnOptimise);
  connect(csv, &QPushButton::clicked, this, &MainDialog::OnSaveCsv);
  connect(about, &QPushButton::clicked, this, &MainDialog::OnAbout);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  EnableQualityEdits();
  countLabel_->setText(TextWithNumber(IDS_FILE_COUNT, 0));
}

MainDialog::~MainDialog() { ClearFileList(); }

void MainDialog::TakeControlValues() {
  settings_.sourceFolder = sourceEdit_->text();
  settings_.destFolder = destEdit_->text();
  settings_.scanSubdir = recursive_->isChecked() ? 1 : 0;
  settings_.qualityOption = std::max(options_->checkedId(), 0);
  bool ok = false;
  const int quality = qualityEdit_->text().trimmed().toInt(&ok);
  if (ok) {
    settings_.quality = quality;
  } else {
    qualityEdit_->setText(QString::number(settings_.quality));
  }
  settings_.decQuality = decreaseEdit_->value();
}

void MainDialog::EnableQualityEdits() {
  qualityEdit_->setEnabled(settings_.qualityOption == QualitySetting::kFixedQuality);
  decreaseEdit_->setEnabled(settings_.qualityOption == QualitySetting::kLowerQuality);
}

void MainDialog::Browse(QLineEdit* edit) {
  TakeControlValues();
  const QString folder = QFileDialog::getExistingDirectory(this, Text(IDS_BROWSE_TITLE), edit->text());
  if (folder.isEmpty()) return;
  edit->setText(folder);
}

void MainDialog::OnScan() {
  TakeControlValues();
  ClearFileList();
  const std::string folder = NormaliseFolderText(ToUtf8(settings_.sourceFolder));
  // An empty text would mean the root of the file system; ask for a folder.
  if (folder.empty()) {
    ShowError(Text(IDS_NO_SOURCE_FOLDER));
    return;
  }
  scannedFolder_ = folder;
  ScanDialog scan(this, folder, settings_.scanSubdir != 0);
  scan.exec();
}

void MainDialog::AddRecord(std::shared_ptr<JpegFileRecord> record) {
  const int row = list_->rowCount();
  list_->insertRow(row);
  list_->setItem(row, kColumnPath, Cell(FromUtf8(record->relativeName), kColumns[kColumnPath].alignment));
  list_->setItem(row, kColumnQuality,
                 Cell(QString::number(record->luminanceQuality), kColumns[kColumnQuality].alignment));
  list_->setItem(row, kColumnSize, Cell(FromUtf8(FormatFileSize(record->sourceSize)), kColumns[kColumnSize].alignment));
  record->index = row;
  records_.push_back(std::move(record));
  countLabel_->setText(TextWithNumber(IDS_FILE_COUNT, list_->rowCount()));
}

void MainDialog::ShowResult(int index) {
  if (index < 0 || index >= static_cast<int>(records_.size())) return;
  const JpegFileRecord& record = *records_[static_cast<std::size_t>(index)];
  if (!record.IsDone()) return;
  const std::uint64_t newSize = record.NewSize();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%5.2f%%", CompressionRate(record.sourceSize, newSize));
  list_->setItem(index, kColumnNewSize, Cell(FromUtf8(FormatFileSize(newSize)), kColumns[kColumnNewSize].alignment));
  list_->setItem(index, kColumnRate, Cell(QString::fromLatin1(rate).trimmed(), kColumns[kColumnRate].alignment));
  list_->scrollToItem(list_->item(index, kColumnPath));
}

void MainDialog::OnOptimise() {
  TakeControlValues();
  const std::string destination = NormaliseFolderText(ToUtf8(settings_.destFolder));
  // An empty text would put the files at the root of the file system.
  if (destination.empty()) {
    ShowError(Text(IDS_NO_DEST_FOLDER));
    return;
  }
  // The originals are never written over: the output goes to another tree.
  if (!records_.empty() && DestinationInsideSource(scannedFolder_, destination)) {
    ShowError(Text(IDS_DEST_INSIDE_SOURCE));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec && ec != std::errc::file_exists) {
    ShowError(FromUtf16(FormatSystemMessage(Win32FromErrno(ec.value()))).trimmed());
    return;
  }
  if (records_.empty()) {
    ShowError(Text(IDS_SCAN_FIRST));
    return;
  }
  if (settings_.qualityOption == QualitySetting::kFixedQuality &&
      (settings_.quality < 0 || settings_.quality > 100)) {
    ShowError(Text(IDS_QUALITY_RANGE));
    return;
  }

  EncodeJob job;
  job.destinationFolder = destination;
  job.sourceFolder = scannedFolder_;
  job.quality.option = settings_.qualityOption;
  job.quality.quality = settings_.quality;
  job.quality.decrease = settings_.decQuality;
  EncodeDialog encode(this, records_, std::move(job));
  encode.exec();
}

QString MainDialog::ChooseCsvPath() {
  if (chooseCsvPath_) return chooseCsvPath_();
  QFileDialog dialog(this);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  dialog.setNameFilters(CsvFilters());
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

void MainDialog::OnSaveCsv() {
  const QString path = ChooseCsvPath();
  if (path.isEmpty()) return;
  DWORD error = ERROR_SUCCESS;
  switch (SaveCsvReport(ToUtf8(path), records_, &error)) {
    case CsvSaveResult::kSaved:
      QMessageBox::information(this, Text(IDS_APP_TITLE), Text(IDS_CSV_SAVED));
      break;
    case CsvSaveResult::kWriteFailed:
      ShowError(TextWithText(IDS_CSV_NOT_WRITTEN, FormatSystemMessage(error)).trimmed());
      break;
    case CsvSaveResult::kNotCreated:
      // A file that cannot be created is passed over without a message.
      break;
  }
}

void MainDialog::OnAbout() {
  AboutDialog about(this);
  about.exec();
}

void MainDialog::ClearFileList() {
  list_->setRowCount(0);
  records_.clear();
  countLabel_->setText(TextWithNumber(IDS_FILE_COUNT, 0));
}

void MainDialog::ShowError(const QString& text) { QMessageBox::critical(this, Text(IDS_APP_TITLE), text); }
