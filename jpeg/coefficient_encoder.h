// Encodes a CoefficientImage into a JPEG file in memory with a given scan
// script: the compress object's settings (size, colour space, sampling,
// quantisation tables, JFIF or Adobe header) are used as they are, the
// Huffman tables are optimised for every scan, and the given markers follow
// the encoder's own header. The compress object keeps its settings after an
// encoding, so one object encodes the same picture as often as a search asks.
//
// Works on one conversion's objects; not shared between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "jpeg/coefficient_image.h"
#include "platform/raster/jpeg_guard.h"

// A marker segment carried over from the source: its code and its data.
struct CarriedMarker {
  int code = 0;
  std::vector<JOCTET> data;
};

// One scan of a script: the components (indexes), the spectral band and the
// successive-approximation bits.
using ScanScript = std::vector<jpeg_scan_info>;

// An encoded file: the encoder's own output buffer, taken over as it is, so
// that the file is not copied (into fresh pages) once it is made. Move-only.
class EncodedFile {
 public:
  EncodedFile() = default;
  EncodedFile(const EncodedFile&) = delete;
  EncodedFile& operator=(const EncodedFile&) = delete;
  EncodedFile(EncodedFile&& other) noexcept { swap(other); }
  EncodedFile& operator=(EncodedFile&& other) noexcept {
    EncodedFile taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~EncodedFile() { std::free(data_); }

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const unsigned char* begin() const { return data_; }
  const unsigned char* end() const { return data_ + size_; }
  void swap(EncodedFile& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  bool operator==(const EncodedFile& other) const;

  // Takes a buffer from malloc (or realloc) holding size bytes.
  void Adopt(unsigned char* data, std::size_t size) {
    std::free(data_);
    data_ = data;
    size_ = size;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// False on a codec error, whose text is then in the compress object's error
// manager. `counts`, when not empty, holds the symbol counts of every scan of
// the script (see ScanCosts::Counts): the encoder builds its optimal tables
// from them instead of counting the symbols in a pass of its own, and the file
// is the same.
bool EncodeCoefficients(j_compress_ptr cinfo, const CoefficientImage& image, const ScanScript& script,
                        const std::vector<CarriedMarker>& markers, EncodedFile* file,
                        const std::vector<VelkScanCounts>& counts = {});
