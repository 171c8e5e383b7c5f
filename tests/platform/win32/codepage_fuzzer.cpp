// Fuzzes MultiByteToWideChar on CP949 and UTF-8 (the first input byte picks
// the code page and the flags): the size query must match the conversion, a
// buffer one short must fail cleanly, and the text must survive a round trip
// back to the same code page wherever it decoded without replacements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const UINT codePage = (data[0] & 1) != 0 ? CP_UTF8 : 949;
  const DWORD flags = (data[0] & 2) != 0 ? MB_ERR_INVALID_CHARS : 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);

  const int needed = MultiByteToWideChar(codePage, flags, text, length, nullptr, 0);
  if (needed == 0) {
    if (flags == 0 || GetLastError() != ERROR_NO_UNICODE_TRANSLATION) std::abort();
    return 0;
  }
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  if (MultiByteToWideChar(codePage, flags, text, length, wide.data(), needed) != needed) std::abort();
  if (needed > 1) {
    std::u16string shortBuffer(static_cast<std::size_t>(needed - 1), u'\0');
    if (MultiByteToWideChar(codePage, flags, text, length, shortBuffer.data(), needed - 1) != 0 ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      std::abort();
    }
  }
  if (flags != 0) {
    // Well-formed input: converting back gives the same bytes.
    const std::string back = velk::WideToMultiByte(codePage, wide);
    if (back != std::string(text, static_cast<std::size_t>(length))) std::abort();
  }
  return 0;
}
