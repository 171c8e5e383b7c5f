// PNG through libpng's simplified interface, which reads every PNG colour
// type straight into non-premultiplied B, G, R, A bytes: our memory order.
#include <cstring>
#include <new>

#include <png.h>

#include "platform/raster/codecs.h"
#include "platform/raster/limits.h"

namespace velk::raster {

Status DecodePng(const std::uint8_t* data, std::size_t size, std::unique_ptr<Bitmap>* out) {
  if (data == nullptr || out == nullptr || size > kMaxImageFileBytes) return InvalidParameter;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return InvalidParameter;
  }
  if (!SizeAllowed(image.width, image.height)) {
    png_image_free(&image);
    return OutOfMemory;
  }
  image.format = PNG_FORMAT_BGRA;
  std::unique_ptr<Bitmap> bitmap;
  if (Status s = Bitmap::CreateDecoded(static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), &bitmap);
      s != Ok) {
    png_image_free(&image);
    return s;
  }
  if (!png_image_finish_read(&image, nullptr, bitmap->Pixels(), static_cast<png_int_32>(image.width * 4), nullptr)) {
    png_image_free(&image);
    return InvalidParameter;
  }
  *out = std::move(bitmap);
  return Ok;
}

Status EncodePng(const Bitmap& bitmap, std::vector<std::uint8_t>* out) {
  if (out == nullptr) return InvalidParameter;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.Width());
  image.height = static_cast<png_uint_32>(bitmap.Height());
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, bitmap.Pixels(), 0, nullptr)) {
    png_image_free(&image);
    return GenericError;
  }
  try {
    out->resize(bytes);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  if (!png_image_write_to_memory(&image, out->data(), &bytes, 0, bitmap.Pixels(), 0, nullptr)) {
    png_image_free(&image);
    out->clear();
    return GenericError;
  }
  out->resize(bytes);
  return Ok;
}

}  // namespace velk::raster
