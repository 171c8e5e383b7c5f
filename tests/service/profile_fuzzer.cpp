// Fuzz target: the ini reader over any bytes (every encoding path), and the
// lookups and lists on what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const velk::ProfileText profile = velk::ProfileText::FromBytes(bytes);
  for (const auto& section : profile.SectionNames()) {
    for (const auto& key : profile.KeyNames(section)) (void)profile.Find(section, key);
  }
  (void)profile.Find(u"zksystem", u"zk_permit");
  return 0;
}
