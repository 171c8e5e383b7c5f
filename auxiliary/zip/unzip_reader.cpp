#include "auxiliary/zip/unzip_reader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

namespace {

// Entries are inflated and written in pieces of this size.
constexpr std::size_t kPieceBytes = 256 * 1024;
// minizip reads header fields a few bytes at a time: the stream serves them
// from a read-ahead buffer of this size (one pread per buffer, not per field).
constexpr std::size_t kReadAheadBytes = 256 * 1024;
constexpr std::size_t kMaxNameBytes = 0xFFFF;
constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Velk\\VELKUpload4";
constexpr const char16_t* kTempStem = u".unzip";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The levels of a cleaned name; empty, "." and ".." levels never count.
std::vector<std::u16string> Levels(std::u16string_view name) {
  std::vector<std::u16string> levels;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::u16string_view level = name.substr(start, end - start);
    if (!level.empty() && level != u"." && level != u"..") levels.emplace_back(level);
    start = end + 1;
  }
  return levels;
}

DWORD ReadDwordSetting(const char16_t* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, RRF_RT_REG_DWORD, &type, &value, &size) != ERROR_SUCCESS ||
      value == 0) {
    return fallback;
  }
  return value;
}

}  // namespace

// The stored bytes of the entry minizip has open (raw), closed at the end.
class ZipReader::EntryData {
 public:
  explicit EntryData(void* zip) : zip_(zip) {}
  ~EntryData() { unzCloseCurrentFile(zip_); }
  EntryData(const EntryData&) = delete;
  EntryData& operator=(const EntryData&) = delete;
  // Up to size bytes; 0 at the end, negative on failure.
  int Read(BYTE* data, std::size_t size) { return unzReadCurrentFile(zip_, data, static_cast<unsigned>(size)); }

 private:
  void* zip_;
};

// minizip's file functions over the reader's own shared-read handle, with
// two read-ahead windows: extraction reads the central directory and the
// entries' local headers and data by turns, each of them front to back, so
// one window follows each and a window is refilled (one pread at the
// position where a read misses both) only when its run has left it, not at
// every switch. Reads of a window's size or more go straight to the file.
struct ZipReader::Stream {
  struct Window {
    std::vector<BYTE> bytes;
    std::uint64_t start = 0;  // file offset of bytes[0]
    std::size_t valid = 0;    // bytes read into it
    bool Holds(std::uint64_t at) const { return at >= start && at - start < valid; }
  };
  velk::FileHandle* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  bool failed = false;
  Window windows[2];
  int lastUsed = 0;

  std::size_t ReadBuffered(BYTE* out, std::size_t want) {
    std::size_t done = 0;
    while (done < want && position < size) {
      int w = windows[lastUsed].Holds(position) ? lastUsed : 1 - lastUsed;
      if (!windows[w].Holds(position)) {
        if (want - done >= kReadAheadBytes) {
          const long long n = file->ReadAt(out + done, want - done, position);
          if (n < 0) failed = true;
          if (n > 0) {
            done += static_cast<std::size_t>(n);
            position += static_cast<std::uint64_t>(n);
          }
          break;
        }
        // A run that reads on past its window's end refills that window;
        // otherwise the window that served the other run last is kept.
        if (windows[0].valid != 0 && windows[0].start + windows[0].valid == position) w = 0;
        else if (windows[1].valid != 0 && windows[1].start + windows[1].valid == position) w = 1;
        else w = 1 - lastUsed;
        Window& fill = windows[w];
        if (fill.bytes.empty()) fill.bytes.resize(kReadAheadBytes);
        const long long n = file->ReadAt(fill.bytes.data(), fill.bytes.size(), position);
        fill.start = position;
        fill.valid = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0) failed = true;
        if (n <= 0) break;
      }
      lastUsed = w;
      const Window& from = windows[w];
      const std::size_t at = static_cast<std::size_t>(position - from.start);
      const std::size_t n = std::min(want - done, from.valid - at);
      std::copy_n(from.bytes.data() + at, n, out + done);
      done += n;
      position += n;
    }
    return done;
  }

  static voidpf ZCALLBACK Open(voidpf opaque, const void*, int) { return opaque; }
  static uLong ZCALLBACK Read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<Stream*>(stream);
    return static_cast<uLong>(s->ReadBuffered(static_cast<BYTE*>(buf), size));
  }
  static uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }
  static long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(stream);
    std::uint64_t from = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) from = s->position;
    else if (origin == ZLIB_FILEFUNC_SEEK_END) from = s->size;
    else if (origin != ZLIB_FILEFUNC_SEEK_SET) return -1;
    if (offset > UINT64_MAX - from) return -1;
    s->position = from + offset;
    return 0;
  }
  static int ZCALLBACK Close(voidpf, voidpf) { return 0; }
  static int ZCALLBACK Error(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->failed ? 1 : 0; }
};

ZipReaderLimits ZipReader::LimitsFromSettings() {
  ZipReaderLimits limits;
  limits.maxTotalBytes = std::uint64_t{ReadDwordSetting(u"UnzipMaxTotalMB", 4096)} << 20;
  limits.maxRatio = ReadDwordSetting(u"UnzipMaxRatio", limits.maxRatio);
  limits.maxEntries = ReadDwordSetting(u"UnzipMaxEntries", static_cast<DWORD>(limits.maxEntries));
  return limits;
}

LONG ZipReader::Open(std::u16string_view path, std::string password, std::unique_ptr<ZipReader>* out) {
  out->reset();
  std::unique_ptr<ZipReader> reader(new ZipReader());
  if (reader->file_.Open(path, velk::FileHandle::Access::kReadShared) != 0) return ZIP_ERR_OPEN;
  const long long size = reader->file_.Size();
  if (size < 0) return ZIP_ERR_OPEN;
  reader->stream_ = std::make_unique<Stream>();
  reader->stream_->file = &reader->file_;
  reader->stream_->size = static_cast<std::uint64_t>(size);
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &Stream::Open;
  functions.zread_file = &Stream::Read;
  functions.zwrite_file = &Stream::Write;
  functions.ztell64_file = &Stream::Tell;
  functions.zseek64_file = &Stream::Seek;
  functions.zclose_file = &Stream::Close;
  functions.zerror_file = &Stream::Error;
  functions.opaque = reader->stream_.get();
  reader->zip_ = unzOpen2_64("", &functions);
  if (reader->zip_ == nullptr) return ZIP_ERR_OPEN;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(reader->zip_, &global) != UNZ_OK) return ZIP_ERR_OPEN;
  reader->entryCount_ = global.number_entry;
  reader->current_ = 0;  // minizip stands on the first entry after opening
  reader->password_ = std::move(password);
  reader->baseDir_ = u".";  // the current folder until the caller names one
  *out = std::move(reader);
  return ZIP_OK;
}

ZipReader::~ZipReader() {
  if (inflateReady_) inflateEnd(&inflate_);
  if (zip_ != nullptr) unzClose(zip_);
  std::fill(password_.begin(), password_.end(), '\0');
}

LONG ZipReader::SetBaseDir(std::u16string_view folder) {
  baseDir_ = folder;
  openFolders_.clear();
  openLevels_.clear();
  base_.Close();
  return ZIP_OK;
}

std::u16string ZipReader::CleanName(std::u16string name) {
  for (bool changed = true; changed;) {
    changed = false;
    if (name.size() >= 2 && name[1] == u':') {
      name.erase(0, 2);
      changed = true;
    }
    if (!name.empty() && IsSeparator(name[0])) {
      name.erase(0, 1);
      changed = true;
    }
    if (name == u"..") {
      name.clear();
      changed = true;
    } else if (name.size() >= 3 && name[0] == u'.' && name[1] == u'.' && IsSeparator(name[2])) {
      name.erase(0, 3);
      changed = true;
    }
    for (const std::u16string_view inner : {u"\\..\\", u"\\../", u"/../", u"/..\\"}) {
      const std::size_t at = name.find(inner);
      if (at != std::u16string::npos) {
        name.erase(0, at + inner.size());
        changed = true;
        break;
      }
    }
  }
  return name;
}

LONG ZipReader::MoveTo(LONG index) {
  if (index == current_) return ZIP_OK;
  int r = UNZ_OK;
  if (current_ >= 0 && index == current_ + 1) {
    r = unzGoToNextFile(zip_);
  } else {
    r = unzGoToFirstFile(zip_);
    for (LONG i = 0; r == UNZ_OK && i < index; ++i) r = unzGoToNextFile(zip_);
  }
  item_.index = -1;
  if (r != UNZ_OK) {
    current_ = -1;
    return ZIP_ERR_LOCAL_HEADER;
  }
  current_ = index;
  return ZIP_OK;
}

LONG ZipReader::GetItem(LONG index, ZipReaderItem* item) {
  if (index == -1) {
    item->index = static_cast<LONG>(std::min<std::uint64_t>(entryCount_, 0x7FFFFFFF));
    return ZIP_OK;
  }
  if (index < -1 || static_cast<std::uint64_t>(index) >= entryCount_) return ZIP_ERR_ARGUMENT;
  if (item_.index == index && current_ == index) {
    *item = item_;
    return ZIP_OK;
  }
  if (const LONG r = MoveTo(index); r != 0) return r;

  unz_file_info64 info{};
  std::vector<char>& name = nameBuffer_;
  name.resize(kMaxNameBytes + 1);
  if (unzGetCurrentFileInfo64(zip_, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return ZIP_ERR_LOCAL_HEADER;
  }
  ZipReaderItem next;
  next.index = index;
  const std::string_view raw(name.data(), std::min<std::size_t>(info.size_filename, kMaxNameBytes));
  // Bit 11 (language encoding) says the name is UTF-8; without it the name
  // is in the OEM code page.
  const UINT nameCodePage = (info.flag & 0x0800) ? CP_UTF8 : CP_OEMCP;
  next.name = CleanName(velk::MultiByteToWide(nameCodePage, raw.substr(0, raw.find('\0'))));
  const DWORD host = (info.version >> 8) & 0xFF;
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    next.attributes = info.external_fa & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  } else {
    next.attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (info.external_fa & 0x40000000u) next.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((info.external_fa & 0x00800000u) == 0) next.attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // A name that ends in a separator names a folder whatever its attributes say.
  if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) next.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  next.compressedSize = info.compressed_size;
  next.uncompressedSize = info.uncompressed_size;
  // Times not given by an extended timestamp are the DOS time's (a local
  // time: converted only when needed, and once for a run of equal times).
  bool given[3] = {false, false, false};

  // The local header: it must match the central directory, and its extra
  // field may hold an extended timestamp.
  if (unzOpenCurrentFile2(zip_, nullptr, nullptr, 1) != UNZ_OK) return ZIP_ERR_LOCAL_HEADER;
  EntryInfo entry;
  entry.flags = info.flag;
  entry.method = info.compression_method;
  entry.crc = info.crc;
  entry.dosTime = info.dosDate & 0xFFFF;
  std::vector<BYTE>& extra = extraBuffer_;
  extra.resize(0xFFFF);
  const int extraSize = unzGetLocalExtrafield(zip_, extra.data(), static_cast<unsigned>(extra.size()));
  unzCloseCurrentFile(zip_);
  if (extraSize < 0) return ZIP_ERR_EXTRA_FIELD;
  for (std::size_t at = 0; at + 4 <= static_cast<std::size_t>(extraSize);) {
    const std::uint32_t id = GetU16(&extra[at]);
    const std::size_t size = GetU16(&extra[at + 2]);
    const std::size_t end = std::min<std::size_t>(at + 4 + size, static_cast<std::size_t>(extraSize));
    if (id == 0x5455) {  // "UT"
      if (at + 5 <= end) {
        const BYTE flags = extra[at + 4];
        std::size_t p = at + 5;
        std::int64_t* times[3] = {&next.writeTime, &next.accessTime, &next.creationTime};
        for (int bit = 0; bit < 3; ++bit) {
          if ((flags & (1 << bit)) == 0) continue;
          if (p + 4 > end) break;
          *times[bit] = GetU32(&extra[p]);
          given[bit] = true;
          p += 4;
        }
      }
      break;
    }
    at = at + 4 + size;
  }
  if (!given[0] || !given[1] || !given[2]) {
    if (dosDate_ != info.dosDate || !dosKnown_) {
      dosUnix_ = DosDateTimeToUnix(static_cast<WORD>(info.dosDate >> 16), static_cast<WORD>(info.dosDate));
      dosDate_ = info.dosDate;
      dosKnown_ = true;
    }
    if (!given[0]) next.writeTime = dosUnix_;
    if (!given[1]) next.accessTime = dosUnix_;
    if (!given[2]) next.creationTime = dosUnix_;
  }
  item_ = next;
  info_ = entry;
  *item = next;
  return ZIP_OK;
}

LONG ZipReader::CheckLimits(const ZipReaderLimits& limits) {
  limits_ = limits;
  limited_ = true;
  // Each entry costs a worker time and the disk a file: too many are refused
  // before any is read.
  if (entryCount_ > limits.maxEntries) return ZIP_ERR_LIMIT;
  std::uint64_t total = 0;
  int r = unzGoToFirstFile(zip_);
  for (std::uint64_t i = 0; r == UNZ_OK && i < entryCount_; ++i) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    total += std::min<std::uint64_t>(info.uncompressed_size, UINT64_MAX / 2);
    if (total > limits.maxTotalBytes) break;
    r = unzGoToNextFile(zip_);
  }
  current_ = -1;
  item_.index = -1;
  MoveTo(0);
  if (total > limits.maxTotalBytes) return ZIP_ERR_LIMIT;
  const std::uint64_t archive = std::max<std::uint64_t>(stream_->size, 1);
  if (total > kRatioFloorBytes && total / archive >= limits.maxRatio) return ZIP_ERR_LIMIT;
  return ZIP_OK;
}

LONG ZipReader::OpenBase() {
  if (base_.is_open()) return ZIP_OK;
  return velk::Folder::Open(baseDir_, true, &base_) == 0 ? ZIP_OK : ZIP_ERR_OPEN;
}

bool ZipReader::Exists(const ZipReaderItem& item) {
  const std::vector<std::u16string> levels = Levels(item.name);
  if (levels.empty() || OpenBase() != 0) return false;
  velk::Folder walk;
  const velk::Folder* at = &base_;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    velk::Folder next;
    if (at->OpenChild(levels[i], false, &next) != 0) {
      // Something other than a folder stands in the way: the entry's path is taken.
      return at->Exists(levels[i]);
    }
    walk = std::move(next);
    at = &walk;
  }
  return at->Exists(levels.back());
}

LONG ZipReader::Extract(LONG index, bool overwrite) {
  ZipReaderItem item;
  if (const LONG r = GetItem(index, &item); r != 0) return r;
  const std::vector<std::u16string> levels = Levels(item.name);
  const bool folder = (item.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (levels.empty()) return ZIP_OK;  // nothing of the name is left to write
  if (OpenBase() != 0) return folder ? ZIP_OK : ZIP_ERR_OPEN;
  const std::size_t folders = folder ? levels.size() : levels.size() - 1;
  // The folders of the previous entry stay open: entries of one folder
  // follow each other, so most entries open no folder at all.
  std::size_t kept = 0;
  while (kept < folders && kept < openLevels_.size() && openLevels_[kept] == levels[kept]) ++kept;
  openLevels_.resize(kept);
  openFolders_.resize(kept);
  for (std::size_t i = kept; i < folders; ++i) {
    const velk::Folder& parent = i == 0 ? base_ : openFolders_[i - 1];
    velk::Folder next;
    if (parent.OpenChild(levels[i], true, &next) != 0) {
      // Without overwrite, something other than a folder in the way means
      // the entry's path is taken: the entry is kept out, as a file found is.
      if (!folder && !overwrite && parent.Exists(levels[i])) return ZIP_OK;
      return folder ? ZIP_OK : ZIP_ERR_OPEN;
    }
    openFolders_.push_back(std::move(next));
    openLevels_.push_back(levels[i]);
  }
  if (folder) return ZIP_OK;
  return WriteEntry(item, folders == 0 ? base_ : openFolders_[folders - 1], levels.back(), overwrite);
}

LONG ZipReader::WriteEntry(const ZipReaderItem& item, const velk::Folder& parent, std::u16string_view fileName,
                           bool overwrite) {
  const EntryInfo info = info_;
  // A new name is written in place (removed again if the entry fails); an
  // existing file is kept without overwrite, and with it is replaced only
  // by a whole, proved new file written beside it and renamed over it.
  velk::FileHandle out;
  std::u16string tempName;
  if (const DWORD e = parent.CreateNewFile(fileName, &out); e == ERROR_FILE_EXISTS) {
    if (!overwrite) return ZIP_OK;
    // The rename would replace a read-only file or one the caller may not
    // write: refuse such a target as creating over it would be refused.
    if (parent.MayReplace(fileName) != 0) return ZIP_ERR_OPEN;
    if (parent.CreateUniqueFile(kTempStem, &out, &tempName) != 0) return ZIP_ERR_OPEN;
  } else if (e != 0) {
    return ZIP_ERR_OPEN;
  }
  const LONG result = WriteData(item, info, out);
  out.Close();
  if (result == ZIP_OK && !tempName.empty() && parent.Rename(tempName, fileName, true) != 0) {
    parent.Remove(tempName);
    return ZIP_ERR_OPEN;
  }
  if (result != ZIP_OK) parent.Remove(tempName.empty() ? std::u16string(fileName) : tempName);
  return result;
}

LONG ZipReader::WriteData(const ZipReaderItem& item, const EntryInfo& info, velk::FileHandle& out) {
  if (info.method != 0 && info.method != Z_DEFLATED) return ZIP_ERR_DATA;
  const bool encrypted = (info.flags & 1) != 0;
  if (encrypted && password_.empty()) return ZIP_ERR_PASSWORD;
  if (limited_ && item.uncompressedSize > limits_.maxTotalBytes - std::min(extracted_, limits_.maxTotalBytes)) {
    return ZIP_ERR_LIMIT;
  }
  // minizip hands over the entry's stored bytes; decryption (Debian builds
  // minizip without it), inflation and the CRC-32 are done here.
  if (unzOpenCurrentFile2(zip_, nullptr, nullptr, 1) != UNZ_OK) return ZIP_ERR_LOCAL_HEADER;
  EntryData data(zip_);
  std::optional<ZipCipher> cipher;
  if (encrypted) {
    // The check byte: with sizes in a data descriptor the time's high byte,
    // else the CRC's.
    BYTE header[12];
    if (data.Read(header, sizeof header) != static_cast<int>(sizeof header)) return ZIP_ERR_DATA;
    cipher.emplace(password_);
    BYTE check = 0;
    for (const BYTE b : header) check = cipher->Decrypt(b);
    const BYTE expected =
        (info.flags & 0x0008) ? static_cast<BYTE>(info.dosTime >> 8) : static_cast<BYTE>(info.crc >> 24);
    if (check != expected) return ZIP_ERR_PASSWORD;
  }
  const LONG result = CopyEntry(data, cipher ? &*cipher : nullptr, info, item.uncompressedSize, out);
  if (result == ZIP_OK) {
    out.SetTimes(item.writeTime, item.accessTime);
    if (item.attributes & FILE_ATTRIBUTE_READONLY) out.SetReadOnly();
  }
  return result;
}

LONG ZipReader::CopyEntry(EntryData& data, ZipCipher* cipher, const EntryInfo& info, std::uint64_t size,
                          velk::FileHandle& out) {
  in_.resize(kPieceBytes);
  out_.resize(kPieceBytes);
  std::uint32_t crc = crc32(0, nullptr, 0);
  std::uint64_t written = 0;
  auto emit = [&](const BYTE* bytes, std::size_t n) -> LONG {
    written += n;
    // Never more than the central directory promised (and the limits allowed).
    if (written > size) return ZIP_ERR_DATA;
    if (limited_ && extracted_ + written > limits_.maxTotalBytes) return ZIP_ERR_LIMIT;
    crc = crc32(crc, bytes, static_cast<uInt>(n));
    return out.Write(bytes, n) == 0 ? ZIP_OK : ZIP_ERR_WRITE;
  };
  LONG result = ZIP_OK;
  if (info.method == 0) {
    for (;;) {
      const int n = data.Read(in_.data(), in_.size());
      if (n < 0) return ZIP_ERR_DATA;
      if (n == 0) break;
      if (cipher) cipher->Decrypt(in_.data(), static_cast<std::size_t>(n));
      if ((result = emit(in_.data(), static_cast<std::size_t>(n))) != 0) return result;
    }
  } else {
    if (!inflateReady_) {
      if (inflateInit2(&inflate_, -MAX_WBITS) != Z_OK) return ZIP_ERR_DATA;
      inflateReady_ = true;
    } else if (inflateReset(&inflate_) != Z_OK) {
      return ZIP_ERR_DATA;
    }
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
      const int n = data.Read(in_.data(), in_.size());
      if (n <= 0) return ZIP_ERR_DATA;  // damaged, or the data ends before the stream does
      if (cipher) cipher->Decrypt(in_.data(), static_cast<std::size_t>(n));
      inflate_.next_in = in_.data();
      inflate_.avail_in = static_cast<uInt>(n);
      do {
        inflate_.next_out = out_.data();
        inflate_.avail_out = static_cast<uInt>(out_.size());
        ret = ::inflate(&inflate_, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return ZIP_ERR_DATA;
        const std::size_t produced = out_.size() - inflate_.avail_out;
        if ((result = emit(out_.data(), produced)) != 0) return result;
      } while (ret != Z_STREAM_END && inflate_.avail_out == 0);
    }
  }
  extracted_ += written;
  if (written != size) return ZIP_ERR_DATA;
  return crc == info.crc ? ZIP_OK : ZIP_ERR_CRC;
}
