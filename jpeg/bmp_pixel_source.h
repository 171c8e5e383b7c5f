// Reads an uncompressed, bottom-up BMP file as Windows (40- and 64-byte info
// headers) and OS/2 (12-byte info header) write it: 8 bits through a colour
// map, 24 bits, or 32 bits with the fourth byte ignored. Rows come out top row
// first as 8-bit RGB.
//
// The whole image is read before the first row is delivered (the file stores
// the bottom row first). Sizes are checked before anything is allocated: the
// pixel data the header announces must be present in the file, so a short file
// with a huge declared size is refused instead of allocating for it. Colour
// indices are checked against the colour map. One conversion's object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "jpeg/pixel_source.h"

class BmpPixelSource final : public PixelSource {
 public:
  explicit BmpPixelSource(std::FILE* file) : file_(file) {}

  velk::Status Start(j_compress_ptr cinfo) override;
  velk::Status GetRow(JSAMPROW* row) override;
  velk::Status Finish() override { return velk::Status::Ok(); }

 private:
  bool ReadBytes(void* buffer, std::size_t size);

  std::FILE* file_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int bitCount_ = 0;
  std::size_t rowLength_ = 0;                // bytes of a stored row, padded to 4
  std::vector<std::uint8_t> colourMap_;      // mapSize_ entries of R, G, B
  unsigned mapSize_ = 0;
  std::unique_ptr<std::uint8_t[]> pixels_;   // the stored rows, bottom row first
  std::vector<std::uint8_t> row_;            // the row being delivered, RGB
  std::uint32_t nextRow_ = 0;                // rows delivered so far
};
