#include "platform/raster/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/raster/limits.h"
#include "platform/win32/large_buffer.h"

namespace velk::raster {

namespace detail {

namespace {
// Bitmaps this large are mapped on their own (zero as mapped), with huge pages
// where the system offers them.
constexpr std::size_t kMappedBytes = std::size_t{8} << 20;
}  // namespace

void* AllocateZeroed(std::size_t bytes) {
  if (bytes < kMappedBytes) return std::calloc(bytes, 1);
  return velk::AllocateLargeBuffer(bytes);
}

void FreeZeroed(void* p, std::size_t bytes) noexcept {
  if (bytes < kMappedBytes) {
    std::free(p);
  } else {
    velk::FreeLargeBuffer(p, bytes);
  }
}

}  // namespace detail

namespace {
std::atomic<std::uint64_t> g_max_pixels{kDefaultMaxImagePixels};
std::atomic<std::uint64_t> g_decode_budget{kDefaultDecodedPixelBudget};
std::atomic<std::uint64_t> g_decoded_in_use{0};
}  // namespace

std::uint64_t DecodedPixelBudget() { return g_decode_budget.load(std::memory_order_relaxed); }

void SetDecodedPixelBudget(std::uint64_t pixels) {
  g_decode_budget.store(pixels == 0 ? kDefaultDecodedPixelBudget : pixels, std::memory_order_relaxed);
}

std::uint64_t DecodedPixelsInUse() { return g_decoded_in_use.load(std::memory_order_relaxed); }

bool ReserveDecodedPixels(std::uint64_t pixels) {
  const std::uint64_t budget = DecodedPixelBudget();
  std::uint64_t used = g_decoded_in_use.load(std::memory_order_relaxed);
  do {
    if (pixels > budget || used > budget - pixels) return false;
  } while (!g_decoded_in_use.compare_exchange_weak(used, used + pixels, std::memory_order_relaxed));
  return true;
}

void ReleaseDecodedPixels(std::uint64_t pixels) {
  if (pixels != 0) g_decoded_in_use.fetch_sub(pixels, std::memory_order_relaxed);
}

Bitmap::~Bitmap() { ReleaseDecodedPixels(budgetPixels_); }

std::uint64_t MaxImagePixels() { return g_max_pixels.load(std::memory_order_relaxed); }

void SetMaxImagePixels(std::uint64_t pixels) {
  g_max_pixels.store(pixels == 0 ? kDefaultMaxImagePixels : pixels, std::memory_order_relaxed);
}

bool SizeAllowed(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= MaxImagePixels();
}

Status Bitmap::Create(std::int32_t width, std::int32_t height, std::unique_ptr<Bitmap>* out) {
  if (out == nullptr || width <= 0 || height <= 0) return InvalidParameter;
  if (!SizeAllowed(width, height)) return OutOfMemory;
  try {
    std::unique_ptr<Bitmap> bitmap(new Bitmap);
    bitmap->pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    bitmap->width_ = width;
    bitmap->height_ = height;
    *out = std::move(bitmap);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

Status Bitmap::CreateDecoded(std::int32_t width, std::int32_t height, std::unique_ptr<Bitmap>* out) {
  if (out == nullptr || width <= 0 || height <= 0) return InvalidParameter;
  if (!SizeAllowed(width, height)) return OutOfMemory;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (!ReserveDecodedPixels(pixels)) return OutOfMemory;
  std::unique_ptr<Bitmap> made;
  if (Status s = Create(width, height, &made); s != Ok) {
    ReleaseDecodedPixels(pixels);
    return s;
  }
  made->budgetPixels_ = pixels;
  *out = std::move(made);
  return Ok;
}

Status Bitmap::CreateFromScan0(std::int32_t width, std::int32_t height, std::int32_t stride,
                               std::int32_t format, const std::uint8_t* scan0,
                               std::unique_ptr<Bitmap>* out) {
  int bytes_per_pixel = 0;
  switch (format) {
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
    case PixelFormat32bppRGB:
      bytes_per_pixel = 4;
      break;
    case PixelFormat24bppRGB:
      bytes_per_pixel = 3;
      break;
    default:
      return InvalidParameter;
  }
  if (scan0 != nullptr &&
      (stride == 0 || static_cast<std::int64_t>(stride < 0 ? -stride : stride) <
                          static_cast<std::int64_t>(width) * bytes_per_pixel)) {
    return InvalidParameter;
  }
  std::unique_ptr<Bitmap> bitmap;
  if (Status s = Create(width, height, &bitmap); s != Ok) return s;
  if (scan0 != nullptr) {
    for (std::int32_t y = 0; y < height; ++y) {
      const std::uint8_t* src = scan0 + static_cast<std::ptrdiff_t>(y) * stride;
      ARGB* dst = bitmap->Row(y);
      for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(x) * bytes_per_pixel;
        std::uint32_t b = p[0], g = p[1], r = p[2], a = bytes_per_pixel == 4 ? p[3] : 255;
        if (format == PixelFormat32bppRGB) a = 255;
        if (format == PixelFormat32bppPARGB && a != 0 && a != 255) {
          r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
          g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
          b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
        }
        dst[x] = MakeArgb(a, r, g, b);
      }
    }
  }
  *out = std::move(bitmap);
  return Ok;
}

Status Bitmap::LockBits(const Rect& rect, std::uint32_t flags, std::int32_t format, BitmapData* data) {
  if (data == nullptr || (flags & (ImageLockModeRead | ImageLockModeWrite)) == 0) return InvalidParameter;
  if (rect.X < 0 || rect.Y < 0 || rect.Width <= 0 || rect.Height <= 0 ||
      static_cast<std::int64_t>(rect.X) + rect.Width > width_ ||
      static_cast<std::int64_t>(rect.Y) + rect.Height > height_) {
    return InvalidParameter;
  }
  if (format != PixelFormat32bppARGB) return NotImplemented;
  if (locked_) return WrongState;
  if (flags & ImageLockModeUserInputBuf) {
    // The caller's buffer receives (read) or supplies (write) the rows.
    if (data->Scan0 == nullptr || data->Stride < rect.Width * 4) return InvalidParameter;
    if (flags & ImageLockModeRead) {
      for (std::int32_t y = 0; y < rect.Height; ++y) {
        std::memcpy(static_cast<std::uint8_t*>(data->Scan0) + static_cast<std::ptrdiff_t>(y) * data->Stride,
                    Row(rect.Y + y) + rect.X, static_cast<std::size_t>(rect.Width) * 4);
      }
    }
  } else {
    data->Scan0 = Row(rect.Y) + rect.X;
    data->Stride = width_ * 4;
  }
  data->Width = static_cast<std::uint32_t>(rect.Width);
  data->Height = static_cast<std::uint32_t>(rect.Height);
  data->PixelFormat = format;
  // Reserved remembers where the lock sits for a write-back from a user buffer.
  data->Reserved = (flags & ImageLockModeUserInputBuf) && (flags & ImageLockModeWrite)
                       ? (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(rect.X)) << 32) |
                             static_cast<std::uint32_t>(rect.Y) | (std::uintptr_t{1} << 31)
                       : 0;
  locked_ = true;
  return Ok;
}

Status Bitmap::UnlockBits(BitmapData* data) {
  if (data == nullptr) return InvalidParameter;
  if (!locked_) return WrongState;
  if (data->Reserved & (std::uintptr_t{1} << 31)) {
    auto x = static_cast<std::int32_t>(data->Reserved >> 32);
    auto y0 = static_cast<std::int32_t>(data->Reserved & 0x7FFFFFFF);
    for (std::uint32_t y = 0; y < data->Height; ++y) {
      std::memcpy(Row(y0 + static_cast<std::int32_t>(y)) + x,
                  static_cast<const std::uint8_t*>(data->Scan0) + static_cast<std::ptrdiff_t>(y) * data->Stride,
                  static_cast<std::size_t>(data->Width) * 4);
    }
  }
  locked_ = false;
  return Ok;
}

Status Bitmap::Clone(std::unique_ptr<Bitmap>* out) const {
  if (Status s = CloneArea(Rect{0, 0, width_, height_}, out); s != Ok) return s;
  try {
    (*out)->properties_ = properties_;
  } catch (const std::bad_alloc&) {
    out->reset();
    return OutOfMemory;
  }
  return Ok;
}

Status Bitmap::CloneArea(const Rect& area, std::unique_ptr<Bitmap>* out) const {
  if (out == nullptr || area.X < 0 || area.Y < 0 || area.Width <= 0 || area.Height <= 0 ||
      static_cast<std::int64_t>(area.X) + area.Width > width_ ||
      static_cast<std::int64_t>(area.Y) + area.Height > height_) {
    return InvalidParameter;
  }
  std::unique_ptr<Bitmap> copy;
  if (Status s = Create(area.Width, area.Height, &copy); s != Ok) return s;
  for (std::int32_t y = 0; y < area.Height; ++y) {
    std::memcpy(copy->Row(y), Row(area.Y + y) + area.X, static_cast<std::size_t>(area.Width) * 4);
  }
  *out = std::move(copy);
  return Ok;
}

void Bitmap::SwapPixels(Bitmap& other) {
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  pixels_.swap(other.pixels_);
  std::swap(budgetPixels_, other.budgetPixels_);
}

}  // namespace velk::raster
