#include "upload/format_path.h"

#include <cstdarg>

#include "platform/win32/wide_format.h"

int FormatPath(WCHAR (&buffer)[MAX_PATH + 1], const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatWideV(buffer, MAX_PATH + 1, format, args);
  va_end(args);
  return n;
}
