#include <cstdint>
#include <memory>

#include "platform/raster/codecs.h"
#include "platform/raster/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::raster::SetMaxImagePixels(1 << 22);
  std::unique_ptr<velk::raster::Bitmap> out;
  const velk::raster::Status full = velk::raster::DecodeImage(data, size, &out);
  if (full == velk::raster::Ok && out == nullptr) __builtin_trap();  // Ok always brings a bitmap
  // A JPEG also at a reduced scale (the image engine's first read), picked by
  // the file's last byte; it fails exactly when the full decode does.
  if (velk::raster::SniffImageFormat(data, size) == velk::raster::ImageFormat::Jpeg) {
    std::unique_ptr<velk::raster::Bitmap> scaled;
    const unsigned denominator = 1u << (data[size - 1] % 4);
    const velk::raster::Status s = velk::raster::DecodeJpegScaled(data, size, denominator, &scaled);
    if ((s == velk::raster::Ok) != (full == velk::raster::Ok) || (s == velk::raster::Ok && scaled == nullptr)) {
      __builtin_trap();
    }
    // Into a bitmap of the caller's (the engine's save while decoding): the
    // same outcome and the same pixels.
    std::unique_ptr<velk::raster::Bitmap> into;
    if (full == velk::raster::Ok && velk::raster::Bitmap::Create(out->Width(), out->Height(), &into) == velk::raster::Ok) {
      if (velk::raster::DecodeJpegInto(data, size, into.get(), nullptr, nullptr) != velk::raster::Ok) __builtin_trap();
      for (std::int32_t y = 0; y < out->Height(); ++y) {
        for (std::int32_t x = 0; x < out->Width(); ++x) {
          if (into->GetPixel(x, y) != out->GetPixel(x, y)) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
