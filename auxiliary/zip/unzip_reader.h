// ZipReader: one zip archive opened for extraction. minizip reads the central
// directory and the local headers and hands over each entry's stored bytes;
// the reader decrypts them (traditional PKWARE cipher), inflates them with
// zlib, checks their length and CRC-32, decides names, folders, attributes
// and times, and answers result codes as the zip writer does.
//
// Extraction is outside input and is held inside the output folder: names
// are cleaned of drive prefixes, leading separators and ".." levels ("\" and
// "/" both separate levels), folders are entered one level at a time without
// following symbolic links, and a file is created only where no name exists
// (removed again when its password check byte, length or CRC-32 prove
// wrong); an existing file is replaced only by a new one written beside it
// and renamed over it once those have proved right; a target that a create
// could not open for writing (read-only, or not the caller's to write) is
// refused with ZIP_ERR_OPEN and kept. The expansion of a whole archive is bounded
// by ZipReaderLimits before anything is written.
//
// Owned by one caller (one UnzipFile call); not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "auxiliary/zip/zip_format.h"
#include "platform/win32/file_system.h"
#include "platform/win32/types.h"

struct ZipReaderItem {
  LONG index = -1;
  std::u16string name;  // cleaned; "\" or "/" between levels
  DWORD attributes = 0;  // FILE_ATTRIBUTE_*
  std::int64_t accessTime = 0;
  std::int64_t creationTime = 0;
  std::int64_t writeTime = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
};

// How far one archive may expand.
struct ZipReaderLimits {
  std::uint64_t maxTotalBytes = 4ull << 30;  // all entries together
  std::uint32_t maxRatio = 200;              // all entries together / the archive's size
  std::uint64_t maxEntries = 65535;          // entries (the most an archive without Zip64 holds)
};

class ZipReader {
 public:
  // The settings UnzipMaxTotalMB, UnzipMaxRatio and UnzipMaxEntries
  // (REG_DWORD under HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4), or the
  // defaults above.
  static ZipReaderLimits LimitsFromSettings();
  // Expansion below this many bytes is never refused for its ratio.
  static constexpr std::uint64_t kRatioFloorBytes = 16ull << 20;

  // ZipReaderOpen: ZIP_ERR_OPEN when the file cannot be opened or is no zip
  // archive. An empty password means none.
  static LONG Open(std::u16string_view path, std::string password, std::unique_ptr<ZipReader>* out);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // ZipReaderSetBaseDir: the output folder (made, its last level only, at the
  // first extraction).
  LONG SetBaseDir(std::u16string_view folder);
  // ZipReaderGetItem: index -1 puts the number of entries into item->index.
  LONG GetItem(LONG index, ZipReaderItem* item);
  // ZIP_ERR_LIMIT when the archive has more entries than the limits allow or
  // the declared sizes of all entries exceed them; the limits then also
  // bound what Extract writes.
  LONG CheckLimits(const ZipReaderLimits& limits);
  // Whether something (a link included) has the item's name below the output
  // folder, reached without following links.
  bool Exists(const ZipReaderItem& item);
  // ZipReaderExtract: a folder entry makes its folders (failures not
  // reported); a file entry is written, replacing an existing file only when
  // overwrite is set (without it, an entry whose path is taken is skipped
  // and answers 0).
  LONG Extract(LONG index, bool overwrite);

  // The name clean-up (drive prefix, leading separator, leading "..", up to
  // an inner ".." level), repeated until nothing changes.
  static std::u16string CleanName(std::u16string name);

 private:
  struct Stream;
  struct EntryInfo {
    std::uint32_t flags = 0;
    std::uint32_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t dosTime = 0;
  };
  ZipReader() = default;
  LONG MoveTo(LONG index);
  LONG OpenBase();
  class EntryData;
  LONG CopyEntry(EntryData& data, ZipCipher* cipher, const EntryInfo& info, std::uint64_t size,
                 velk::FileHandle& out);
  LONG WriteEntry(const ZipReaderItem& item, const velk::Folder& parent, std::u16string_view fileName,
                  bool overwrite);
  // Decrypts, inflates and checks the entry into out, and sets its times.
  LONG WriteData(const ZipReaderItem& item, const EntryInfo& info, velk::FileHandle& out);

  velk::FileHandle file_;
  std::unique_ptr<Stream> stream_;
  void* zip_ = nullptr;  // minizip's unzFile
  std::string password_;
  std::u16string baseDir_;
  velk::Folder base_;
  // The folders of the last extracted entry, held open below base_:
  // openFolders_[i] is the level openLevels_[i] inside openFolders_[i - 1].
  std::vector<std::u16string> openLevels_;
  std::vector<velk::Folder> openFolders_;
  std::vector<char> nameBuffer_;
  std::vector<BYTE> extraBuffer_;
  std::uint64_t entryCount_ = 0;
  LONG current_ = -1;  // the entry minizip stands on
  ZipReaderItem item_;  // the last item read
  EntryInfo info_;
  // The last DOS date and time converted, and what it converted to.
  bool dosKnown_ = false;
  std::uint64_t dosDate_ = 0;
  std::int64_t dosUnix_ = 0;
  ZipReaderLimits limits_;
  bool limited_ = false;
  std::uint64_t extracted_ = 0;
  bool inflateReady_ = false;
  z_stream inflate_{};  // made at the first deflated entry, reused
  std::vector<BYTE> in_;
  std::vector<BYTE> out_;
};
