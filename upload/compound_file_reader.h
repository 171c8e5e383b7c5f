// Answers whether a compound file (the container of older office documents,
// signature D0 CF 11 E0 A1 B1 1A E1) has a directory entry whose name contains
// a given text, without extracting anything: the header, the FAT sector list
// (header entries and the DIFAT chain), the FAT, then the directory chain.
//
// The file is outside input. Every sector number is checked against the file
// before it is read, the FAT stops growing once it covers every sector of the
// file (later FAT sectors are only checked to lie inside it), and every chain
// (DIFAT and directory) ends after as many steps as the file has sectors, so
// a header that names one FAT sector many times costs no more memory than a
// real FAT, and a looping chain answers false after reading each sector about
// once.
//
// A reader is reused by one caller at a time; FindStream resets it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win32/file_system.h"

class CCompoundFileReader {
 public:
  static constexpr std::size_t kHeaderBytes = 512;
  static constexpr std::size_t kHeaderDifatEntries = 109;
  static constexpr std::size_t kDirectoryEntryBytes = 128;
  // A directory entry's name field: 32 UTF-16 units with the zero unit.
  static constexpr std::size_t kEntryNameUnits = 32;
  // Sector shifts read (low 5 bits of the header field): the format itself
  // uses 9 and 12; a sector must hold a directory entry, and one sector is
  // read into memory at a time.
  static constexpr unsigned kMinSectorShift = 7;
  static constexpr unsigned kMaxSectorShift = 16;

  // True when path is a compound file with a directory entry whose name
  // contains pattern (exact, with case; an empty pattern matches the first
  // entry). Any failure, and a file that is not a compound file, answers
  // false. The file is opened for shared reading and closed again.
  bool FindStream(std::u16string_view path, std::u16string_view pattern);
  // Sectors read by the last FindStream (the work it did; for tests).
  std::uint64_t SectorsRead() const { return sectorsRead_; }

 private:
  void Reset();
  bool ReadHeader();
  bool ReadDifat();
  bool ReadFat();
  bool FindEntry(std::u16string_view pattern);
  // Reads sector n into sector_; false when n lies outside the file.
  bool ReadSector(std::uint32_t n);
  // Whether sector n ends inside the file.
  bool SectorInFile(std::uint32_t n) const;
  std::uint32_t SectorValue(std::size_t index) const;
  // Sectors that fit in the file: the bound of every list and chain.
  std::uint64_t SectorsInFile() const;

  velk::FileHandle file_;
  long long fileSize_ = 0;
  unsigned char header_[kHeaderBytes] = {};
  std::size_t sectorSize_ = 0;
  std::vector<std::uint32_t> fatSectors_;
  std::vector<std::uint32_t> fat_;
  std::vector<unsigned char> sector_;
  std::uint64_t sectorsRead_ = 0;
};
