#include "image/effect_table.h"

#include <array>
#include <string>

namespace ImageObj {

namespace {

// Effects join this table as they are written; until then every name is an
// unknown one and does nothing.
constexpr std::array<EffectEntry, 0> kEffects{};

}  // namespace

std::span<const EffectEntry> EffectTable() { return kEffects; }

EffectFunction FindEffect(std::u16string_view lowerName) {
  for (const EffectEntry& entry : EffectTable()) {
    if (lowerName == entry.name) return entry.run;
  }
  return nullptr;
}

void SetEffect(CBaseImage* image, const WCHAR* name, IImageParam* params) {
  if (image == nullptr || name == nullptr || image->GetBitmap() == nullptr) return;
  std::u16string lower(name);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  if (EffectFunction run = FindEffect(lower)) run(image, params);
}

}  // namespace ImageObj
