// Feeds arbitrary bytes to the registry store reader: it must never crash,
// and whatever it reads must write out and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::registry::Node root;
  velk::registry::ParseRegistryText(std::string_view(reinterpret_cast<const char*>(data), size), &root);
  std::string text = velk::registry::FormatRegistryText(root);
  velk::registry::Node again;
  if (!velk::registry::ParseRegistryText(text, &again)) std::abort();
  if (velk::registry::FormatRegistryText(again) != text) std::abort();
  return 0;
}
