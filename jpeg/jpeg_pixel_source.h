// Decodes a JPEG source with libjpeg's default output settings and hands its
// rows to the encoder; keeps the source's COM and APP0 to APP15 markers whole,
// in file order, for the marker copy. The decompress object has its own error
// manager and is destroyed with this object. A source that ends early is a
// failure, never a picture padded with grey. One conversion's object.
#pragma once

#include <vector>

#include "platform/raster/jpeg_guard.h"
#include "jpeg/pixel_source.h"

class JpegPixelSource final : public PixelSource {
 public:
  explicit JpegPixelSource(std::FILE* file) : file_(file) {}
  ~JpegPixelSource() override;

  velk::Status Start(j_compress_ptr cinfo) override;
  velk::Status GetRow(JSAMPROW* row) override;
  velk::Status Finish() override;

  // The saved markers; valid from Start until this object is destroyed.
  jpeg_saved_marker_ptr markers() const { return created_ ? decoder_.marker_list : nullptr; }

 private:
  // libjpeg's refusal of the source, with its message.
  velk::Status CodecFailed() const;

  std::FILE* file_;
  VelkJpegError error_{};
  jpeg_decompress_struct decoder_{};
  bool created_ = false;
  std::vector<JSAMPLE> row_;
};
