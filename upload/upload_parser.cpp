#include "upload/upload_parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/win32/codepage.h"
#include "platform/win32/crt_string.h"
#include "platform/win32/errors.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "upload/file_ops.h"
#include "upload/format_path.h"

namespace UploadUtil {
namespace {

// Process-wide temporary-file counter; the first file of the process gets 0.
volatile LONG g_tempFileCounter = -1;

constexpr char kHeaderDelimiters[] = ";= ";

std::u16string FromThreadCodePage(std::string_view bytes, std::size_t maxChars) {
  std::u16string text = velk::MultiByteToWide(CP_THREAD_ACP, bytes);
  if (text.size() > maxChars) text.resize(maxChars);
  return text;
}

std::u16string LowerCase(std::u16string text) {
  for (char16_t& c : text) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

bool IsRefusedSplitId(std::u16string_view id) {
  return id.find_first_of(u"\\/:") != std::u16string_view::npos || id.find(u"..") != std::u16string_view::npos;
}

unsigned ReadBigEndian16(const BYTE* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }
std::uint32_t ReadBigEndian32(const BYTE* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

bool ReadExactly(velk::FileHandle& file, BYTE* out, std::size_t size) {
  return file.Read(out, size) == static_cast<long long>(size);
}

enum class JpegMarker { kEnd, kStartOfImage, kEndOfImage, kSegment };

JpegMarker ReadJpegMarker(velk::FileHandle& file, BYTE* marker, unsigned* length) {
  BYTE head[2];
  if (!ReadExactly(file, head, 2)) return JpegMarker::kEnd;
  *marker = head[1];  // head[0] is the 0xFF prefix, not checked
  if (head[1] == 0xD8) return JpegMarker::kStartOfImage;
  if (head[1] == 0xD9) return JpegMarker::kEndOfImage;
  if (head[1] == 0xFF) {
    *length = 2;
    return JpegMarker::kSegment;
  }
  BYTE len[2];
  if (!ReadExactly(file, len, 2)) return JpegMarker::kEnd;
  *length = ReadBigEndian16(len);
  return JpegMarker::kSegment;
}

void ReadJpegSize(velk::FileHandle& file, CUploadPart& part) {
  BYTE marker = 0;
  unsigned length = 0;
  if (ReadJpegMarker(file, &marker, &length) != JpegMarker::kStartOfImage) return;
  while (ReadJpegMarker(file, &marker, &length) == JpegMarker::kSegment) {
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC3:
      case 0xC9:
      case 0xCA:
      case 0xCB: {
        BYTE frame[5];
        if (!ReadExactly(file, frame, 5)) return;
        part.imageHeight = static_cast<int>(ReadBigEndian16(frame + 1));
        part.imageWidth = static_cast<int>(ReadBigEndian16(frame + 3));
        return;
      }
      case 0xDA:
        return;
      default:
        if (length < 2 || !file.Seek(static_cast<long long>(length) - 2)) return;
    }
  }
}

void ReadPngSize(velk::FileHandle& file, CUploadPart& part) {
  static constexpr BYTE kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  BYTE signature[8];
  if (!ReadExactly(file, signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return;
  for (;;) {
    BYTE chunk[8];
    if (!ReadExactly(file, chunk, 8)) return;
    const std::uint32_t length = ReadBigEndian32(chunk);
    if (std::memcmp(chunk + 4, "IHDR", 4) == 0) {
      BYTE size[8];
      if (!ReadExactly(file, size, 8)) return;
      part.imageWidth = static_cast<int>(ReadBigEndian32(size));
      part.imageHeight = static_cast<int>(ReadBigEndian32(size + 4));
      return;
    }
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return;
    if (!file.Seek(static_cast<long long>(length) + 4)) return;
  }
}

std::int32_t ReadLittleEndian32(const BYTE* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

// The CR LF before a delimiter reaches the text value and is cut when the
// part closes: the bound on all text leaves room for it.
constexpr std::size_t kTextLineEndBytes = 2;

}  // namespace

bool CUploadPart::AppendValue(const char* bytes, std::size_t length) {
  if (value.size() + length > kMaxTextValueBytes) return false;
  value.append(bytes, length);
  return true;
}

CUploadParser::CUploadParser(std::u16string uploadPath)
    : uploadPath_(std::move(uploadPath)), window_(new BYTE[kParserWindowBytes]) {}

CUploadParser::~CUploadParser() {
  // Closing keeps the files: they belong to the caller from here on, with
  // every byte the parser took for them.
  FlushHeld();
  for (auto& part : parts_) part->file.Close();
}

bool CUploadParser::Feed(const BYTE* bytes, std::size_t length, bool final) {
  // The window takes at most one piece a step; a longer input is taken in
  // pieces, as a network would have delivered it.
  while (length > kParserPieceBytes) {
    if (!FeedPiece(bytes, kParserPieceBytes, false)) return false;
    bytes += kParserPieceBytes;
    length -= kParserPieceBytes;
  }
  return FeedPiece(bytes, length, final);
}

bool CUploadParser::FeedPiece(const BYTE* bytes, std::size_t length, bool final) {
  if (done_) return true;
  if (error_ != 0) return false;

  if (state_ == 2 && !final && !delimiterPending_ && FeedFileBody(bytes, length)) return error_ == 0;
  // What follows writes through the window; the held bytes come before it.
  FlushHeld();
  if (error_ != 0) return false;

  const std::size_t kept = end_ - read_;
  if (kept + length > kParserWindowBytes) {
    // Only a header line of more than about 4 KB, or a delimiter that never
    // gets consumed, keeps this much: refused rather than written past.
    SetError(ERROR_INVALID_DATA);
    return false;
  }
  BYTE* const w = window_.get();
  if (kept > 0 && read_ > 0) std::memmove(w, w + read_, kept);
  if (length > 0) std::memcpy(w + kept, bytes, length);
  read_ = 0;
  end_ = kept + length;

  if (state_ == 0) {
    const std::size_t look = std::min(end_, kMaxBoundaryBytes + 2);  // the boundary, a CR and the LF
    const BYTE* lf = static_cast<const BYTE*>(std::memchr(w, '\n', look));
    if (lf == nullptr) {
      if (end_ < kMaxBoundaryBytes + 2) return true;  // wait for the rest of the line
      SetError(ERROR_INVALID_DATA);
      return false;
    }
    std::size_t n = static_cast<std::size_t>(lf - w);
    if (n > 0 && w[n - 1] == '\r') --n;
    if (n == 0 || n > kMaxBoundaryBytes) {
      SetError(ERROR_INVALID_DATA);
      return false;
    }
    boundary_.assign(reinterpret_cast<const char*>(w), n);
    lineBoundary_ = "\n" + boundary_;
    read_ = static_cast<std::size_t>(lf - w) + 1;
    StartHead();
  }

  const std::size_t bl = boundary_.size();
  while (read_ < end_) {
    if (state_ == 1) {
      char* line = ReadLine();
      if (line == nullptr) return true;
      if (*line == '\0')
        state_ = 2;
      else
        ParseHeaderLine(line);
    } else {
      const BYTE* begin = w + read_;
      // A pending delimiter starts at read_ (its LF was released with the part).
      const BYTE* found = delimiterPending_ ? begin : FindDelimiter(begin, end_ - read_);
      if (found == nullptr) {
        const std::size_t available = end_ - read_;
        if (available > bl) {
          const std::size_t count = available - bl;
          Release(begin, count);
          read_ += count;
        }
        return error_ == 0;
      }
      const std::size_t at = static_cast<std::size_t>(found - w);
      if (at == read_ && !delimiterPending_) {
        // A delimiter right after the blank line, without the CR LF that
        // belongs to it: the part stays open (the body is malformed).
        return error_ == 0;
      }
      // The CR, LF or "-" after the boundary decide what follows: wait for
      // them unless this is the end of the body.
      const bool pending = !final && at + bl + 3 > end_;
      std::size_t count = at - read_;
      // A new file part that ends here does without the CR LF before the
      // delimiter when both are in this release: they are never written
      // rather than cut off afterwards.
      bool lineEndWritten = true;
      if (const CUploadPart* part = Current(); !pending && count >= 2 && part != nullptr && !part->completed &&
                                              part->isFile && !part->split && part->written >= 0 &&
                                              part->file.is_open()) {
        count -= 2;
        lineEndWritten = false;
      }
      Release(begin, count);
      if (pending) {
        read_ = at;
        delimiterPending_ = true;
        return error_ == 0;
      }
      delimiterPending_ = false;
      if (CUploadPart* part = Current(); part != nullptr && !part->completed) {
        if (part->isFile) {
          ClosePart(*part, lineEndWritten);
        } else {
          const std::size_t held = part->value.size();
          if (!part->value.empty() && part->value.back() == '\n') part->value.pop_back();
          if (!part->value.empty() && part->value.back() == '\r') part->value.pop_back();
          textBytes_ -= held - part->value.size();
          part->completed = true;
        }
      }
      read_ = at + bl;
      if (read_ < end_ && w[read_] == '\r') ++read_;
      if (read_ < end_ && w[read_] == '\n') ++read_;
      if (read_ < end_ && w[read_] == '-') {
        done_ = true;
        return error_ == 0;
      }
      StartHead();
    }
    if (error_ != 0) return false;
    if (!final && end_ - read_ < kParserKeepBytes) return true;
  }
  return true;
}

const BYTE* CUploadParser::FindDelimiter(const BYTE* data, std::size_t size) const {
  // A delimiter is the boundary at the start of a line: the LF before it
  // (alone, or after its CR) must lie in the range too, so a match needs
  // n + 1 bytes and the last n bytes of a range can still start one.
  const std::size_t m = lineBoundary_.size();  // the LF and the boundary
  if (size < m) return nullptr;
  // Candidates are the places of an LF with the boundary's last byte where
  // the boundary would end: in file data about one place in 65536, where a
  // search for any one byte stops every 256. Data that keeps offering
  // candidates (text full of such pairs, a hostile body) goes to memmem on
  // LF and the boundary, which stays linear.
  const BYTE tail = static_cast<BYTE>(lineBoundary_[m - 1]);
  const std::size_t places = size - m + 1;  // an LF can lie at [0, places)
  std::size_t candidates = 0;
  const BYTE* found = nullptr;
  // Whether the candidate LF at lf settles the search (then found is the
  // delimiter, or nullptr for none).
  auto settles = [&](std::size_t lf) {
    if (std::memcmp(data + lf, lineBoundary_.data(), m) == 0) {
      found = data + lf + 1;
      return true;
    }
    if (++candidates > 64 + lf / 256) {
      const void* at = memmem(data + lf + 1, size - lf - 1, lineBoundary_.data(), m);
      found = at == nullptr ? nullptr : static_cast<const BYTE*>(at) + 1;
      return true;
    }
    return false;
  };
  std::size_t at = 0;
#if defined(__SSE2__)
  // 64 places a step: an LF at each, the boundary's last byte m - 1 later.
  const __m128i lfs = _mm_set1_epi8('\n');
  const __m128i tails = _mm_set1_epi8(static_cast<char>(tail));
  auto pairs = [&](std::size_t from) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from + m - 1));
    return _mm_and_si128(_mm_cmpeq_epi8(a, lfs), _mm_cmpeq_epi8(b, tails));
  };
  for (; at + 64 <= places; at += 64) {
    const __m128i p0 = pairs(at), p1 = pairs(at + 16), p2 = pairs(at + 32), p3 = pairs(at + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(p0, p1), _mm_or_si128(p2, p3))) == 0) continue;
    std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(p0))) |
                         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(p1))) << 16 |
                         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(p2))) << 32 |
                         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(p3))) << 48;
    for (; mask != 0; mask &= mask - 1)
      if (settles(at + static_cast<std::size_t>(std::countr_zero(mask)))) return found;
  }
#endif
  for (; at < places; ++at)
    if (data[at] == '\n' && data[at + m - 1] == tail && settles(at)) return found;
  return nullptr;
}

bool CUploadParser::FeedFileBody(const BYTE* bytes, std::size_t length) {
  const std::size_t bl = boundary_.size();
  CUploadPart* part = Current();
  if (part == nullptr || part->completed || !part->isFile || !part->file.is_open() || length < bl + kParserKeepBytes)
    return false;
  BYTE* const w = window_.get();
  const std::size_t kept = end_ - read_;
  if (kept + bl > kParserWindowBytes) return false;
  if (read_ > 0) std::memmove(w, w + read_, kept);
  read_ = 0;
  end_ = kept;
  // A delimiter that starts in the kept bytes ends within the first bl bytes
  // of the piece; one that starts in the piece is found in the piece.
  std::memcpy(w + kept, bytes, bl);
  if (FindDelimiter(w, kept + bl) != nullptr) return false;
  if (FindDelimiter(bytes, length) != nullptr) return false;
  // As the window would: all but the last bl bytes go to the file. But a
  // write that starts or ends inside a block of the page cache costs the
  // kernel far more than whole aligned blocks (large folios are only built
  // for aligned ranges), and the body's offsets in the file follow the header
  // lengths, not the pieces. So the file gets everything up to the last
  // kFileWriteBytes boundary in one write, from the held bytes and straight
  // from the piece; the rest is held for the next piece.
  if (heldFor_ != part) {
    FlushHeld();  // another part's bytes: none, as the window path flushes first
    if (!held_) held_.reset(new BYTE[kFileWriteBytes + kParserWindowBytes]);
    heldFor_ = part;
    // Every write appends; a new file's end is what was written to it.
    fileEnd_ = !part->split && part->written >= 0 ? part->written : std::max<LONGLONG>(part->file.Size(), 0);
  }
  // The kept bytes are file data now. They fit: fewer than
  // kParserWindowBytes, and the held bytes stay below kFileWriteBytes.
  std::memcpy(held_.get() + heldSize_, w, kept);
  heldSize_ += kept;
  const std::size_t fromPiece = length - bl;
  const std::size_t total = heldSize_ + fromPiece;
  const LONGLONG unit = static_cast<LONGLONG>(kFileWriteBytes);
  std::size_t toWrite = static_cast<std::size_t>((fileEnd_ + static_cast<LONGLONG>(total)) / unit * unit - fileEnd_);
  if (toWrite > total) toWrite = 0;  // no boundary reached (fileEnd_ was inside the block)
  // A boundary inside the held bytes (only after a long kept run): all goes,
  // and the next piece ends on a boundary again.
  if (toWrite > 0 && toWrite < heldSize_) toWrite = total;
  if (toWrite > 0) {
    const std::size_t fromPieceNow = toWrite - heldSize_;
    Wrote(*part, part->file.Write2(held_.get(), heldSize_, bytes, fromPieceNow), toWrite);
    fileEnd_ += static_cast<LONGLONG>(toWrite);
    heldSize_ = fromPiece - fromPieceNow;
    std::memcpy(held_.get(), bytes + fromPieceNow, heldSize_);
  } else {
    std::memcpy(held_.get() + heldSize_, bytes, fromPiece);
    heldSize_ += fromPiece;
  }
  std::memcpy(w, bytes + fromPiece, bl);
  end_ = bl;
  return true;
}

void CUploadParser::FlushHeld() {
  if (heldFor_ == nullptr) return;
  // The part's file may have been closed and deleted (DeleteTempFiles).
  if (heldSize_ > 0 && heldFor_->file.is_open() && !heldFor_->completed) {
    Wrote(*heldFor_, heldFor_->file.Write(held_.get(), heldSize_), heldSize_);
  }
  heldSize_ = 0;
  heldFor_ = nullptr;
}

char* CUploadParser::ReadLine() {
  BYTE* const w = window_.get();
  BYTE* start = w + read_;
  BYTE* lf = static_cast<BYTE*>(std::memchr(start, '\n', end_ - read_));
  if (lf == nullptr) return nullptr;
  *lf = '\0';
  if (lf > start && lf[-1] == '\r') lf[-1] = '\0';
  read_ = static_cast<std::size_t>(lf - w) + 1;
  return reinterpret_cast<char*>(start);
}

void CUploadParser::ParseHeaderLine(char* line) {
  std::string original(headPart_ == nullptr ? line : "");  // the tokenizer cuts the line up
  CTokenizer tokens(line, kHeaderDelimiters);
  char token[kHeaderTokenBytes];
  if (!tokens.NextToken(token, sizeof token, true)) return;
  if (velk::StrICmp(token, "Content-Disposition:") == 0) {
    ParseDisposition(tokens);
    return;
  }
  const bool contentType = velk::StrICmp(token, "Content-Type:") == 0;
  const bool splitFile = velk::StrICmp(token, "X-SplitFile:") == 0;
  const bool splitCompleted = velk::StrICmp(token, "X-SplitFile-Completed:") == 0;
  if (!contentType && !splitFile && !splitCompleted) return;
  // These lines belong to the part whose head this is, never to the part
  // before it: a line that comes before the head's Content-Disposition waits
  // for it (the order of a part's header lines is free), and a head with no
  // Content-Disposition has no part for them.
  if (headPart_ == nullptr) {
    if (early_.size() < kEarlyHeaderLines) early_.push_back(std::move(original));
    return;
  }
  CUploadPart* part = headPart_;
  const bool haveValue = tokens.NextToken(token, sizeof token, true);
  if (contentType) {
    if (haveValue) part->contentType = LowerCase(FromThreadCodePage(token, kMaxContentTypeChars));
  } else if (splitFile) {
    if (haveValue) ParseSplitFile(token);
  } else {
    part->splitCompleted = haveValue && velk::StrICmp(token, "true") == 0;
  }
}

void CUploadParser::ParseDisposition(CTokenizer& tokens) {
  if (parts_.size() >= kMaxPartCount) {
    SetError(ERROR_INVALID_DATA);
    return;
  }
  parts_.push_back(std::make_unique<CUploadPart>());
  CUploadPart& part = *parts_.back();
  OpenHeadPart(part, tokens);
  headPart_ = &part;
  std::vector<std::string> early = std::move(early_);
  early_.clear();
  for (std::string& line : early) {
    if (error_ != 0) break;
    ParseHeaderLine(line.data());
  }
}

void CUploadParser::OpenHeadPart(CUploadPart& part, CTokenizer& tokens) {
  char token[kHeaderTokenBytes];
  char value[kHeaderTokenBytes];
  while (tokens.NextToken(token, sizeof token, true)) {
    const bool isName = std::strcmp(token, "name") == 0;
    const bool isFileName = std::strcmp(token, "filename") == 0;
    if (!isName && !isFileName) continue;
    if (!tokens.NextToken(value, sizeof value, true)) break;
    if (isName) {
      part.name = FromThreadCodePage(value, kMaxPartNameChars);
      continue;
    }
    part.isFile = true;
    if (value[0] == '\0') continue;  // filename="": a file part without a file
    part.clientPath.assign(value, std::min(std::strlen(value), kMaxClientPathBytes));
    const std::size_t slash = part.clientPath.find_last_of("\\/");
    part.clientFileName = slash == std::string::npos ? part.clientPath : part.clientPath.substr(slash + 1);
    if (part.file.is_open() || !part.tempPath.empty()) continue;  // a second filename parameter
    if (DWORD e = CreateUploadFile(part); e != 0) {
      SetError(e);
      return;
    }
  }
}

DWORD CUploadParser::CreateUploadFile(CUploadPart& part) {
  // Each name is created new (never opened when someone made it first, nor
  // followed when it is a link), with a random part so that nobody can take
  // the coming names in advance; a taken name moves on to the next one.
  DWORD e = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTempNameAttempts && e == ERROR_FILE_EXISTS; ++attempt) {
    WCHAR path[MAX_PATH + 1];
    const LONG n = InterlockedIncrement(&g_tempFileCounter);
    if (FormatPath(path, u"%s/_UPLOAD_%d_%d_%08x.TMP", uploadPath_.c_str(), static_cast<int>(GetCurrentThreadId()),
                   static_cast<int>(n), UploadUtil::TempNameNonce()) < 0)
      return ERROR_FILENAME_EXCED_RANGE;
    e = part.file.Open(path, velk::FileHandle::Access::kCreateNew);
    if (e == 0) part.tempPath = path;
  }
  return e;
}

void CUploadParser::ParseSplitFile(const char* idBytes) {
  CUploadPart& part = *headPart_;
  const std::u16string id = velk::MultiByteToWide(CP_THREAD_ACP, idBytes);
  // The id names a file in the upload folder; it must not lead out of it.
  if (IsRefusedSplitId(id) || id.find(u'\0') != std::u16string::npos) {
    SetError(ERROR_INVALID_NAME);
    return;
  }
  WCHAR path[MAX_PATH + 1];
  if (FormatPath(path, u"%s/_SPLIT_UPLOAD_%s.TMP", uploadPath_.c_str(), id.c_str()) < 0) {
    SetError(ERROR_FILENAME_EXCED_RANGE);
    return;
  }
  if (part.file.is_open()) {
    part.file.Close();
    if (!part.split && !part.tempPath.empty()) velk::DeleteFileByPath(part.tempPath);
  }
  OpenSplitFile(part, path);
}

void CUploadParser::OpenSplitFile(CUploadPart& part, std::u16string path) {
  part.split = true;
  part.tempPath = std::move(path);
  if (DWORD e = part.file.Open(part.tempPath, velk::FileHandle::Access::kOpenAlways); e != 0) SetError(e);
}

void CUploadParser::Release(const BYTE* bytes, std::size_t length) {
  if (length == 0) return;
  CUploadPart* part = Current();
  if (part == nullptr || part->completed) return;
  if (part->isFile) {
    // A failed write (a full disk) fails the upload instead of leaving a
    // shorter file that would be saved as if it were whole.
    if (part->file.is_open()) {
      Wrote(*part, part->file.Write(bytes, length), length);
    }
  } else if (length > maxTextBytes_ + kTextLineEndBytes - std::min(textBytes_, maxTextBytes_ + kTextLineEndBytes) ||
             !part->AppendValue(reinterpret_cast<const char*>(bytes), length)) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    textBytes_ += length;
  }
}

void CUploadParser::ClosePart(CUploadPart& part, bool lineEndWritten) {
  if (part.file.is_open()) {
    // The CR LF before the delimiter; the two bytes are not examined. A new
    // file holds just what was written to it, so its size needs no asking.
    if (!part.split && part.written >= 0) {
      part.fileSize = part.written;
      if (lineEndWritten && part.fileSize >= 2 && part.file.TruncateAt(static_cast<ULONGLONG>(part.fileSize - 2)) == 0)
        part.fileSize -= 2;
    } else {
      if (part.file.Seek(-2)) part.file.SetEndOfFile();
      part.fileSize = part.file.Size();
      if (part.fileSize < 0) part.fileSize = 0;
    }
    part.file.Close();
    if (part.contentType.find(u"image/") != std::u16string::npos) ReadImageSize(part);
  }
  part.completed = true;
}

void CUploadParser::ReadImageSize(CUploadPart& part) {
  velk::FileHandle file;
  if (file.Open(part.tempPath, velk::FileHandle::Access::kOpenExisting) != 0) return;
  const std::u16string& type = part.contentType;
  if (type == u"image/bmp") {
    part.imageType = kImageBmp;
    BYTE header[14 + 40];
    if (!ReadExactly(file, header, sizeof header)) return;
    part.imageWidth = ReadLittleEndian32(header + 14 + 4);
    part.imageHeight = ReadLittleEndian32(header + 14 + 8);
  } else if (type == u"image/gif") {
    part.imageType = kImageGif;
    BYTE header[10];
    if (!ReadExactly(file, header, sizeof header)) return;
    part.imageWidth = header[6] | (header[7] << 8);
    part.imageHeight = header[8] | (header[9] << 8);
  } else if (type == u"image/jpeg" || type == u"image/pjpeg") {
    part.imageType = kImageJpeg;
    ReadJpegSize(file, part);
  } else if (type == u"image/png" || type == u"image/x-png") {
    part.imageType = kImagePng;
    ReadPngSize(file, part);
  }
}

void CUploadParser::DeleteTempFiles() {
  heldSize_ = 0;
  heldFor_ = nullptr;
  for (auto& part : parts_) {
    if (part->tempPath.empty()) continue;
    part->file.Close();
    part->completed = true;
    velk::DeleteFileByPath(part->tempPath);
  }
}

}  // namespace UploadUtil
