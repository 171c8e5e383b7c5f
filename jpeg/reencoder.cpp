#include "jpeg/reencoder.h"

#include <cstring>
#include <exception>
#include <memory>

#include "jpeg/bmp_pixel_source.h"
#include "jpeg/codec_guard.h"
#include "jpeg/jpeg_pixel_source.h"
#include "jpeg/quality_ratings.h"
#include "jpeg/replacing_output_file.h"

namespace {

// The compress object and its error manager, destroyed on every path.
class Encoder {
 public:
  Encoder() { cinfo.err = velk_jpeg_error_init(&error); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    if (created) velk_jpeg_destroy_compress(&cinfo);
  }

  bool Create() { return created = velk_jpeg_create_compress(&cinfo) != 0; }

  jpeg_compress_struct cinfo{};
  VelkJpegError error{};
  bool created = false;
};

// An owned stdio stream, closed on every path.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

bool StartsWith(const jpeg_saved_marker_ptr marker, const char* prefix, std::size_t length) {
  return marker->data_length >= 5 && std::memcmp(marker->data, prefix, length) == 0;
}

// The source's markers in file order, without those the encoder writes itself.
bool CopyMarkers(j_compress_ptr cinfo, jpeg_saved_marker_ptr marker) {
  for (; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 && cinfo->write_JFIF_header && StartsWith(marker, "JFIF", 5)) continue;
    if (marker->marker == JPEG_APP0 + 14 && cinfo->write_Adobe_marker && StartsWith(marker, "Adobe", 5)) continue;
    if (!velk_jpeg_write_marker(cinfo, marker->marker, marker->data, marker->data_length)) return false;
  }
  return true;
}

// The scan layout of the output. Always progressive: libjpeg's defaults make
// no scan script, so one is built here, after the colour space is final so
// that it fits the component count. A scan-script search belongs here.
bool ConfigureScans(j_compress_ptr cinfo) { return velk_jpeg_simple_progression(cinfo) != 0; }

// Feeds every row of the pixel source to the encoder. A coefficient-level
// encoder (trellis quantisation) would take the rows here instead.
bool EncodeRows(j_compress_ptr cinfo, PixelSource& source) {
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = nullptr;
    if (!source.GetRow(&row)) return false;
    JSAMPROW rows[1] = {row};
    JDIMENSION written = 0;
    if (!velk_jpeg_write_scanlines(cinfo, rows, 1, &written) || written != 1) return false;
  }
  return true;
}

int Reencode(const char* sourcePath, const char* destinationPath, int luminanceQuality, int chrominanceQuality,
             bool copyMarkers) {
  Encoder encoder;
  if (!encoder.Create()) return kReencodeCodecFailed;
  j_compress_ptr cinfo = &encoder.cinfo;
  cinfo->in_color_space = JCS_RGB;
  cinfo->input_components = 3;
  if (!velk_jpeg_set_defaults(cinfo)) return kReencodeCodecFailed;

  UniqueFile source(std::fopen(sourcePath, "rb"));
  if (!source) return kReencodeSourceNotOpened;
  ReplacingOutputFile destination;
  if (!destination.Open(destinationPath)) return kReencodeDestinationNotOpened;

  const int first = std::getc(source.get());
  if (first == EOF) return kReencodeNotRecognised;
  std::ungetc(first, source.get());
  std::unique_ptr<PixelSource> pixels;
  JpegPixelSource* jpegSource = nullptr;
  if (first == 'B') {
    pixels = std::make_unique<BmpPixelSource>(source.get());
  } else if (first == 0xFF) {
    auto jpeg = std::make_unique<JpegPixelSource>(source.get());
    jpegSource = jpeg.get();
    pixels = std::move(jpeg);
  } else {
    return kReencodeNotRecognised;
  }

  if (!pixels->Start(cinfo) || !velk_jpeg_default_colorspace(cinfo)) return kReencodeCodecFailed;
  cinfo->err->trace_level = 0;
  cinfo->optimize_coding = TRUE;

  char qualities[32];
  std::snprintf(qualities, sizeof qualities, "%d,%d", luminanceQuality, chrominanceQuality);
  if (!SetQualityRatings(cinfo, qualities, false)) return kReencodeCodecFailed;
  if (!ConfigureScans(cinfo)) return kReencodeCodecFailed;

  if (!velk_jpeg_stdio_dest(cinfo, destination.stream()) || !velk_jpeg_start_compress(cinfo, TRUE)) {
    return kReencodeCodecFailed;
  }
  if (copyMarkers && jpegSource != nullptr && !CopyMarkers(cinfo, jpegSource->markers())) {
    return kReencodeCodecFailed;
  }
  if (!EncodeRows(cinfo, *pixels) || !pixels->Finish() || !velk_jpeg_finish_compress(cinfo)) {
    return kReencodeCodecFailed;
  }
  if (!destination.Commit()) return kReencodeCodecFailed;
  return kReencodeDone;
}

}  // namespace

int ReencodeJpegFile(const char* sourcePath, const char* destinationPath, int luminanceQuality,
                     int chrominanceQuality, bool copyMarkers) noexcept {
  try {
    return Reencode(sourcePath, destinationPath, luminanceQuality, chrominanceQuality, copyMarkers);
  } catch (const std::exception&) {
    // Out of memory in our own buffers ends the conversion like a codec
    // error; every object has been released on the way out.
    return kReencodeCodecFailed;
  }
}
