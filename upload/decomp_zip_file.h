// Archive listers of the format detector: they walk an archive's entries
// without extracting anything. CDecompZipFile lists the entries of a ZIP
// archive by walking its local file headers from the start of the file.
//
// Entries whose sizes follow their data (general-purpose flag bit 3: the
// local header's sizes are 0 and a data descriptor follows the data) cannot
// be stepped over from the local header alone. For those the lister takes the
// sizes from the central directory's record of the same local-header offset
// and steps over the data and the descriptor after it (12 bytes, or 16 with
// its optional signature). An entry the central directory does not name ends
// the listing there.
//
// The archive is outside input: an entry name longer than kMaxEntryName ends
// the listing, offsets are 64-bit and only grow, a walk lists at most
// kMaxEntries entries (a large file of tiny headers would otherwise keep its
// caller reading header after header), and the central directory is read one
// record at a time (at most 65,535 records, the most its end record can
// count).
//
// A lister belongs to one caller; it keeps its own file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform/win32/file_system.h"

namespace FileFormat {

inline constexpr std::size_t kMaxEntryName = 260;

// One entry as a lister reads it: the name as stored (8-bit, zero-terminated)
// and its two sizes.
struct DecompEntry {
  char name[kMaxEntryName + 1] = {};
  std::uint32_t uncompressedSize = 0;
  std::uint32_t compressedSize = 0;
};

class CDecompressor {
 public:
  CDecompressor() = default;
  virtual ~CDecompressor();
  CDecompressor(const CDecompressor&) = delete;
  CDecompressor& operator=(const CDecompressor&) = delete;

  // Reads an archive from memory; 0 on success.
  virtual int Init(const void* bytes, std::size_t size, const char* name) = 0;
  // Opens an archive file; 0 on success.
  virtual int Open(std::u16string_view path) = 0;
  // The number of entries the walk finds from the start.
  virtual long long GetCount() = 0;
  // The first entry; true when one was read.
  virtual bool GetFirst(DecompEntry* entry) = 0;
  // The entry after the last one read; true when one was read.
  virtual bool GetNext(DecompEntry* entry) = 0;

 protected:
  // A lister this one hands its work to, when it has one.
  std::unique_ptr<CDecompressor> inner_;
};

class CDecompZipFile final : public CDecompressor {
 public:
  static constexpr std::size_t kLocalHeaderBytes = 30;
  static constexpr std::uint16_t kSizesAfterData = 0x0008;
  // The most entries one walk (GetFirst and GetNext, or GetCount) lists: as
  // many as an archive's end record can count.
  static constexpr std::size_t kMaxEntries = 65535;

  // The file lister does not read from memory: always 1.
  int Init(const void* bytes, std::size_t size, const char* name) override;
  // 0, or the Win32 error of the open.
  int Open(std::u16string_view path) override;
  long long GetCount() override;
  bool GetFirst(DecompEntry* entry) override;
  bool GetNext(DecompEntry* entry) override;

 private:
  struct CentralSizes {
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
  };

  // Reads the entry at *offset and moves *offset to the next local header.
  bool ReadEntryAt(std::uint64_t* offset, DecompEntry* entry);
  // The sizes the central directory gives for the entry at a local-header
  // offset; the directory is read on first use.
  bool CentralSizesAt(std::uint64_t localOffset, CentralSizes* sizes);
  void ReadCentralDirectory();

  velk::FileHandle file_;
  std::uint64_t next_ = 0;
  std::size_t listed_ = 0;
  bool centralRead_ = false;
  std::map<std::uint64_t, CentralSizes> central_;
};

}  // namespace FileFormat
