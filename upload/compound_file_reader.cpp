#include "upload/compound_file_reader.h"

#include <cstring>
#include <string>

namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kSectorShiftAt = 30;
constexpr std::size_t kFirstDirectorySectorAt = 48;
constexpr std::size_t kFirstDifatSectorAt = 68;
constexpr std::size_t kHeaderDifatAt = 76;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// End of chain, free and the other special values are negative as 32-bit
// signed numbers.
bool EndsChain(std::uint32_t n) { return static_cast<std::int32_t>(n) < 0; }

}  // namespace

bool CCompoundFileReader::FindStream(std::u16string_view path, std::u16string_view pattern) {
  Reset();
  if (file_.Open(path, velk::FileHandle::Access::kReadShared) != 0) return false;
  fileSize_ = file_.Size();
  const bool found = fileSize_ >= 0 && ReadHeader() && ReadDifat() && ReadFat() && FindEntry(pattern);
  file_.Close();
  return found;
}

void CCompoundFileReader::Reset() {
  file_.Close();
  fileSize_ = 0;
  std::memset(header_, 0, sizeof header_);
  sectorSize_ = 0;
  fatSectors_.clear();
  fat_.clear();
  sector_.clear();
  sectorsRead_ = 0;
}

std::uint64_t CCompoundFileReader::SectorsInFile() const {
  return static_cast<std::uint64_t>(fileSize_) / sectorSize_;
}

bool CCompoundFileReader::ReadHeader() {
  if (file_.SeekTo(0) != 0 || !file_.ReadFull(header_, kHeaderBytes)) return false;
  if (std::memcmp(header_, kSignature, sizeof kSignature) != 0) return false;
  const unsigned shift = (header_[kSectorShiftAt] | header_[kSectorShiftAt + 1] << 8) & 31u;
  if (shift < kMinSectorShift || shift > kMaxSectorShift) return false;
  sectorSize_ = std::size_t{1} << shift;
  sector_.resize(sectorSize_);
  return true;
}

bool CCompoundFileReader::SectorInFile(std::uint32_t n) const {
  // Sector n lies at (n + 1) * sector size.
  return static_cast<std::uint64_t>(n) + 2 <= SectorsInFile();
}

bool CCompoundFileReader::ReadSector(std::uint32_t n) {
  if (!SectorInFile(n)) return false;
  ++sectorsRead_;
  const std::uint64_t offset = (static_cast<std::uint64_t>(n) + 1) * sectorSize_;
  return file_.SeekTo(static_cast<long long>(offset)) == 0 && file_.ReadFull(sector_.data(), sectorSize_);
}

std::uint32_t CCompoundFileReader::SectorValue(std::size_t index) const { return Le32(&sector_[index * 4]); }

bool CCompoundFileReader::ReadDifat() {
  const std::uint64_t limit = SectorsInFile();
  for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
    const std::uint32_t n = Le32(&header_[kHeaderDifatAt + i * 4]);
    if (EndsChain(n)) break;
    if (fatSectors_.size() >= limit) return false;
    fatSectors_.push_back(n);
  }
  const std::size_t perSector = sectorSize_ / 4 - 1;
  std::uint32_t next = Le32(&header_[kFirstDifatSectorAt]);
  for (std::uint64_t steps = 0; !EndsChain(next); ++steps) {
    if (steps >= limit || !ReadSector(next)) return false;
    for (std::size_t i = 0; i < perSector; ++i) {
      const std::uint32_t n = SectorValue(i);
      // The unused tail of the last DIFAT sector is free: the list ends.
      if (EndsChain(n)) return true;
      if (fatSectors_.size() >= limit) return false;
      fatSectors_.push_back(n);
    }
    next = SectorValue(perSector);
  }
  return true;
}

bool CCompoundFileReader::ReadFat() {
  const std::size_t perSector = sectorSize_ / 4;
  // Entries past the last sector of the file name sectors that can never be
  // read, so they are not kept; a FAT sector listed after that must still lie
  // inside the file, as when it was read.
  const std::uint64_t covered = SectorsInFile();
  for (const std::uint32_t n : fatSectors_) {
    if (fat_.size() >= covered) {
      if (!SectorInFile(n)) return false;
      continue;
    }
    if (!ReadSector(n)) return false;
    for (std::size_t i = 0; i < perSector; ++i) fat_.push_back(SectorValue(i));
  }
  return true;
}

bool CCompoundFileReader::FindEntry(std::u16string_view pattern) {
  const std::size_t entries = sectorSize_ / kDirectoryEntryBytes;
  std::uint32_t sector = Le32(&header_[kFirstDirectorySectorAt]);
  for (std::uint64_t steps = 0; !EndsChain(sector) && sector < fat_.size(); ++steps) {
    if (steps >= fat_.size() || !ReadSector(sector)) return false;
    for (std::size_t e = 0; e < entries; ++e) {
      const unsigned char* entry = &sector_[e * kDirectoryEntryBytes];
      std::u16string name;
      for (std::size_t u = 0; u < kEntryNameUnits; ++u) {
        const char16_t c = static_cast<char16_t>(entry[u * 2] | entry[u * 2 + 1] << 8);
        if (c == 0) break;
        name.push_back(c);
      }
      if (name.find(pattern) != std::u16string::npos) return true;
    }
    sector = fat_[sector];
  }
  return false;
}
