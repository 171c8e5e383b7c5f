// The batch tool's settings, per user, through QSettings under the
// organisation "Velk" and the application title "Crispix", section "system":
//
//   "Source Folder"  text     ""   source folder
//   "Dest Folder"    text     ""   destination folder
//   "Scan Subdir"    integer  0    scan sub-folders
//   "Overwrite"      integer  0    read and written back unchanged
//   "QualityOption"  integer  0    0 own quality, 1 fixed quality, 2 lowered
//   "Quality"        integer  90   fixed quality
//   "DecQuality"     integer  2    amount to lower by
//
// A value object; the QSettings it is read from or written to belongs to the
// caller's thread.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

struct PixtrimSettings {
  QString sourceFolder;
  QString destFolder;
  int scanSubdir = 0;
  int overwrite = 0;
  int qualityOption = 0;
  int quality = 90;
  int decQuality = 2;

  // Each value missing from the store takes its default.
  void Load(QSettings& store);
  void Save(QSettings& store) const;
};

// The user's store of the program's settings.
std::unique_ptr<QSettings> OpenPixtrimSettings();
