// The reader that feeds rows to the encoder: BmpPixelSource for BMP files,
// JpegPixelSource for JPEG files. A conversion owns its one pixel source on its
// stack; the source reads from a stream the conversion owns and keeps open for
// the source's whole life. Not shared between threads.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#include "platform/win32/status.h"

class PixelSource {
 public:
  PixelSource() = default;
  PixelSource(const PixelSource&) = delete;
  PixelSource& operator=(const PixelSource&) = delete;
  virtual ~PixelSource() = default;

  // Reads the headers and sets the encoder's input description (width, height,
  // colour space, component count, precision). A failure when the source is
  // refused (ERROR_INVALID_DATA, or ERROR_HANDLE_EOF for a source cut short),
  // with a text that says why.
  virtual velk::Status Start(j_compress_ptr cinfo) = 0;
  // Delivers the next row, top row first: *row stays valid until the next call.
  virtual velk::Status GetRow(JSAMPROW* row) = 0;
  virtual velk::Status Finish() = 0;
};
