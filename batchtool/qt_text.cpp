// String-table texts for Qt (see qt_text.h).
#include "batchtool/qt_text.h"

#include "platform/win32/wide_format.h"

QString Text(UINT id) { return FromUtf16(PixtrimString(id)); }

QString TextWithNumber(UINT id, int number) {
  return FromUtf16(FormatWideString(PixtrimString(id).c_str(), number));
}

QString TextWithText(UINT id, const std::u16string& value) {
  return FromUtf16(FormatWideString(PixtrimString(id).c_str(), value.c_str()));
}
