// JPEG through libjpeg-turbo. libjpeg reports fatal errors through the error
// manager of jpeg_error.h, which long-jumps back here; only plain data (no
// objects with destructors) lives between setjmp and the jump.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/raster/codecs.h"
#include "platform/raster/exif.h"
#include "platform/raster/jpeg_error.h"
#include "platform/raster/limits.h"

namespace velk::raster {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole
// image; past kMaxJpegScans the file is refused rather than decoded for ever.
void OnProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > static_cast<int>(kMaxJpegScans)) {
    (*cinfo->err->error_exit)(cinfo);
  }
}

// The decoder shows a file that ends a little early as browsers do (what it
// holds, grey below). One whose data ends before half of its picture (in the
// first scan of a multi-scan file) is damaged or hostile: decoding it would
// only fill a picture of the header's size with made-up rows, so it ends the
// decode like an error.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0 || cinfo->err->msg_code != JWRN_JPEG_EOF || !cinfo->is_decompressor) return;
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number <= 1 && 2 * static_cast<std::uint64_t>(d->input_iMCU_row) < d->total_iMCU_rows) {
    (*cinfo->err->error_exit)(cinfo);
  }
}

// The least data the scan that jpeg_read_header stopped at can hold, in
// bits: with Huffman coding every block of a sequential scan codes at least
// a DC and an AC symbol of one bit each, and every block of a progressive DC
// scan at least one bit. Other scans (progressive AC scans with their runs of
// empty blocks, arithmetic coding) have no such floor (0).
std::uint64_t LeastScanBits(const jpeg_decompress_struct& cinfo) {
  if (cinfo.arith_code) return 0;
  const unsigned perBlock = !cinfo.progressive_mode ? 2 : cinfo.Ss == 0 ? 1 : 0;
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const jpeg_component_info* c = cinfo.cur_comp_info[i];
    if (c != nullptr) blocks += static_cast<std::uint64_t>(c->width_in_blocks) * c->height_in_blocks;
  }
  return blocks * perBlock;
}

// What the decoder holds besides the bitmap for a file of several scans: its
// whole coefficient array (64 coefficients of 2 bytes per block of every
// component), in pixels of 4 bytes for the decoded-pixel budget.
std::uint64_t CoefficientPixels(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components) return 0;
  std::uint64_t bytes = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    const std::uint64_t w = (c.width_in_blocks + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
    const std::uint64_t h = (c.height_in_blocks + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
    bytes += w * h * 64 * sizeof(JCOEF);
  }
  return bytes / 4;
}

// Colour pictures are decoded straight into the bitmap's rows when the
// library can write the bitmap's own byte order (B, G, R, A with A = 255):
// the same colour conversion as for RGB output, without a row copy. With a
// library that lacks that output (kDirectSpace JCS_UNKNOWN) RGB rows go
// through ToArgb.
#if defined(JCS_EXTENSIONS) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr J_COLOR_SPACE kDirectSpace = JCS_EXT_BGRA;
constexpr J_COLOR_SPACE kDirectInput = JCS_EXT_BGRX;
#else
constexpr J_COLOR_SPACE kDirectSpace = JCS_UNKNOWN;
constexpr J_COLOR_SPACE kDirectInput = JCS_RGB;
#endif
constexpr JDIMENSION kDirectRows = 16;

// A bitmap as a raw pointer, for code between setjmp and longjmp.
Status CreateRaw(std::int32_t width, std::int32_t height, Bitmap** out) noexcept {
  std::unique_ptr<Bitmap> made;
  Status s = Bitmap::CreateDecoded(width, height, &made);
  *out = made.release();
  return s;
}

// Converts decoded rows of the output colour space into ARGB.
void ToArgb(const JSAMPLE* src, ARGB* dst, int width, J_COLOR_SPACE space, int components, bool adobe_inverted) {
  switch (space) {
    case JCS_GRAYSCALE:
      for (int x = 0; x < width; ++x) dst[x] = MakeArgb(255, src[x], src[x], src[x]);
      break;
    case JCS_CMYK:
      for (int x = 0; x < width; ++x) {
        unsigned c = src[4 * x], m = src[4 * x + 1], y = src[4 * x + 2], k = src[4 * x + 3];
        // Adobe writes CMYK inverted (0 = full ink); plain CMYK is not.
        if (!adobe_inverted) {
          c = 255 - c;
          m = 255 - m;
          y = 255 - y;
          k = 255 - k;
        }
        dst[x] = MakeArgb(255, (c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
      }
      break;
    default:
      for (int x = 0; x < width; ++x) {
        const JSAMPLE* p = src + x * components;
        dst[x] = MakeArgb(255, p[0], p[1], p[2]);
      }
      break;
  }
}

}  // namespace

namespace {

// The decode behind DecodeJpegScaled and DecodeJpegInto: into a bitmap of its
// own (into == null; *out receives it) or into the caller's `into` of exactly
// the output size, without metadata, calling rowsDone as rows are final.
Status Decode(const std::uint8_t* data, std::size_t size, unsigned denominator, Bitmap* into,
              JpegRowsDone rowsDone, void* context, std::unique_ptr<Bitmap>* out, std::uint32_t* fullWidth,
              std::uint32_t* fullHeight) {
  if (data == nullptr || (out == nullptr && into == nullptr) || size < 4 || size > kMaxImageFileBytes) {
    return InvalidParameter;
  }
  if (denominator != 1 && denominator != 2 && denominator != 4 && denominator != 8) return InvalidParameter;
  jpeg_decompress_struct cinfo;
  VelkJpegError err;
  cinfo.err = velk_jpeg_error_init_quiet(&err);  // warnings are not printed
  err.pub.emit_message = OnMessage;
  // Raw pointers only, volatile so that their values survive the long jump.
  Bitmap* volatile bitmap = nullptr;
  JSAMPLE* volatile row = nullptr;
  volatile Status status = InvalidParameter;
  volatile std::uint64_t coefficientCharge = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    delete bitmap;
    delete[] row;
    ReleaseDecodedPixels(coefficientCharge);
    return status;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_progress_mgr progress{};
  progress.progress_monitor = OnProgress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height)) {
    status = OutOfMemory;
    std::longjmp(err.jump, 1);
  }
  // A file far too short for the picture its header claims (a few hundred
  // bytes claiming 10000 x 10000) is refused before anything of that size is
  // allocated: less than half of the least data its first scan can hold.
  if (cinfo.src->bytes_in_buffer < LeastScanBits(cinfo) / 16) std::longjmp(err.jump, 1);
  {
    const std::uint64_t charge = CoefficientPixels(cinfo);
    if (charge != 0 && !ReserveDecodedPixels(charge)) {
      status = OutOfMemory;
      std::longjmp(err.jump, 1);
    }
    coefficientCharge = charge;
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = kDirectSpace != JCS_UNKNOWN ? kDirectSpace : JCS_RGB;
  }
  const bool direct = cinfo.out_color_space == kDirectSpace && kDirectSpace != JCS_UNKNOWN;
  cinfo.scale_num = 1;
  cinfo.scale_denom = denominator;
  jpeg_calc_output_dimensions(&cinfo);
  if (fullWidth != nullptr) *fullWidth = cinfo.image_width;
  if (fullHeight != nullptr) *fullHeight = cinfo.image_height;
  if (into != nullptr) {
    // The caller's bitmap (not ours to free) must be the picture's size.
    if (static_cast<std::int64_t>(into->Width()) != cinfo.output_width ||
        static_cast<std::int64_t>(into->Height()) != cinfo.output_height) {
      std::longjmp(err.jump, 1);
    }
  } else {
    Bitmap* made = nullptr;
    status = CreateRaw(static_cast<std::int32_t>(cinfo.output_width), static_cast<std::int32_t>(cinfo.output_height),
                       &made);
    bitmap = made;
    if (bitmap == nullptr) std::longjmp(err.jump, 1);
  }
  Bitmap* const target = into != nullptr ? into : bitmap;
  // From here a fatal error of the library (a missing Huffman table, a bad
  // scan header) is a damaged file, not the Ok of the allocation.
  status = InvalidParameter;
  // Metadata first: a damaged scan still leaves the header's EXIF readable.
  for (jpeg_saved_marker_ptr m = into != nullptr ? nullptr : cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && IsExifBlock(m->data, m->data_length)) {
      ReadExif(m->data, m->data_length, &bitmap->Properties());
      break;
    }
  }
  jpeg_start_decompress(&cinfo);
  if (direct) {
    // Colour rows land straight in the bitmap, up to kDirectRows at a time.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[kDirectRows];
      const JDIMENSION first = cinfo.output_scanline;
      const JDIMENSION count = std::min<JDIMENSION>(kDirectRows, cinfo.output_height - first);
      for (JDIMENSION i = 0; i < count; ++i) {
        rows[i] = reinterpret_cast<JSAMPROW>(target->Row(static_cast<std::int32_t>(first + i)));
      }
      if (jpeg_read_scanlines(&cinfo, rows, count) == 0) break;
      if (rowsDone != nullptr) rowsDone(context, static_cast<std::int32_t>(cinfo.output_scanline));
    }
  } else {
    row = new (std::nothrow) JSAMPLE[static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components];
    if (row == nullptr) {
      status = OutOfMemory;
      std::longjmp(err.jump, 1);
    }
    const bool adobe = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[1] = {row};
      const JDIMENSION y = cinfo.output_scanline;
      if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
      ToArgb(row, target->Row(static_cast<std::int32_t>(y)), static_cast<int>(cinfo.output_width),
             cinfo.out_color_space, cinfo.output_components, adobe);
      if (rowsDone != nullptr && (cinfo.output_scanline % kDirectRows == 0 || cinfo.output_scanline == cinfo.output_height)) {
        rowsDone(context, static_cast<std::int32_t>(cinfo.output_scanline));
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  delete[] row;
  ReleaseDecodedPixels(coefficientCharge);
  if (into == nullptr) out->reset(bitmap);
  return Ok;
}

}  // namespace

Status DecodeJpeg(const std::uint8_t* data, std::size_t size, std::unique_ptr<Bitmap>* out) {
  return DecodeJpegScaled(data, size, 1, out);
}

Status DecodeJpegScaled(const std::uint8_t* data, std::size_t size, unsigned denominator,
                        std::unique_ptr<Bitmap>* out, std::uint32_t* fullWidth, std::uint32_t* fullHeight) {
  if (out == nullptr) return InvalidParameter;
  return Decode(data, size, denominator, nullptr, nullptr, nullptr, out, fullWidth, fullHeight);
}

Status DecodeJpegInto(const std::uint8_t* data, std::size_t size, Bitmap* into, JpegRowsDone rowsDone,
                      void* context) {
  if (into == nullptr) return InvalidParameter;
  return Decode(data, size, 1, into, rowsDone, context, nullptr, nullptr, nullptr);
}

namespace {

// The encode behind EncodeJpeg and EncodeJpegAsRowsArrive (rowsReady null:
// every row is there).
Status Encode(const Bitmap& bitmap, std::int32_t quality, JpegRowsReady rowsReady, void* context,
              std::vector<std::uint8_t>* out) {
  if (out == nullptr || quality < 0 || quality > 100) return InvalidParameter;
  std::vector<std::uint8_t> exif;
  if (bitmap.Properties().Count() != 0) {
    if (Status s = WriteExif(bitmap.Properties(), &exif); s != Ok) return s;
  }
  jpeg_compress_struct cinfo;
  VelkJpegError err;
  cinfo.err = velk_jpeg_error_init_quiet(&err);  // warnings are not printed
  unsigned char* buffer = nullptr;  // address taken: lives in memory across the jump
  unsigned long buffer_size = 0;
  JSAMPLE* volatile row = nullptr;
  volatile Status failure = GenericError;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    delete[] row;
    return failure;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &buffer_size);
  cinfo.image_width = static_cast<JDIMENSION>(bitmap.Width());
  cinfo.image_height = static_cast<JDIMENSION>(bitmap.Height());
  // The bitmap's rows go in as they are (B, G, R, A; the library skips A)
  // where the library reads that order: the same colour conversion as from
  // RGB rows, without a row copy.
  const bool direct = kDirectSpace != JCS_UNKNOWN;
  cinfo.input_components = direct ? 4 : 3;
  cinfo.in_color_space = direct ? kDirectInput : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);  // baseline tables even at low quality
  jpeg_start_compress(&cinfo, TRUE);
  if (!exif.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  if (!direct) {
    row = new (std::nothrow) JSAMPLE[static_cast<std::size_t>(bitmap.Width()) * 3];
    if (row == nullptr) std::longjmp(err.jump, 1);
  }
  std::int32_t ready = rowsReady == nullptr ? bitmap.Height() : 0;
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto y = static_cast<std::int32_t>(cinfo.next_scanline);
    if (y >= ready) {
      // Waits for the row; no more rows (the filling failed) ends the encode.
      ready = rowsReady(context, y + 1);
      if (ready <= y) {
        failure = Aborted;
        std::longjmp(err.jump, 1);
      }
    }
    if (direct) {
      JSAMPROW rows[kDirectRows];
      const JDIMENSION count = std::min<JDIMENSION>(kDirectRows, static_cast<JDIMENSION>(ready - y));
      for (JDIMENSION i = 0; i < count; ++i) {
        // libjpeg only reads input rows.
        rows[i] = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(bitmap.Row(y + static_cast<std::int32_t>(i))));
      }
      jpeg_write_scanlines(&cinfo, rows, count);
      continue;
    }
    // Transparent pixels are written as their colour; JPEG keeps no alpha.
    const ARGB* src = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      row[3 * x] = RedOf(src[x]);
      row[3 * x + 1] = GreenOf(src[x]);
      row[3 * x + 2] = BlueOf(src[x]);
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  delete[] row;
  Status status = Ok;
  try {
    out->assign(buffer, buffer + buffer_size);
  } catch (const std::bad_alloc&) {
    status = OutOfMemory;
  }
  std::free(buffer);
  return status;
}

}  // namespace

Status EncodeJpeg(const Bitmap& bitmap, std::int32_t quality, std::vector<std::uint8_t>* out) {
  return Encode(bitmap, quality, nullptr, nullptr, out);
}

Status EncodeJpegAsRowsArrive(const Bitmap& bitmap, std::int32_t quality, JpegRowsReady rowsReady, void* context,
                              std::vector<std::uint8_t>* out) {
  if (rowsReady == nullptr) return InvalidParameter;
  return Encode(bitmap, quality, rowsReady, context, out);
}

}  // namespace velk::raster
