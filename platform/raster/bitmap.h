// Bitmap: the one pixel store of the raster layer.
//
// Always straight (non-premultiplied) 32-bit ARGB, rows top-down with a stride
// of width x 4 bytes, each pixel the bytes B, G, R, A in memory. The bitmap owns
// its pixels and its metadata (PropertyList). Sizes are checked against the
// pixel cap (limits.h) before anything is allocated. Rows are handed out with
// LockBits()/UnlockBits(); one lock at a time, as callers expect.
// Thread-safety: const methods may be called from several threads; anything
// else needs outside synchronisation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/raster/geometry_types.h"
#include "platform/raster/property_item.h"
#include "platform/raster/status.h"

namespace velk::raster {

enum ImageLockMode : std::uint32_t {
  ImageLockModeRead = 1,
  ImageLockModeWrite = 2,
  ImageLockModeUserInputBuf = 4,
};

struct BitmapData {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::int32_t Stride = 0;
  std::int32_t PixelFormat = 0;
  void* Scan0 = nullptr;
  std::uintptr_t Reserved = 0;
};

namespace detail {
// Large pixel stores (a photograph's) are mapped on their own with huge pages
// where the system offers them: the kernel hands them out zeroed, and a new
// 96 MB bitmap takes 48 page faults instead of 24,000. Others come from calloc.
void* AllocateZeroed(std::size_t bytes);
void FreeZeroed(void* p, std::size_t bytes) noexcept;

// Pixel storage from calloc: memory the system hands out already zeroed (as
// large blocks are) is not written again, so a new bitmap is transparent
// black without a pass over all its pixels. Elements are left as the
// allocation made them; resize() therefore gives zeros.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = AllocateZeroed(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeZeroed(p, n * sizeof(T)); }
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) { return true; }
};
}  // namespace detail

class Bitmap {
 public:
  // A width x height bitmap, every pixel transparent black (0).
  static Status Create(std::int32_t width, std::int32_t height, std::unique_ptr<Bitmap>* out);
  // The same for a decoder's result: the pixels are taken from the
  // process-wide budget of decoded pixels (limits.h) for the bitmap's
  // lifetime; OutOfMemory when the budget has no room for them.
  static Status CreateDecoded(std::int32_t width, std::int32_t height, std::unique_ptr<Bitmap>* out);
  // A bitmap from the caller's rows (32bppARGB, 32bppPARGB, 32bppRGB or
  // 24bppRGB); a null scan0 gives a transparent bitmap. The rows are copied.
  static Status CreateFromScan0(std::int32_t width, std::int32_t height, std::int32_t stride,
                                std::int32_t format, const std::uint8_t* scan0,
                                std::unique_ptr<Bitmap>* out);

  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  ARGB* Row(std::int32_t y) { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  const ARGB* Row(std::int32_t y) const { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  ARGB* Pixels() { return pixels_.data(); }
  const ARGB* Pixels() const { return pixels_.data(); }
  ARGB GetPixel(std::int32_t x, std::int32_t y) const { return Row(y)[x]; }
  void SetPixel(std::int32_t x, std::int32_t y, ARGB c) { Row(y)[x] = c; }

  // Locks a rectangle of rows in 32bppARGB (the only format handed out):
  // InvalidParameter for a rectangle outside the bitmap, WrongState while
  // another lock is held, NotImplemented for another format.
  Status LockBits(const Rect& rect, std::uint32_t flags, std::int32_t format, BitmapData* data);
  Status UnlockBits(BitmapData* data);

  // Copies of the whole bitmap or of an area inside it (with the metadata for
  // the whole bitmap only). InvalidParameter for an empty or outside area.
  Status Clone(std::unique_ptr<Bitmap>* out) const;
  Status CloneArea(const Rect& area, std::unique_ptr<Bitmap>* out) const;

  // Exchanges pixels and size with other (metadata stays), for operations
  // that rebuild the pixels of a bitmap in place; the pixels' share of the
  // decoded-pixel budget goes with them.
  void SwapPixels(Bitmap& other);

  PropertyList& Properties() { return properties_; }
  const PropertyList& Properties() const { return properties_; }

 private:
  Bitmap() = default;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool locked_ = false;
  std::uint64_t budgetPixels_ = 0;  // share of the decoded-pixel budget held
  std::vector<ARGB, detail::ZeroedAllocator<ARGB>> pixels_;
  PropertyList properties_;
};

}  // namespace velk::raster
