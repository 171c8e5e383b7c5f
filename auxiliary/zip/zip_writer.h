// ZipWriter: one zip archive being written (PKWARE format, no Zip64). Each
// entry's local header, data (stored or raw DEFLATE at level 8) and, when the
// archive has a password, its 12-byte encryption header and data descriptor
// go to the file as the entry is added; the entries' central directory
// records stay in memory until Close writes them with the end record.
//
// Entry names are kept in the OEM code page (in UTF-8, with the
// language-encoding flag, when that code page cannot hold them) with "/"
// separators, an extended-timestamp field in both headers. A name is stored so that it
// cannot leave the folder it is extracted to: drive prefixes, leading
// separators and "." / ".." levels are dropped.
//
// Owned by one caller (the ZipFile object's apartment); not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "auxiliary/zip/zip_format.h"
#include "platform/win32/file_system.h"
#include "platform/win32/types.h"

struct ZipWriterEntry {
  WORD versionMadeBy = 0x0B17;
  WORD versionNeeded = 20;
  WORD flags = 0;
  WORD method = 0;
  WORD dosTime = 0;
  WORD dosDate = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::string name;  // OEM code page
  BYTE localExtra[17] = {};
  BYTE centralExtra[9] = {};
  WORD internalAttributes = 0;
  std::uint32_t externalAttributes = 0;
  std::uint32_t offset = 0;
};

class ZipWriter {
 public:
  // ZipWriterCreate: creates (or truncates) the archive; null when the file
  // cannot be created. An empty password means no encryption.
  static std::unique_ptr<ZipWriter> Create(std::u16string_view path, std::string password);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // ZipWriterAddFile with a file from disk, and with a block of bytes. A
  // source that is a symbolic link is refused (ZIP_ERR_OPEN) unless
  // followLinks is set.
  LONG AddFile(std::u16string_view nameInZip, std::u16string_view sourcePath, bool followLinks = true);
  LONG AddBytes(std::u16string_view nameInZip, std::span<const BYTE> bytes);
  // ZipWriterAddFolder.
  LONG AddFolder(std::u16string_view name);
  // ZipWriterClose: the central directory and end record; later calls do
  // nothing and answer 0.
  LONG Close();

  // The name as it is stored for an entry (OEM code page, "/" separators,
  // no way out of the extraction folder); empty when nothing usable is left
  // or the name is longer than kZipMaxNameBytes. A name the OEM code page
  // cannot hold is stored in UTF-8 (at most kZipMaxNameBytes UTF-16 units)
  // and *utf8 set: its entry carries the language-encoding flag (bit 11).
  static std::string StoredName(std::u16string_view name, bool folder, bool* utf8 = nullptr);
  // Whether an entry of this stored name is kept without compression.
  static bool IsStoredExtension(std::string_view storedName);

 private:
  struct Source;
  ZipWriter() = default;
  LONG AddEntry(std::u16string_view name, Source& source);
  LONG CopyData(Source& source, ZipWriterEntry& entry, bool deflate, std::uint64_t* read);
  // Writes a piece of the entry (through the cipher, in place, when encrypting).
  LONG Emit(BYTE* data, std::size_t size);
  LONG WriteLocalHeader(const ZipWriterEntry& entry);
  // Drops a failed entry's bytes so that the next one starts where it began.
  void Rewind(std::uint32_t offset);

  velk::FileHandle file_;
  std::uint64_t written_ = 0;
  std::string password_;
  bool closed_ = false;
  std::vector<ZipWriterEntry> entries_;
  std::uint64_t centralSize_ = 0;
  std::optional<ZipCipher> cipher_;  // while an encrypted entry is written
  bool deflateReady_ = false;
  z_stream deflate_{};
  std::vector<BYTE> in_;
  std::vector<BYTE> out_;
};
