// Limits on outside input to the raster layer, as named process-wide settings.
//
// kDefaultMaxImagePixels bounds the pixel count of every bitmap that a decoder,
// a creation or a geometry operation may allocate, so a small hostile file
// (a "decompression bomb") or a huge requested size gets OutOfMemory /
// ValueOverflow instead of exhausting memory. 100 million pixels are 400 MB of
// 32-bit pixels, well above any photograph the system handles.
// Thread-safety: the setting is an atomic; set it at start-up.
#pragma once

#include <cstdint>

namespace velk::raster {

inline constexpr std::uint64_t kDefaultMaxImagePixels = 100'000'000;

// Largest width x height a bitmap may have (0 is taken as the default).
std::uint64_t MaxImagePixels();
void SetMaxImagePixels(std::uint64_t pixels);

// Process-wide budget of decoded pixels: every bitmap a decoder makes (and
// the coefficient memory a multi-scan JPEG needs while it is decoded, counted
// as pixels of 4 bytes) holds its share of the budget until it is destroyed,
// so several large or hostile pictures decoded at once cannot together take
// more than about 4 bytes x budget. A decode that would pass the budget fails
// with OutOfMemory before it allocates. 400 million pixels (1.6 GB) by
// default, room for four pictures at the per-bitmap cap.
inline constexpr std::uint64_t kDefaultDecodedPixelBudget = 400'000'000;
std::uint64_t DecodedPixelBudget();
// 0 restores the default.
void SetDecodedPixelBudget(std::uint64_t pixels);
// Pixels of the budget in use now.
std::uint64_t DecodedPixelsInUse();
// Takes pixels from the budget: false (and nothing taken) when the pixels in
// use would pass it. Every successful reserve is released exactly once.
bool ReserveDecodedPixels(std::uint64_t pixels);
void ReleaseDecodedPixels(std::uint64_t pixels);

// Largest side of any bitmap; keeps every byte offset within 32-bit strides.
inline constexpr std::int32_t kMaxImageSide = 0x7FFFFFFF / 4;

// Whether a bitmap of width x height is within both limits (sizes above 0).
bool SizeAllowed(std::int64_t width, std::int64_t height);

// Largest file or memory image a decoder reads (512 MB).
inline constexpr std::uint64_t kMaxImageFileBytes = 512ull << 20;
// Most scans a progressive JPEG may have (real encoders write about ten).
inline constexpr std::uint32_t kMaxJpegScans = 500;

}  // namespace velk::raster
