#include "upload/decomp_zip_file.h"

#include <cstring>
#include <vector>

namespace FileFormat {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndRecordBytes = 22;
// The end record sits within its own size plus the longest comment of the end.
constexpr std::size_t kEndRecordSearchBytes = kEndRecordBytes + 65535;
constexpr std::uint64_t kDescriptorBytes = 12;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

CDecompressor::~CDecompressor() = default;

int CDecompZipFile::Init(const void*, std::size_t, const char*) { return 1; }

int CDecompZipFile::Open(std::u16string_view path) {
  next_ = 0;
  listed_ = 0;
  centralRead_ = false;
  central_.clear();
  return static_cast<int>(file_.Open(path, velk::FileHandle::Access::kReadShared));
}

bool CDecompZipFile::GetFirst(DecompEntry* entry) {
  next_ = 0;
  listed_ = 0;
  return GetNext(entry);
}

bool CDecompZipFile::GetNext(DecompEntry* entry) {
  if (listed_ >= kMaxEntries || !ReadEntryAt(&next_, entry)) return false;
  ++listed_;
  return true;
}

long long CDecompZipFile::GetCount() {
  std::uint64_t offset = 0;
  std::size_t count = 0;
  DecompEntry entry;
  while (count < kMaxEntries && ReadEntryAt(&offset, &entry)) ++count;
  return static_cast<long long>(count);
}

bool CDecompZipFile::ReadEntryAt(std::uint64_t* offset, DecompEntry* entry) {
  unsigned char header[kLocalHeaderBytes];
  if (file_.SeekTo(static_cast<long long>(*offset)) != 0 || !file_.ReadFull(header, sizeof header)) return false;
  if (Le32(header) != kLocalHeaderSignature) return false;
  const std::uint16_t flags = Le16(header + 6);
  std::uint32_t compressed = Le32(header + 18);
  std::uint32_t uncompressed = Le32(header + 22);
  const std::uint16_t nameLength = Le16(header + 26);
  const std::uint16_t extraLength = Le16(header + 28);
  if (nameLength > kMaxEntryName) return false;
  char name[kMaxEntryName + 1] = {};
  if (!file_.ReadFull(name, nameLength)) return false;

  const std::uint64_t dataAt = *offset + kLocalHeaderBytes + nameLength + extraLength;
  std::uint64_t next = dataAt + compressed;
  if (flags & kSizesAfterData) {
    CentralSizes sizes;
    if (!CentralSizesAt(*offset, &sizes)) return false;
    compressed = sizes.compressed;
    uncompressed = sizes.uncompressed;
    const std::uint64_t dataEnd = dataAt + compressed;
    unsigned char mark[4];
    const bool signed_ = file_.SeekTo(static_cast<long long>(dataEnd)) == 0 && file_.ReadFull(mark, sizeof mark) &&
                         Le32(mark) == kDescriptorSignature;
    next = dataEnd + kDescriptorBytes + (signed_ ? 4 : 0);
  }

  std::memcpy(entry->name, name, sizeof name);
  entry->name[nameLength] = '\0';
  entry->compressedSize = compressed;
  entry->uncompressedSize = uncompressed;
  *offset = next;
  return true;
}

bool CDecompZipFile::CentralSizesAt(std::uint64_t localOffset, CentralSizes* sizes) {
  if (!centralRead_) {
    centralRead_ = true;
    ReadCentralDirectory();
  }
  const auto found = central_.find(localOffset);
  if (found == central_.end()) return false;
  *sizes = found->second;
  return true;
}

void CDecompZipFile::ReadCentralDirectory() {
  const long long size = file_.Size();
  if (size < static_cast<long long>(kEndRecordBytes)) return;
  const std::size_t tail =
      static_cast<std::size_t>(size < static_cast<long long>(kEndRecordSearchBytes) ? size : kEndRecordSearchBytes);
  std::vector<unsigned char> end(tail);
  if (file_.SeekTo(size - static_cast<long long>(tail)) != 0 || !file_.ReadFull(end.data(), tail)) return;
  // The last end record wins: a comment may hold the signature too.
  std::size_t at = tail - kEndRecordBytes + 1;
  bool found = false;
  while (at-- > 0) {
    if (Le32(&end[at]) == kEndRecordSignature) {
      found = true;
      break;
    }
  }
  if (!found) return;
  const std::uint16_t records = Le16(&end[at + 10]);
  std::uint64_t offset = Le32(&end[at + 16]);
  for (std::uint16_t i = 0; i < records; ++i) {
    unsigned char record[kCentralHeaderBytes];
    if (file_.SeekTo(static_cast<long long>(offset)) != 0 || !file_.ReadFull(record, sizeof record)) return;
    if (Le32(record) != kCentralHeaderSignature) return;
    CentralSizes sizes;
    sizes.compressed = Le32(record + 20);
    sizes.uncompressed = Le32(record + 24);
    central_.emplace(Le32(record + 42), sizes);
    offset += kCentralHeaderBytes + Le16(record + 28) + Le16(record + 30) + Le16(record + 32);
  }
}

}  // namespace FileFormat
