#include "platform/raster/exif.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

namespace velk::raster {
namespace {

constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr int kMaxIfdDepth = 4;

class TiffReader {
 public:
  TiffReader(const std::uint8_t* data, std::size_t size, bool big_endian)
      : data_(data), size_(size), big_endian_(big_endian) {}

  bool Has(std::uint64_t offset, std::uint64_t bytes) const {
    return offset <= size_ && bytes <= size_ - offset;
  }
  std::uint16_t U16(std::size_t at) const {
    return big_endian_ ? static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1])
                       : static_cast<std::uint16_t>(data_[at + 1] << 8 | data_[at]);
  }
  std::uint32_t U32(std::size_t at) const {
    std::uint32_t b0 = data_[at], b1 = data_[at + 1], b2 = data_[at + 2], b3 = data_[at + 3];
    return big_endian_ ? (b0 << 24 | b1 << 16 | b2 << 8 | b3) : (b3 << 24 | b2 << 16 | b1 << 8 | b0);
  }

  void ReadIfd(std::uint32_t offset, int depth, PropertyList* out) {
    if (depth > kMaxIfdDepth || !visited_.insert(offset).second) return;
    if (!Has(offset, 2)) return;
    const std::uint16_t count = U16(offset);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = std::uint64_t{offset} + 2 + std::uint64_t{i} * 12;
      if (!Has(entry, 12) || out->Count() >= kMaxExifItems) return;
      const std::size_t e = static_cast<std::size_t>(entry);
      const std::uint16_t tag = U16(e);
      const std::uint16_t type = U16(e + 2);
      const std::uint32_t n = U32(e + 4);
      if (tag == PropertyTagExifIFD || tag == PropertyTagGpsIFD) {
        if (type == PropertyTagTypeLong || type == 13 /* IFD */) ReadIfd(U32(e + 8), depth + 1, out);
        continue;
      }
      const std::uint32_t unit = PropertyTypeSize(type);
      if (unit == 0) continue;
      const std::uint64_t bytes = std::uint64_t{n} * unit;
      std::uint64_t at = e + 8;
      if (bytes > 4) at = U32(e + 8);
      if (!Has(at, bytes)) continue;
      PropertyList::Item item;
      item.id = tag;
      item.type = type;
      item.value.assign(data_ + at, data_ + at + bytes);
      ToHostOrder(unit, &item.value);
      out->Append(std::move(item));
    }
  }

 private:
  void ToHostOrder(std::uint32_t unit, std::vector<std::uint8_t>* value) const {
    if (unit == 1) return;
    const std::uint32_t word = unit == 8 ? 4 : unit;  // rationals are two longs
    for (std::size_t i = 0; i + word <= value->size(); i += word) {
      if (word == 2) {
        std::uint16_t v = big_endian_ ? static_cast<std::uint16_t>((*value)[i] << 8 | (*value)[i + 1])
                                      : static_cast<std::uint16_t>((*value)[i + 1] << 8 | (*value)[i]);
        std::memcpy(value->data() + i, &v, 2);
      } else {
        std::uint32_t b0 = (*value)[i], b1 = (*value)[i + 1], b2 = (*value)[i + 2], b3 = (*value)[i + 3];
        std::uint32_t v = big_endian_ ? (b0 << 24 | b1 << 16 | b2 << 8 | b3) : (b3 << 24 | b2 << 16 | b1 << 8 | b0);
        std::memcpy(value->data() + i, &v, 4);
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  bool big_endian_;
  std::set<std::uint32_t> visited_;
};

enum class Ifd { Zero, Exif, Gps };

Ifd IfdOf(std::uint32_t tag) {
  if (tag <= 0x1F) return Ifd::Gps;
  if ((tag >= 0x829A && tag <= 0x829D) || (tag >= 0x8822 && tag <= 0x8832) || (tag >= 0x9000 && tag <= 0xA4FF)) {
    return Ifd::Exif;
  }
  return Ifd::Zero;
}

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  const std::vector<std::uint8_t>* value;  // host order
};

class TiffWriter {
 public:
  explicit TiffWriter(std::vector<std::uint8_t>* out) : out_(out) {}

  void Put16(std::size_t at, std::uint16_t v) {
    (*out_)[at] = static_cast<std::uint8_t>(v);
    (*out_)[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  static std::uint64_t IfdBytes(const std::vector<Entry>& entries, std::size_t extra_pointers) {
    std::uint64_t bytes = 2 + 12 * (entries.size() + extra_pointers) + 4;
    for (const Entry& e : entries) {
      if (e.value->size() > 4) bytes += (e.value->size() + 1) & ~std::size_t{1};
    }
    return bytes;
  }

  // Writes the IFD at the end of the output (offsets relative to tiff_start);
  // returns where each pointer entry's value sits so it can be patched.
  std::vector<std::size_t> WriteIfd(std::size_t tiff_start, std::vector<Entry> entries,
                                    const std::vector<std::uint16_t>& pointer_tags) {
    for (std::uint16_t tag : pointer_tags) entries.push_back(Entry{tag, PropertyTagTypeLong, 1, nullptr});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const std::size_t start = out_->size();
    std::size_t data_at = start + 2 + 12 * entries.size() + 4;
    out_->resize(data_at);
    Put16(start, static_cast<std::uint16_t>(entries.size()));
    std::vector<std::size_t> patches;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const std::size_t at = start + 2 + 12 * i;
      Put16(at, e.tag);
      Put16(at + 2, e.type);
      Put32(at + 4, e.count);
      Put32(at + 8, 0);
      if (e.value == nullptr) {
        patches.push_back(at + 8);
        continue;
      }
      std::size_t value_at = at + 8;
      if (e.value->size() > 4) {
        value_at = out_->size();
        Put32(at + 8, static_cast<std::uint32_t>(value_at - tiff_start));
        out_->resize(value_at + ((e.value->size() + 1) & ~std::size_t{1}), 0);
      }
      WriteValue(value_at, e);
    }
    Put32(start + 2 + 12 * entries.size(), 0);  // no next IFD
    return patches;
  }

 private:
  void WriteValue(std::size_t at, const Entry& e) {
    const std::uint32_t unit = PropertyTypeSize(e.type);
    const std::uint32_t word = unit == 8 ? 4 : unit;
    const std::vector<std::uint8_t>& v = *e.value;
    for (std::size_t i = 0; i < v.size(); i += word) {
      if (word == 1) {
        (*out_)[at + i] = v[i];
      } else if (word == 2) {
        std::uint16_t x;
        std::memcpy(&x, v.data() + i, 2);
        Put16(at + i, x);
      } else {
        std::uint32_t x;
        std::memcpy(&x, v.data() + i, 4);
        Put32(at + i, x);
      }
    }
  }

  std::vector<std::uint8_t>* out_;
};

}  // namespace

bool IsExifBlock(const std::uint8_t* data, std::size_t size) {
  return data != nullptr && size >= 14 && std::memcmp(data, kExifHeader, 6) == 0;
}

Status ReadExif(const std::uint8_t* data, std::size_t size, PropertyList* out) noexcept {
  if (out == nullptr || !IsExifBlock(data, size)) return InvalidParameter;
  const std::uint8_t* tiff = data + 6;
  const std::size_t tiff_size = size - 6;
  bool big_endian;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    big_endian = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    big_endian = true;
  } else {
    return InvalidParameter;
  }
  try {
    TiffReader reader(tiff, tiff_size, big_endian);
    if (reader.U16(2) != 42) return InvalidParameter;
    reader.ReadIfd(reader.U32(4), 0, out);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

Status WriteExif(const PropertyList& items, std::vector<std::uint8_t>* out) noexcept {
  if (out == nullptr) return InvalidParameter;
  try {
    std::vector<Entry> ifd0, exif, gps;
    for (const PropertyList::Item& item : items.Items()) {
      const std::uint32_t unit = PropertyTypeSize(item.type);
      if (unit == 0 || item.value.empty() || item.value.size() % unit != 0 || item.id > 0xFFFF ||
          item.id == PropertyTagExifIFD || item.id == PropertyTagGpsIFD) {
        continue;
      }
      Entry e{static_cast<std::uint16_t>(item.id), item.type, static_cast<std::uint32_t>(item.value.size() / unit),
              &item.value};
      switch (IfdOf(item.id)) {
        case Ifd::Zero: ifd0.push_back(e); break;
        case Ifd::Exif: exif.push_back(e); break;
        case Ifd::Gps: gps.push_back(e); break;
      }
    }
    std::vector<std::uint16_t> pointers;
    if (!exif.empty()) pointers.push_back(PropertyTagExifIFD);
    if (!gps.empty()) pointers.push_back(PropertyTagGpsIFD);
    const std::uint64_t total = 6 + 8 + TiffWriter::IfdBytes(ifd0, pointers.size()) +
                                (exif.empty() ? 0 : TiffWriter::IfdBytes(exif, 0)) +
                                (gps.empty() ? 0 : TiffWriter::IfdBytes(gps, 0));
    if (total > kMaxApp1Payload) return ValueOverflow;
    std::vector<std::uint8_t> block(kExifHeader, kExifHeader + 6);
    block.reserve(static_cast<std::size_t>(total));
    const std::uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    block.insert(block.end(), header, header + 8);
    const std::size_t tiff = 6;
    TiffWriter writer(&block);
    std::vector<std::size_t> patches = writer.WriteIfd(tiff, ifd0, pointers);
    // Pointer entries are sorted by tag: the Exif pointer (0x8769) comes
    // before the GPS pointer (0x8825).
    std::size_t next_patch = 0;
    if (!exif.empty()) {
      writer.Put32(patches[next_patch++], static_cast<std::uint32_t>(block.size() - tiff));
      writer.WriteIfd(tiff, exif, {});
    }
    if (!gps.empty()) {
      writer.Put32(patches[next_patch++], static_cast<std::uint32_t>(block.size() - tiff));
      writer.WriteIfd(tiff, gps, {});
    }
    *out = std::move(block);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

}  // namespace velk::raster
