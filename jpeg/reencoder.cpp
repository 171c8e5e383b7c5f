#include "jpeg/reencoder.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <exception>
#include <memory>

#include "jpeg/bmp_pixel_source.h"
#include "platform/raster/jpeg_guard.h"
#include "jpeg/coefficient_encoder.h"
#include "jpeg/coefficient_image.h"
#include "jpeg/entropy_rates.h"
#include "jpeg/jpeg_pixel_source.h"
#include "jpeg/quality_ratings.h"
#include "jpeg/scan_search.h"
#include "jpeg/trellis.h"
#include "platform/win32/file_stream.h"
#include "platform/win32/replacement_file.h"
#include "platform/win32/utf.h"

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

bool StartsWith(const jpeg_saved_marker_ptr marker, const char* prefix, std::size_t length) {
  return marker->data_length >= 5 && std::memcmp(marker->data, prefix, length) == 0;
}

// Whether a source marker is one the encoder writes itself.
bool EncoderWritesItsOwn(j_compress_ptr cinfo, const jpeg_saved_marker_ptr marker) {
  return (marker->marker == JPEG_APP0 && cinfo->write_JFIF_header && StartsWith(marker, "JFIF", 5)) ||
         (marker->marker == JPEG_APP0 + 14 && cinfo->write_Adobe_marker && StartsWith(marker, "Adobe", 5));
}

// The source's markers in file order, without those the encoder writes itself.
bool CopyMarkers(j_compress_ptr cinfo, jpeg_saved_marker_ptr marker) {
  for (; marker != nullptr; marker = marker->next) {
    if (EncoderWritesItsOwn(cinfo, marker)) continue;
    if (!velk_jpeg_write_marker(cinfo, marker->marker, marker->data, marker->data_length)) return false;
  }
  return true;
}

// The same markers kept for the encodings from coefficients, which happen
// after the source has been finished (and its saved markers freed).
std::vector<CarriedMarker> CarryMarkers(j_compress_ptr cinfo, jpeg_saved_marker_ptr marker) {
  std::vector<CarriedMarker> carried;
  for (; marker != nullptr; marker = marker->next) {
    if (EncoderWritesItsOwn(cinfo, marker)) continue;
    carried.push_back({marker->marker, std::vector<JOCTET>(marker->data, marker->data + marker->data_length)});
  }
  return carried;
}

// The scan layout of the row path. Always progressive: libjpeg's defaults make
// no scan script, so one is built here, after the colour space is final so
// that it fits the component count. (The coefficient path searches its own.)
bool ConfigureScans(j_compress_ptr cinfo) { return velk_jpeg_simple_progression(cinfo) != 0; }

// Feeds every row of the pixel source to libjpeg's own encoder (the row path).
bool EncodeRows(j_compress_ptr cinfo, PixelSource& source) {
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = nullptr;
    if (!source.GetRow(&row).ok()) return false;
    JSAMPROW rows[1] = {row};
    JDIMENSION written = 0;
    if (!velk_jpeg_write_scanlines(cinfo, rows, 1, &written) || written != 1) return false;
  }
  return true;
}

// The coefficient path holds the whole picture's quantised blocks in memory
// (and libjpeg a copy of them while it encodes); larger pictures take the row
// path, which streams.
constexpr double kMaxCoefficientPathPixels = 50e6;

// The pixel source's rows as the transform reads them.
class SourceRows : public SampleRows {
 public:
  explicit SourceRows(PixelSource& source) : source_(source) {}
  const JSAMPLE* NextRow() override {
    JSAMPROW row = nullptr;
    return source_.GetRow(&row).ok() ? row : nullptr;
  }

 private:
  PixelSource& source_;
};

// The coefficient path: the picture is transformed and quantised here as its
// rows are read, then encoded from its coefficients with the best scan layout
// found.
bool EncodeFromCoefficients(j_compress_ptr cinfo, PixelSource& source, JpegPixelSource* jpegSource,
                            bool copyMarkers, const ReencodeOptions& options, std::FILE* destination) {
  std::vector<CarriedMarker> markers;
  if (copyMarkers && jpegSource != nullptr) markers = CarryMarkers(cinfo, jpegSource->markers());
  SourceRows rows(source);
  CoefficientImage image;
  bool transformed;
  if (options.trellisQuantisation) {
    TrellisSettings settings;
    settings.componentWeight = ComponentErrorWeights(*cinfo);
    TrellisQuantiser trellis(settings, StandardEntropyRates(*cinfo));
    transformed = TransformPicture(*cinfo, rows, trellis, &image);
  } else {
    RoundingQuantiser rounding;
    transformed = TransformPicture(*cinfo, rows, rounding, &image);
  }
  if (!transformed || !source.Finish().ok()) return false;
  EncodedFile file;
  if (options.scanSearch) {
    if (!EncodeSmallestLayout(cinfo, image, markers, &file)) return false;
  } else {
    ScanScript plain;
    if (!PlainProgression(cinfo, &plain) || !EncodeCoefficients(cinfo, image, plain, markers, &file)) return false;
  }
  return std::fwrite(file.data(), 1, file.size(), destination) == file.size();
}

int Reencode(const char* sourcePath, const char* destinationPath, int luminanceQuality, int chrominanceQuality,
             bool copyMarkers, const ReencodeOptions& options) {
  Encoder encoder;
  if (!encoder.Create()) return kReencodeCodecFailed;
  j_compress_ptr cinfo = &encoder.cinfo;
  cinfo->in_color_space = JCS_RGB;
  cinfo->input_components = 3;
  if (!velk_jpeg_set_defaults(cinfo)) return kReencodeCodecFailed;

  velk::UniqueFileStream source;
  if (velk::OpenFileStream(velk::Utf8ToUtf16(sourcePath), velk::FileHandle::Access::kReadShared, &source) != 0) {
    return kReencodeSourceNotOpened;
  }
  velk::ReplacementFile destination;
  if (destination.Create(velk::Utf8ToUtf16(destinationPath)) != 0 || destination.Stream() == nullptr) {
    return kReencodeDestinationNotOpened;
  }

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

  if (!pixels->Start(cinfo).ok() || !velk_jpeg_default_colorspace(cinfo)) return kReencodeCodecFailed;
  cinfo->err->trace_level = 0;
  cinfo->optimize_coding = TRUE;

  char qualities[32];
  std::snprintf(qualities, sizeof qualities, "%d,%d", luminanceQuality, chrominanceQuality);
  if (!SetQualityRatings(cinfo, qualities, false)) return kReencodeCodecFailed;
  if (!ConfigureScans(cinfo)) return kReencodeCodecFailed;

  const double pictureSize = static_cast<double>(cinfo->image_width) * static_cast<double>(cinfo->image_height);
  if ((options.trellisQuantisation || options.scanSearch) && pictureSize <= kMaxCoefficientPathPixels &&
      CanTransformPicture(*cinfo)) {
    if (!EncodeFromCoefficients(cinfo, *pixels, jpegSource, copyMarkers, options, destination.Stream())) {
      return kReencodeCodecFailed;
    }
    if (destination.Commit() != 0) return kReencodeCodecFailed;
    return kReencodeDone;
  }

  if (!velk_jpeg_stdio_dest(cinfo, destination.Stream()) || !velk_jpeg_start_compress(cinfo, TRUE)) {
    return kReencodeCodecFailed;
  }
  if (copyMarkers && jpegSource != nullptr && !CopyMarkers(cinfo, jpegSource->markers())) {
    return kReencodeCodecFailed;
  }
  if (!EncodeRows(cinfo, *pixels) || !pixels->Finish().ok() || !velk_jpeg_finish_compress(cinfo)) {
    return kReencodeCodecFailed;
  }
  if (destination.Commit() != 0) return kReencodeCodecFailed;
  return kReencodeDone;
}

}  // namespace

int ReencodeJpegFile(const char* sourcePath, const char* destinationPath, int luminanceQuality,
                     int chrominanceQuality, bool copyMarkers) noexcept {
  return ReencodeJpegFileWithOptions(sourcePath, destinationPath, luminanceQuality, chrominanceQuality, copyMarkers,
                                     ReencodeOptions{});
}

int ReencodeJpegFileWithOptions(const char* sourcePath, const char* destinationPath, int luminanceQuality,
                                int chrominanceQuality, bool copyMarkers, const ReencodeOptions& options) noexcept {
  try {
    return Reencode(sourcePath, destinationPath, luminanceQuality, chrominanceQuality, copyMarkers, options);
  } catch (const std::exception&) {
    // Out of memory in our own buffers ends the conversion like a codec
    // error; every object has been released on the way out.
    return kReencodeCodecFailed;
  }
}
