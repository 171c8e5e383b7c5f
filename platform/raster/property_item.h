// Metadata items of an image (the EXIF tags of a JPEG), kept beside its pixels.
//
// PropertyItem is the flat record callers read: tag id, byte length, type and
// a pointer to the value in host byte order. PropertyList owns its items'
// values; GetAll() copies them into one caller block whose value pointers point
// into the same block, so the block can be kept and freed whole.
// Thread-safety: const methods may be called from several threads; anything
// else needs outside synchronisation.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/raster/status.h"

namespace velk::raster {

enum PropertyTagType : std::uint16_t {
  PropertyTagTypeByte = 1,
  PropertyTagTypeASCII = 2,
  PropertyTagTypeShort = 3,
  PropertyTagTypeLong = 4,
  PropertyTagTypeRational = 5,
  PropertyTagTypeUndefined = 7,
  PropertyTagTypeSLONG = 9,
  PropertyTagTypeSRational = 10,
};

inline constexpr std::uint32_t PropertyTagOrientation = 0x0112;
inline constexpr std::uint32_t PropertyTagExifIFD = 0x8769;
inline constexpr std::uint32_t PropertyTagGpsIFD = 0x8825;

struct PropertyItem {
  std::uint32_t id;
  std::uint32_t length;  // bytes at value
  std::uint16_t type;
  void* value;
};

// Bytes of one value of the type (0 for an unknown type).
std::uint32_t PropertyTypeSize(std::uint16_t type);

class PropertyList {
 public:
  struct Item {
    std::uint32_t id = 0;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;  // host byte order
  };

  std::size_t Count() const { return items_.size(); }
  const std::vector<Item>& Items() const { return items_; }
  const Item* Find(std::uint32_t id) const;
  void Clear() { items_.clear(); }

  // Total bytes of the block GetAll() fills, and the item count.
  void GetSize(std::uint32_t* total_bytes, std::uint32_t* count) const;
  // Fills the caller's block; InvalidParameter when size or count differ.
  Status GetAll(std::uint32_t total_bytes, std::uint32_t count, PropertyItem* block) const;
  // Replaces the item with the same id or appends it (the value is copied).
  Status Set(const PropertyItem& item);
  void Append(Item item) { items_.push_back(std::move(item)); }

 private:
  std::vector<Item> items_;
};

}  // namespace velk::raster
