#include "jpeg/jpeg_pixel_source.h"

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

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
      !velk_jpeg_read_header(&decoder_) || !velk_jpeg_start_decompress(&decoder_)) {
    return CodecFailed();
  }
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
