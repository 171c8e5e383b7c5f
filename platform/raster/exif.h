// EXIF blocks of JPEG files (the APP1 segment "Exif\0\0" + a TIFF structure).
//
// ReadExif turns the entries of IFD0 and of the Exif and GPS sub-IFDs, in
// either byte order, into property items with values in host order; pointer
// entries (the sub-IFD offsets) are followed, not kept, and the thumbnail IFD
// is not read. Every offset and length is checked against the block, loops of
// IFDs are cut and the item count is bounded (kMaxExifItems), so any byte
// string is safe to pass. WriteExif writes items back as a little-endian block
// with fresh sub-IFD offsets: tags 0-31 go to the GPS IFD, the camera tags
// (0x829A-0x829D, 0x8822-0x8832, 0x9000-0xA4FF) to the Exif IFD, the rest
// to IFD0. Thread-safety: plain functions on caller data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/raster/property_item.h"
#include "platform/raster/status.h"

namespace velk::raster {

inline constexpr std::size_t kMaxExifItems = 4096;
// Largest APP1 payload a JPEG segment can carry.
inline constexpr std::size_t kMaxApp1Payload = 65533;

bool IsExifBlock(const std::uint8_t* data, std::size_t size);

// Appends the items of the block to out. InvalidParameter for a block that is
// not EXIF or whose header is damaged; damaged entries are skipped.
Status ReadExif(const std::uint8_t* data, std::size_t size, PropertyList* out) noexcept;

// The APP1 payload (starting with "Exif\0\0") for the items. Items of an
// unknown type or with a length that is no whole number of values are left
// out. ValueOverflow when the block would not fit in one APP1 segment.
Status WriteExif(const PropertyList& items, std::vector<std::uint8_t>* out) noexcept;

}  // namespace velk::raster
