#include "platform/raster/property_item.h"

#include <cstring>
#include <new>

namespace velk::raster {
namespace {
// Values sit 8-byte aligned in the block so that callers may read them as
// the integers they hold.
constexpr std::uint64_t Align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }
}  // namespace

std::uint32_t PropertyTypeSize(std::uint16_t type) {
  switch (type) {
    case PropertyTagTypeByte:
    case PropertyTagTypeASCII:
    case PropertyTagTypeUndefined:
      return 1;
    case PropertyTagTypeShort:
      return 2;
    case PropertyTagTypeLong:
    case PropertyTagTypeSLONG:
      return 4;
    case PropertyTagTypeRational:
    case PropertyTagTypeSRational:
      return 8;
    default:
      return 0;
  }
}

const PropertyList::Item* PropertyList::Find(std::uint32_t id) const {
  for (const Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void PropertyList::GetSize(std::uint32_t* total_bytes, std::uint32_t* count) const {
  std::uint64_t total = Align8(sizeof(PropertyItem) * items_.size());
  for (const Item& item : items_) total += Align8(item.value.size());
  if (total_bytes) *total_bytes = static_cast<std::uint32_t>(total);
  if (count) *count = static_cast<std::uint32_t>(items_.size());
}

Status PropertyList::GetAll(std::uint32_t total_bytes, std::uint32_t count, PropertyItem* block) const {
  std::uint32_t want_bytes = 0, want_count = 0;
  GetSize(&want_bytes, &want_count);
  if (block == nullptr || total_bytes != want_bytes || count != want_count) return InvalidParameter;
  auto* base = reinterpret_cast<std::uint8_t*>(block);
  std::uint64_t offset = Align8(sizeof(PropertyItem) * items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    PropertyItem& out = block[i];
    out.id = item.id;
    out.length = static_cast<std::uint32_t>(item.value.size());
    out.type = item.type;
    out.value = item.value.empty() ? nullptr : base + offset;
    if (!item.value.empty()) std::memcpy(base + offset, item.value.data(), item.value.size());
    offset += Align8(item.value.size());
  }
  return Ok;
}

Status PropertyList::Set(const PropertyItem& item) {
  if (item.length != 0 && item.value == nullptr) return InvalidParameter;
  try {
    Item copy;
    copy.id = item.id;
    copy.type = item.type;
    const auto* p = static_cast<const std::uint8_t*>(item.value);
    copy.value.assign(p, p + item.length);
    for (Item& existing : items_) {
      if (existing.id == item.id) {
        existing = std::move(copy);
        return Ok;
      }
    }
    items_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

}  // namespace velk::raster
