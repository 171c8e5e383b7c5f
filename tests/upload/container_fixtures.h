// Small container files written byte by byte for the tests of the format
// detector and its readers: compound files (header, one FAT sector, a
// directory chain) and ZIP archives (stored entries, optionally with their
// sizes after the data, optionally without a central directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upload_test {

inline void Put16(std::string& bytes, std::size_t at, std::uint16_t v) {
  if (bytes.size() < at + 2) bytes.resize(at + 2, '\0');
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

inline void Put32(std::string& bytes, std::size_t at, std::uint32_t v) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string Le16(std::uint16_t v) {
  std::string s;
  Put16(s, 0, v);
  return s;
}
inline std::string Le32(std::uint32_t v) {
  std::string s;
  Put32(s, 0, v);
  return s;
}

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;

// A compound file: sector 0 holds the FAT, sectors 1.. the directory
// ("Root Entry" first, then the given names, sector size / 128 entries per
// sector), chained in the FAT.
struct CompoundFile {
  unsigned shift = 9;
  std::string bytes;

  std::size_t SectorSize() const { return std::size_t{1} << shift; }
  std::size_t SectorAt(std::uint32_t n) const { return (n + 1) * SectorSize(); }
  std::size_t FatEntryAt(std::uint32_t n) const { return SectorAt(0) + 4 * n; }

  static CompoundFile Make(const std::vector<std::u16string>& names, unsigned shift = 9) {
    CompoundFile f;
    f.shift = shift;
    const std::size_t size = f.SectorSize();
    std::vector<std::u16string> entries{u"Root Entry"};
    entries.insert(entries.end(), names.begin(), names.end());
    const std::size_t perSector = size / 128;
    const std::uint32_t dirSectors = static_cast<std::uint32_t>((entries.size() + perSector - 1) / perSector);

    std::string& b = f.bytes;
    b.assign(size * (2 + dirSectors), '\0');
    const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(signature[i]);
    Put16(b, 24, 0x3E);
    Put16(b, 26, shift == 12 ? 4 : 3);
    Put16(b, 28, 0xFFFE);
    Put16(b, 30, static_cast<std::uint16_t>(shift));
    Put16(b, 32, 6);
    Put32(b, 44, 1);
    Put32(b, 48, 1);
    Put32(b, 56, 4096);
    Put32(b, 60, kEndOfChain);
    Put32(b, 68, kEndOfChain);
    Put32(b, 76, 0);
    for (std::size_t i = 1; i < 109; ++i) Put32(b, 76 + 4 * i, kFreeSector);

    for (std::size_t i = 0; i < size / 4; ++i) Put32(b, f.FatEntryAt(static_cast<std::uint32_t>(i)), kFreeSector);
    Put32(b, f.FatEntryAt(0), kFatSector);
    for (std::uint32_t s = 1; s <= dirSectors; ++s) Put32(b, f.FatEntryAt(s), s < dirSectors ? s + 1 : kEndOfChain);

    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::size_t at = f.SectorAt(static_cast<std::uint32_t>(1 + e / perSector)) + (e % perSector) * 128;
      const std::u16string& name = entries[e];
      for (std::size_t u = 0; u < name.size() && u < 31; ++u) Put16(b, at + 2 * u, name[u]);
      Put16(b, at + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
      b[at + 66] = e == 0 ? 5 : 2;
    }
    return f;
  }
};

// A ZIP archive of stored entries.
class ZipBuilder {
 public:
  // descriptor: flag bit 3, sizes 0 in the local header and a data
  // descriptor after the data (with its signature when signedDescriptor).
  ZipBuilder& Add(const std::string& name, const std::string& data, bool descriptor = false,
                  bool signedDescriptor = true) {
    Entry e{name, data, descriptor, static_cast<std::uint32_t>(bytes_.size())};
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    bytes_ += Le32(0x04034b50) + Le16(20) + Le16(descriptor ? 8 : 0) + Le16(0) + Le16(0) + Le16(0x21) +
              Le32(0) + Le32(descriptor ? 0 : size) + Le32(descriptor ? 0 : size) +
              Le16(static_cast<std::uint16_t>(name.size())) + Le16(0) + name + data;
    if (descriptor) bytes_ += (signedDescriptor ? Le32(0x08074b50) : std::string()) + Le32(0) + Le32(size) + Le32(size);
    entries_.push_back(e);
    return *this;
  }
  // Appends raw bytes (a header the lister must stop at, for example).
  ZipBuilder& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  std::string Finish(bool centralDirectory = true) const {
    std::string out = bytes_;
    if (!centralDirectory) return out;
    const std::uint32_t start = static_cast<std::uint32_t>(out.size());
    for (const Entry& e : entries_) {
      const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
      out += Le32(0x02014b50) + Le16(20) + Le16(20) + Le16(e.descriptor ? 8 : 0) + Le16(0) + Le16(0) + Le16(0x21) +
             Le32(0) + Le32(size) + Le32(size) + Le16(static_cast<std::uint16_t>(e.name.size())) + Le16(0) +
             Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(e.offset) + e.name;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(out.size()) - start;
    const auto count = static_cast<std::uint16_t>(entries_.size());
    out += Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(count) + Le16(count) + Le32(length) + Le32(start) + Le16(0);
    return out;
  }

 private:
  struct Entry {
    std::string name, data;
    bool descriptor;
    std::uint32_t offset;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace upload_test
