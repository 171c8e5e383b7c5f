// Fuzz target for the readers of outside bytes: the estimator's marker walk,
// the BMP reader and the JPEG source (libjpeg's decoder behind the re-encoder's
// checks, such as the refusal of data far too short for the header's picture).
// The first input byte chooses the reader (bit 0: BMP; else bit 1: JPEG
// source; else the estimator); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "jpeg/bmp_pixel_source.h"
#include "jpeg/jpeg_pixel_source.h"
#include "jpeg/quality_estimator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool bmp = (data[0] & 1) != 0;
  const bool jpeg = !bmp && (data[0] & 2) != 0;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if (file.empty()) file.push_back(0);  // fmemopen refuses an empty buffer
  std::FILE* stream = fmemopen(file.data(), file.size(), "rb");
  if (stream == nullptr) return 0;
  if (bmp) {
    jpeg_compress_struct cinfo{};
    BmpPixelSource source(stream);
    if (source.Start(&cinfo).ok()) {
      for (JDIMENSION row = 0; row < cinfo.image_height; ++row) {
        JSAMPROW pixels = nullptr;
        if (!source.GetRow(&pixels).ok()) break;
      }
      source.Finish();
    }
  } else if (jpeg) {
    jpeg_compress_struct cinfo{};
    JpegPixelSource source(stream);
    if (source.Start(&cinfo).ok()) {
      for (JDIMENSION row = 0; row < cinfo.image_height; ++row) {
        JSAMPROW pixels = nullptr;
        if (!source.GetRow(&pixels).ok()) break;
      }
      source.Finish();
    }
  } else {
    int ql = 0;
    int qc = 0;
    EstimateJpegQualityFromStream(stream, &ql, &qc);
  }
  std::fclose(stream);
  return 0;
}
