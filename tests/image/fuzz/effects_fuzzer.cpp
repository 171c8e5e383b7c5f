// Effect dispatch with parameters from arbitrary bytes on small bitmaps: any
// name, any parameter values (texts, integers, reals, booleans) must end
// without a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "image/base_image.h"
#include "image/effect_table.h"
#include "image/image_param.h"
#include "platform/com/ptr.h"

namespace {

// A byte taken modulo the entry count picks the effect, so every byte value maps to some entry of
// the table.
const char16_t* const kNames[] = {
    u"auto-level", u"auto-contrast", u"adjust-color", u"adjust-rgb-color", u"negative", u"sepia",
    u"gaussian-blur", u"sharpen", u"smooth", u"gray-scale", u"jitter", u"noise", u"oil-painting",
    u"highlight-drop-shadow", u"glowing-hot", u"3d-bevel", u"sketch", u"whitening", u"no-such-effect"};

// Parameter names are picked the same way, so one run may pick the same name several times and Add
// sees duplicates too.
const char16_t* const kParams[] = {
    u"low-percent", u"high-percent", u"contrast", u"brightness", u"saturation", u"hue", u"gamma", u"red",
    u"green", u"blue", u"radius", u"weight", u"amount", u"size", u"background-color", u"foreground-color",
    u"blur-radius", u"adjust-level", u"light-degree", u"drop-shadow", u"drop-shadow-color", u"drop-shadow-dist",
    u"drop-shadow-size", u"gradient-overlay", u"gradient-overlay-data", u"gradient-overlay-alpha", u"bevel-emboss",
    u"bevel-size", u"bevel-depth", u"bevel-adjust-brightness"};

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  // Once the input is used up it returns 0 without advancing, so each later read is zero and a run
  // never reads past the end; an empty input gives the first effect, a 1 x 1 bitmap and no
  // parameters.
  std::uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Four bytes make up 32 bits; the last is cast before its shift by 24 because a promoted int
  // shifted that far could overflow.
  std::uint32_t Word() { return Byte() | (Byte() << 8) | (Byte() << 16) | (static_cast<std::uint32_t>(Byte()) << 24); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const char16_t* effect = kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])];
  // Each side is 1 to 24, so the bitmap is never empty and holds at most 576 pixels.
  const int width = 1 + in.Byte() % 24, height = 1 + in.Byte() % 24;
  velk::ComPtr<IImageParam> params;
  if (CreateImageParam(nullptr, iid_of<IImageParam>(), params.ReceiveVoid()) != S_OK) return 0;
  const int count = in.Byte() % 8;
  for (int i = 0; i < count; ++i) {
    const velk::Bstr name(kParams[in.Byte() % (sizeof kParams / sizeof kParams[0])]);
    velk::Variant value;
    // Remainders 3 and 4 both fall to the text case, so text values come about twice as often as
    // each other kind.
    switch (in.Byte() % 5) {
      case 0: value = velk::Variant(static_cast<std::int32_t>(in.Word())); break;
      case 1: {
        double d;
        const std::uint32_t lo = in.Word(), hi = in.Word();
        // The raw 64 bits become the double through memcpy, so NaNs, infinities and denormals
        // reach the effects too.
        const std::uint64_t bits = lo | (static_cast<std::uint64_t>(hi) << 32);
        std::memcpy(&d, &bits, sizeof d);
        value = velk::Variant(d);
        break;
      }
      case 2: value = velk::Variant(in.Byte() % 2 == 0); break;
      default: {
        std::u16string text;
        // Up to 39 code units, each from 0 to 255.
        const int length = in.Byte() % 40;
        for (int k = 0; k < length; ++k) text.push_back(static_cast<char16_t>(in.Byte()));
        value = velk::Variant(std::u16string_view(text));
        break;
      }
    }
    params->Add(name.get(), *value.ptr());
  }
  ImageObj::CBaseImage image;
  if (image.Create(width, height, 0) != 0) return 0;
  velk::raster::ARGB* pixels = image.GetBitmap()->Pixels();
  // width * height is at most 576, inside the created bitmap; pixels read after the input ends are
  // 0.
  for (int i = 0; i < width * height; ++i) pixels[i] = in.Word();
  // Its result is not checked.
  ImageObj::SetEffect(&image, effect, params.get());
  return 0;
}
