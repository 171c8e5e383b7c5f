#include <cstdint>
#include <vector>

#include "platform/raster/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::raster::PropertyList items;
  if (velk::raster::ReadExif(data, size, &items) == velk::raster::Ok) {
    std::vector<std::uint8_t> again;
    velk::raster::WriteExif(items, &again);
  }
  return 0;
}
