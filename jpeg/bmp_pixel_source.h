// Reads an uncompressed, bottom-up BMP file as Windows (40- and 64-byte info
// headers) and OS/2 (12-byte info header) write it: 8 bits through a colour
// map, 24 bits, or 32 bits with the fourth byte ignored. Rows come out top row
// first as 8-bit RGB.
//
// The file stores the bottom row first: its rows are read from the end of the
// file backwards, a chunk of rows at a time, so that only a chunk is held.
// Sizes are checked before anything is allocated: the pixel data the header
// announces must be present in the file, so a short file with a huge declared
// size is refused instead of allocating for it. Colour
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
  bool ReadChunkWith(std::uint32_t storedRow);

  long pixelsAt_ = 0;                        // file offset of the stored rows
  std::uint32_t chunkRows_ = 0;              // stored rows a chunk holds at most
  std::unique_ptr<std::uint8_t[]> chunk_;    // stored rows [chunkFirst_, chunkEnd_)
  std::uint32_t chunkFirst_ = 0;             // counted from the bottom row
  std::uint32_t chunkEnd_ = 0;
  std::vector<std::uint8_t> row_;            // the row being delivered, RGB
  std::uint32_t nextRow_ = 0;                // rows delivered so far
};
