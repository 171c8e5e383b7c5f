#include <cstdint>
#include <memory>

#include "platform/raster/codecs.h"
#include "platform/raster/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::raster::SetMaxImagePixels(1 << 22);
  std::unique_ptr<velk::raster::Bitmap> out;
  velk::raster::DecodeImage(data, size, &out);
  return 0;
}
