// The string table's texts as Qt strings, for the dialogs (main thread).
#pragma once

#include <QString>
#include <string>

#include "batchtool/pixtrim_strings.h"

// The text of id in the calling thread's UI language.
QString Text(UINT id);
// A text whose "%d" or "%s" takes the value.
QString TextWithNumber(UINT id, int number);
QString TextWithText(UINT id, const std::u16string& value);

inline QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }
inline QString FromUtf16(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
