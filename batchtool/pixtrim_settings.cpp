// Per-user settings (see pixtrim_settings.h).
#include "batchtool/pixtrim_settings.h"

#include "batchtool/qt_text.h"

namespace {

constexpr char kOrganisation[] = "Velk";
constexpr char kSection[] = "system";

int ReadInt(QSettings& store, const char* name, int fallback) {
  bool ok = false;
  const int value = store.value(name, fallback).toInt(&ok);
  return ok ? value : fallback;
}

}  // namespace

void PixtrimSettings::Load(QSettings& store) {
  store.beginGroup(kSection);
  sourceFolder = store.value("Source Folder", QString()).toString();
  destFolder = store.value("Dest Folder", QString()).toString();
  scanSubdir = ReadInt(store, "Scan Subdir", 0);
  overwrite = ReadInt(store, "Overwrite", 0);
  qualityOption = ReadInt(store, "QualityOption", 0);
  quality = ReadInt(store, "Quality", 90);
  decQuality = ReadInt(store, "DecQuality", 2);
  store.endGroup();
}

void PixtrimSettings::Save(QSettings& store) const {
  store.beginGroup(kSection);
  store.setValue("Source Folder", sourceFolder);
  store.setValue("Dest Folder", destFolder);
  store.setValue("Scan Subdir", scanSubdir);
  store.setValue("Overwrite", overwrite);
  store.setValue("QualityOption", qualityOption);
  store.setValue("Quality", quality);
  store.setValue("DecQuality", decQuality);
  store.endGroup();
  store.sync();
}

std::unique_ptr<QSettings> OpenPixtrimSettings() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation,
                                     Text(IDS_APP_TITLE));
}
