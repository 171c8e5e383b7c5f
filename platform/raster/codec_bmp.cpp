// BMP reader and writer of our own. Reads the header sizes found in the wild:
// 12 (OS/2 1.x core), 16-64 (OS/2 2.x), 40, 52, 56, 108 and 124 bytes; 1, 4,
// 8, 16, 24 and 32 bits per pixel; uncompressed, RLE8, RLE4 and bit fields
// (with an alpha mask from the 56-byte header on). Every read is bounded by
// the buffer; sizes are computed in 64 bits.
#include <cstring>
#include <new>
#include <vector>

#include "platform/raster/codecs.h"
#include "platform/raster/limits.h"

namespace velk::raster {
namespace {

enum : std::uint32_t { kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6 };

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One channel of a bit-field pixel, scaled to 0..255.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (mask == 0) return;
    while (((mask >> shift) & 1) == 0) ++shift;
    max = mask >> shift;
  }
  std::uint32_t Get(std::uint32_t px) const {
    if (mask == 0) return 0;
    const std::uint64_t v = (px & mask) >> shift;
    return static_cast<std::uint32_t>((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top-down
  std::uint32_t bpp = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t colors_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool has_masks = false;
  std::size_t palette_at = 0;
  std::uint32_t palette_entry = 4;  // bytes per palette entry
};

Status ReadHeader(const std::uint8_t* data, std::size_t size, Header* h) {
  if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M') return InvalidParameter;
  const std::uint32_t header_size = Le32(data + 14);
  if (header_size < 12 || std::uint64_t{14} + header_size > size) return InvalidParameter;
  const std::uint8_t* p = data + 14;
  if (header_size == 12) {
    h->width = Le16(p + 4);
    h->height = static_cast<std::int16_t>(Le16(p + 6));
    h->bpp = Le16(p + 10);
    h->palette_entry = 3;
  } else {
    if (header_size < 16) return InvalidParameter;
    h->width = static_cast<std::int32_t>(Le32(p + 4));
    h->height = static_cast<std::int32_t>(Le32(p + 8));
    h->bpp = Le16(p + 14);
    if (header_size >= 20) h->compression = Le32(p + 16);
    if (header_size >= 36) h->colors_used = Le32(p + 32);
    const bool os2 = header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 &&
                     header_size != 124;
    if (os2 && h->compression > kBiRle4) return InvalidParameter;  // OS/2 Huffman and RLE24
    if (header_size >= 52) {
      for (int i = 0; i < 3; ++i) h->masks[i] = Le32(p + 40 + 4 * i);
      h->has_masks = h->compression == kBiBitfields || h->compression == kBiAlphaBitfields;
    }
    if (header_size >= 56 && h->has_masks) h->masks[3] = Le32(p + 52);
  }
  h->palette_at = 14 + header_size;
  if (header_size == 40 && (h->compression == kBiBitfields || h->compression == kBiAlphaBitfields)) {
    const int n = h->compression == kBiBitfields ? 3 : 4;
    if (h->palette_at + 4u * n > size) return InvalidParameter;
    for (int i = 0; i < n; ++i) h->masks[i] = Le32(data + h->palette_at + 4 * i);
    h->palette_at += 4u * n;
    h->has_masks = true;
  }
  if (h->width <= 0 || h->height == 0) return InvalidParameter;
  return Ok;
}

class PixelWriter {
 public:
  PixelWriter(Bitmap* bitmap, bool top_down) : bitmap_(bitmap), top_down_(top_down) {}
  ARGB* Row(std::int64_t file_row) {
    const auto y = static_cast<std::int32_t>(top_down_ ? file_row : bitmap_->Height() - 1 - file_row);
    return bitmap_->Row(y);
  }

 private:
  Bitmap* bitmap_;
  bool top_down_;
};

void DecodeRle(const std::uint8_t* src, std::size_t size, bool rle4, const std::vector<ARGB>& palette,
               Bitmap* bitmap, PixelWriter* rows) {
  const std::int64_t w = bitmap->Width(), h = bitmap->Height();
  std::int64_t x = 0, y = 0;
  std::size_t i = 0;
  auto put = [&](std::uint32_t index) {
    if (x < w && y < h) rows->Row(y)[x] = index < palette.size() ? palette[index] : 0xFF000000u;
    ++x;
  };
  while (i + 1 < size && y < h) {
    const std::uint8_t count = src[i], value = src[i + 1];
    i += 2;
    if (count != 0) {
      for (int k = 0; k < count; ++k) put(rle4 ? (k % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      if (i + 1 >= size) return;
      x += src[i];
      y += src[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
      const std::size_t bytes = rle4 ? (value + 1u) / 2 : value;
      if (i + bytes > size) return;
      for (int k = 0; k < value; ++k) {
        put(rle4 ? (k % 2 == 0 ? src[i + k / 2] >> 4 : src[i + k / 2] & 15) : src[i + k]);
      }
      i += (bytes + 1) & ~std::size_t{1};
    }
  }
}

}  // namespace

Status DecodeBmp(const std::uint8_t* data, std::size_t size, std::unique_ptr<Bitmap>* out) {
  if (data == nullptr || out == nullptr || size > kMaxImageFileBytes) return InvalidParameter;
  Header h;
  if (Status s = ReadHeader(data, size, &h); s != Ok) return s;
  const bool top_down = h.height < 0;
  const std::int64_t width = h.width, height = top_down ? -h.height : h.height;
  switch (h.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return InvalidParameter;
  }
  const bool rle = h.compression == kBiRle8 || h.compression == kBiRle4;
  if ((h.compression == kBiRle8 && h.bpp != 8) || (h.compression == kBiRle4 && h.bpp != 4) ||
      (h.has_masks && h.bpp != 16 && h.bpp != 32) ||
      (h.compression != kBiRgb && !rle && !h.has_masks) || (rle && top_down)) {
    return InvalidParameter;
  }
  if (!SizeAllowed(width, height)) return OutOfMemory;

  const std::uint32_t bits_at = Le32(data + 10);
  if (bits_at >= size) return InvalidParameter;
  // The palette ends where the pixels begin (when they follow it).
  const std::size_t palette_end = bits_at > h.palette_at ? bits_at : size;
  std::vector<ARGB> palette;
  try {
    if (h.bpp <= 8) {
      std::uint64_t n = h.colors_used != 0 ? h.colors_used : (1u << h.bpp);
      if (n > 256) n = 256;
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t at = h.palette_at + k * h.palette_entry;
        if (at + 3 > palette_end) break;
        palette.push_back(MakeArgb(255, data[at + 2], data[at + 1], data[at]));
      }
      if (palette.empty()) return InvalidParameter;
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }

  const std::uint8_t* bits = data + bits_at;
  const std::size_t bits_size = size - bits_at;

  std::unique_ptr<Bitmap> bitmap;
  if (Status s = Bitmap::CreateDecoded(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), &bitmap); s != Ok) {
    return s;
  }
  PixelWriter rows(bitmap.get(), top_down);
  if (rle) {
    DecodeRle(bits, bits_size, h.compression == kBiRle4, palette, bitmap.get(), &rows);
    *out = std::move(bitmap);
    return Ok;
  }

  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * h.bpp + 31) / 32 * 4;
  if (stride * static_cast<std::uint64_t>(height) > bits_size) return InvalidParameter;

  Channel red, green, blue, alpha;
  if (h.has_masks) {
    red = Channel(h.masks[0]);
    green = Channel(h.masks[1]);
    blue = Channel(h.masks[2]);
    alpha = Channel(h.masks[3]);
  } else if (h.bpp == 16) {
    red = Channel(0x7C00);
    green = Channel(0x03E0);
    blue = Channel(0x001F);
  } else if (h.bpp == 32) {
    red = Channel(0x00FF0000);
    green = Channel(0x0000FF00);
    blue = Channel(0x000000FF);
  }
  bool any_alpha = false;
  for (std::int64_t fy = 0; fy < height; ++fy) {
    const std::uint8_t* src = bits + fy * stride;
    ARGB* dst = rows.Row(fy);
    for (std::int64_t x = 0; x < width; ++x) {
      switch (h.bpp) {
        case 1: {
          const std::uint32_t index = (src[x / 8] >> (7 - x % 8)) & 1;
          dst[x] = index < palette.size() ? palette[index] : 0xFF000000u;
          break;
        }
        case 4: {
          const std::uint32_t index = (x % 2 == 0) ? src[x / 2] >> 4 : src[x / 2] & 15;
          dst[x] = index < palette.size() ? palette[index] : 0xFF000000u;
          break;
        }
        case 8:
          dst[x] = src[x] < palette.size() ? palette[src[x]] : 0xFF000000u;
          break;
        case 24:
          dst[x] = MakeArgb(255, src[3 * x + 2], src[3 * x + 1], src[3 * x]);
          break;
        default: {
          const std::uint32_t px = h.bpp == 16 ? Le16(src + 2 * x) : Le32(src + 4 * x);
          const std::uint32_t a = alpha.mask ? alpha.Get(px) : 255;
          any_alpha = any_alpha || (alpha.mask && a != 0);
          dst[x] = MakeArgb(a, red.Get(px), green.Get(px), blue.Get(px));
          break;
        }
      }
    }
  }
  // An alpha mask over all-zero alpha is a writer that meant "opaque".
  if (alpha.mask && !any_alpha) {
    for (std::int32_t y = 0; y < bitmap->Height(); ++y) {
      ARGB* row = bitmap->Row(y);
      for (std::int32_t x = 0; x < bitmap->Width(); ++x) row[x] |= 0xFF000000u;
    }
  }
  *out = std::move(bitmap);
  return Ok;
}

Status EncodeBmp(const Bitmap& bitmap, std::vector<std::uint8_t>* out) {
  if (out == nullptr) return InvalidParameter;
  const std::uint64_t pixels = static_cast<std::uint64_t>(bitmap.Width()) * bitmap.Height() * 4;
  const std::uint64_t total = 14 + 40 + pixels;
  if (total > 0xFFFFFFFFu) return ValueOverflow;
  try {
    out->assign(static_cast<std::size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  std::uint8_t* p = out->data();
  auto put16 = [](std::uint8_t* at, std::uint32_t v) { at[0] = v & 0xFF; at[1] = (v >> 8) & 0xFF; };
  auto put32 = [&](std::uint8_t* at, std::uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
  p[0] = 'B';
  p[1] = 'M';
  put32(p + 2, static_cast<std::uint32_t>(total));
  put32(p + 10, 14 + 40);
  put32(p + 14, 40);
  put32(p + 18, static_cast<std::uint32_t>(bitmap.Width()));
  put32(p + 22, static_cast<std::uint32_t>(bitmap.Height()));  // bottom-up
  put16(p + 26, 1);
  put16(p + 28, 32);
  put32(p + 30, kBiRgb);
  put32(p + 34, static_cast<std::uint32_t>(pixels));
  put32(p + 38, 3780);  // 96 dots per inch
  put32(p + 42, 3780);
  std::uint8_t* dst = p + 54;
  for (std::int32_t y = bitmap.Height() - 1; y >= 0; --y) {
    std::memcpy(dst, bitmap.Row(y), static_cast<std::size_t>(bitmap.Width()) * 4);
    dst += static_cast<std::size_t>(bitmap.Width()) * 4;
  }
  return Ok;
}

}  // namespace velk::raster
