// The reader that feeds rows to the encoder: BmpPixelSource for BMP files,
// JpegPixelSource for JPEG files. A conversion owns its one pixel source on its
// stack; the source reads from a stream the conversion owns and keeps open for
// the source's whole life. Not shared between threads.
#pragma once

#include <cstdio>
#include <string>

#include <jpeglib.h>

class PixelSource {
 public:
  PixelSource() = default;
  PixelSource(const PixelSource&) = delete;
  PixelSource& operator=(const PixelSource&) = delete;
  virtual ~PixelSource() = default;

  // Reads the headers and sets the encoder's input description (width, height,
  // colour space, component count, precision). False when the source is refused.
  virtual bool Start(j_compress_ptr cinfo) = 0;
  // Delivers the next row, top row first: *row stays valid until the next call.
  virtual bool GetRow(JSAMPROW* row) = 0;
  virtual bool Finish() = 0;

  // Why the last call failed.
  const std::string& error() const { return error_; }

 protected:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

 private:
  std::string error_;
};
