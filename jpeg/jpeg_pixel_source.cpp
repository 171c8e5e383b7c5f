#include "jpeg/jpeg_pixel_source.h"

JpegPixelSource::~JpegPixelSource() {
  if (created_) velk_jpeg_destroy_decompress(&decoder_);
}

bool JpegPixelSource::CodecFailed() { return Fail(error_.message); }

bool JpegPixelSource::Start(j_compress_ptr cinfo) {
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
  return true;
}

bool JpegPixelSource::GetRow(JSAMPROW* row) {
  JSAMPROW rows[1] = {row_.data()};
  JDIMENSION read = 0;
  if (!velk_jpeg_read_scanlines(&decoder_, rows, 1, &read)) return CodecFailed();
  if (read != 1) return Fail("the JPEG source delivered no row");
  *row = row_.data();
  return true;
}

bool JpegPixelSource::Finish() {
  if (!velk_jpeg_finish_decompress(&decoder_)) return CodecFailed();
  return true;
}
