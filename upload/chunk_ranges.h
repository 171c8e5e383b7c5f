// The byte ranges of a chunked upload (UploadSingle.StartChunked):
// - ParseContentRange reads a request's Content-Range header ("bytes
//   start-end/total", split at blanks, "/" and "-").
// - ResolveContentRange decides which bytes of the file a request carries.
//   The upload objects have always read the end as exclusive ("bytes
//   0-1000/3000" for the first 1000 bytes); every standard client sends it
//   inclusive ("bytes 0-999/3000"). The body's length tells the two apart:
//   end - start bytes is the exclusive form, end - start + 1 the inclusive
//   one; a body that fits neither is refused.
// - CChunkRecord is the small record of the ranges received so far, kept in
//   a text file beside the chunk file (PathFor) and removed with it, so that
//   an upload counts as complete only when no byte before its end is
//   missing, whatever order its pieces came in.
//
// Record file: "total <n>" on the first line, then one "<begin> <end>" line
// per range received (end exclusive), sorted and merged. A record that
// cannot be read counts as empty: the upload then never completes early.
//
// Pure values and functions; a record belongs to one caller (the chunk
// file, opened without sharing, serialises the requests of one upload).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/types.h"

namespace UploadUtil {

struct ContentRange {
  LONGLONG start = 0;
  LONGLONG end = 0;
  LONGLONG total = 0;
};

// The unit token may hold at most this many characters, each number 63.
inline constexpr std::size_t kRangeUnitChars = 31;
inline constexpr std::size_t kRangeNumberChars = 63;

// Reads "unit start-end/total"; false when fewer than four tokens are there
// or one is too long. Numbers read as _wtoi64 reads them (no digits: 0).
bool ParseContentRange(std::u16string_view header, ContentRange* range);

// The file bytes [*begin, *endExclusive) that a body of bodyLength bytes
// carries for range; false when the range is not valid in the form the body
// length selects (exclusive: start < end <= total; inclusive: start <= end <
// total) or the length fits neither form.
bool ResolveContentRange(const ContentRange& range, LONGLONG bodyLength, LONGLONG* begin, LONGLONG* endExclusive);

class CChunkRecord {
 public:
  // A record holds at most this many separate ranges; an upload whose pieces
  // leave more holes than that is refused.
  static constexpr std::size_t kMaxRanges = 4096;

  // The record file beside a chunk file.
  static std::u16string PathFor(std::u16string_view chunkPath) { return std::u16string(chunkPath) + u".ranges"; }

  // Reads the record's text; an unreadable text gives an empty record.
  void FromText(std::string_view text);
  std::string ToText() const;

  // Adds [begin, end) of a file of total bytes. False (record unchanged) when
  // total differs from the total recorded before, or too many ranges result.
  bool Add(LONGLONG begin, LONGLONG end, LONGLONG total);
  // True when the ranges cover the whole file.
  bool Complete() const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<std::pair<LONGLONG, LONGLONG>>& ranges() const { return ranges_; }

  // Reads the record file (missing or unreadable: empty) / writes it whole:
  // with create, as a new file (ERROR_FILE_EXISTS when the name is taken),
  // else over the process's own file (ERROR_ACCESS_DENIED for another
  // account's). Store answers 0 or the Win32 error.
  void Load(std::u16string_view path);
  DWORD Store(std::u16string_view path, bool create) const;

 private:
  LONGLONG total_ = -1;
  std::vector<std::pair<LONGLONG, LONGLONG>> ranges_;  // sorted, disjoint, not touching
};

}  // namespace UploadUtil
