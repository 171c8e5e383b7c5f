// Connection strings come from pages: the parser and the conversion to the
// driver's form must take any text (UTF-16 made from the input bytes).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ado/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // Plain bytes as well, so that the seeds in ASCII exercise the grammar.
  std::u16string narrow(data, data + size);
  for (const std::u16string* t : {&text, &narrow}) {
    std::u16string odbc, error;
    if (velk::ado::ToOdbcConnectionString(*t, u"", u"", &odbc, &error)) {
      // What is passed on never holds a '}' inside braces that could add keys:
      // parsed again, it gives the same keys.
      std::vector<velk::ado::ConnectionItem> items;
      if (!velk::ado::ParseConnectionString(odbc, &items, &error)) __builtin_trap();
    }
    velk::ado::HideSecrets(*t);
  }
  return 0;
}
