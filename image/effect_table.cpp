#include "image/effect_table.h"

#include <array>
#include <string>

#include "image/layer_styles.h"
#include "image/named_effects.h"

namespace ImageObj {

namespace {

// In dispatch order: the first equal name runs.
constexpr std::array<EffectEntry, 18> kEffects{{
    {u"auto-level", &EffectAutoLevel},
    {u"auto-contrast", &EffectAutoContrast},
    {u"adjust-color", &EffectAdjustColor},
    {u"adjust-rgb-color", &EffectAdjustRgbColor},
    {u"negative", &EffectNegative},
    {u"sepia", &EffectSepia},
    {u"gaussian-blur", &EffectGaussianBlur},
    {u"sharpen", &EffectSharpen},
    {u"smooth", &EffectSmooth},
    {u"gray-scale", &EffectGrayScale},
    {u"jitter", &EffectJitter},
    {u"noise", &EffectNoise},
    {u"oil-painting", &EffectOilPainting},
    {u"highlight-drop-shadow", &EffectHighlightDropShadow},
    {u"glowing-hot", &EffectGlowingHot},
    {u"3d-bevel", &Effect3dBevel},
    {u"sketch", &EffectSketch},
    {u"whitening", &EffectWhitening},
}};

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
