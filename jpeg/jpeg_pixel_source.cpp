#include "jpeg/jpeg_pixel_source.h"

#include <cstdint>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace {

// The bytes of the source not yet read by libjpeg after the header: what is
// left in the stream past its position, plus what the source manager has
// buffered. -1 when the stream cannot tell its length (a pipe).
long long BytesLeft(std::FILE* file, const jpeg_decompress_struct& decoder) {
  const long at = std::ftell(file);
  if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, at, SEEK_SET) != 0 || end < at) return -1;
  return static_cast<long long>(end - at) + static_cast<long long>(decoder.src->bytes_in_buffer);
}

// Whether the data after the header is far too short for the picture the
// header claims. Checked before jpeg_start_decompress, which for a file of
// several scans (progressive, or components in separate scans) allocates a
// coefficient array for the whole picture (128 bytes per block) before it
// reads any of the data: a few hundred bytes claiming 60000 x 60000 would
// otherwise have it allocate gigabytes only to find the data missing.
// With Huffman coding every block of every component costs at least one bit
// (a progressive DC symbol) or two (a sequential DC and AC symbol); a file
// with less than half of that is damaged or hostile. Arithmetic coding has
// no such floor, so there a multi-scan file must hold at least one byte per
// 64 KiB of the coefficient array it asks for (a real picture holds far more).
bool FarTooShort(const jpeg_decompress_struct& decoder, long long bytesLeft) {
  if (bytesLeft < 0) return false;
  std::uint64_t blocks = 0;
  for (int ci = 0; ci < decoder.num_components; ++ci) {
    const jpeg_component_info& c = decoder.comp_info[ci];
    blocks += static_cast<std::uint64_t>(c.width_in_blocks) * c.height_in_blocks;
  }
  const auto left = static_cast<std::uint64_t>(bytesLeft);
  if (decoder.arith_code) {
    const bool severalScans = decoder.progressive_mode || decoder.comps_in_scan < decoder.num_components;
    return severalScans && left < blocks * 64 * sizeof(JCOEF) / 65536;
  }
  const std::uint64_t leastBits = blocks * (decoder.progressive_mode ? 1 : 2);
  return left < leastBits / 16;
}

}  // namespace

JpegPixelSource::~JpegPixelSource() {
  if (created_) velk_jpeg_destroy_decompress(&decoder_);
}

velk::Status JpegPixelSource::CodecFailed() const {
  return velk::Status::Error(ERROR_INVALID_DATA, velk::Utf8ToUtf16(error_.message));
}

velk::Status JpegPixelSource::Start(j_compress_ptr cinfo) {
  decoder_.err = velk_jpeg_error_init(&error_);
  if (!velk_jpeg_create_decompress(&decoder_)) return CodecFailed();
  created_ = true;
  if (!velk_jpeg_stdio_src(&decoder_, file_) || !velk_jpeg_save_markers(&decoder_) ||
      !velk_jpeg_read_header(&decoder_)) {
    return CodecFailed();
  }
  if (FarTooShort(decoder_, BytesLeft(file_, decoder_))) {
    return velk::Status::Error(ERROR_INVALID_DATA, u"the JPEG data is far too short for the picture its header claims");
  }
  if (!velk_jpeg_start_decompress(&decoder_)) return CodecFailed();
  cinfo->in_color_space = decoder_.out_color_space;
  cinfo->input_components = decoder_.output_components;
  cinfo->data_precision = decoder_.data_precision;
  cinfo->image_width = decoder_.output_width;
  cinfo->image_height = decoder_.output_height;
  cinfo->raw_data_in = FALSE;
  row_.resize(std::size_t{decoder_.output_width} * static_cast<std::size_t>(decoder_.output_components));
  return velk::Status::Ok();
}

velk::Status JpegPixelSource::GetRow(JSAMPROW* row) {
  JSAMPROW rows[1] = {row_.data()};
  JDIMENSION read = 0;
  if (!velk_jpeg_read_scanlines(&decoder_, rows, 1, &read)) return CodecFailed();
  if (read != 1) return velk::Status::Error(ERROR_HANDLE_EOF, u"the JPEG source delivered no row");
  *row = row_.data();
  return velk::Status::Ok();
}

velk::Status JpegPixelSource::Finish() {
  if (!velk_jpeg_finish_decompress(&decoder_)) return CodecFailed();
  return velk::Status::Ok();
}
