// The HTTP header texts of the Download object, as pure functions so that
// they can be tested and fuzzed apart from a page:
// - ParseRange reads a request's Range header ("bytes=first-last",
//   "bytes=first-", "bytes=-suffix"; only the first range of a list) and
//   places it in a file of a given size, as RFC 9110 says: a last position
//   past the end is cut to the end, a suffix longer than the file is the
//   whole file, and a first position at or past the end is unsatisfiable
//   (the reply is then 416 with "Content-Range: bytes */size").
// - IfRangeAllows: a range is served only when If-Range is absent or names
//   the file's current ETag (strong comparison) or its Last-Modified date,
//   the date only when the caller knows it to be strong (dateIsStrong: the
//   file's last write is a second or more in the past, so that no two
//   versions share the date).
// - BuildETag: MD5 of the path (260 UTF-16 units, zero-filled) and the
//   last-write FILETIME (to 100 ns, so that a file replaced within the same
//   second gets another tag); 20 hexadecimal digits in double quotes.
// - HttpDate: "Sun, 06 Nov 1994 08:49:37 GMT".
// - BuildContentDisposition: the disposition with the file name in the
//   RFC 6266 form: a quoted fallback (percent-encoded, or the Base64 word for
//   Firefox and Safari, or the name as it is when encoding is off) beside
//   filename*=UTF-8''<percent-encoded UTF-8>. The value never holds a CR, LF
//   or other control character, and quotes and backslashes in the fallback
//   are escaped, so a stored name can never add a header.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace UploadUtil {

// The Range header is examined up to this many characters.
inline constexpr std::size_t kMaxRangeHeaderChars = 255;

enum class RangeKind {
  kNone,           // no usable Range header: the whole file
  kSatisfiable,    // bytes [start, end] of the file
  kUnsatisfiable,  // 416
};

struct ByteRange {
  RangeKind kind = RangeKind::kNone;
  LONGLONG start = 0;
  LONGLONG end = 0;  // inclusive
};

ByteRange ParseRange(std::u16string_view header, LONGLONG size);

bool IfRangeAllows(std::u16string_view ifRange, std::u16string_view etag, std::u16string_view lastModified,
                   bool dateIsStrong = true);

std::u16string BuildETag(std::u16string_view path, std::uint64_t lastWriteFileTime);

// The FILETIME (100-ns intervals since 1601) of a time in seconds, or in
// nanoseconds (cut to the 100 ns a FILETIME holds), since 1970.
std::uint64_t FileTimeFromUnixSeconds(LONGLONG seconds);
std::uint64_t FileTimeFromUnixNanoseconds(LONGLONG nanoseconds);
std::u16string HttpDate(LONGLONG unixSeconds);

// userAgent is the request's User-Agent as sent (matched without regard to case).
std::u16string BuildContentDisposition(bool attachment, std::u16string_view fileName, bool encodeFileName,
                                       std::u16string_view userAgent);

// Percent-encodes the UTF-8 form of text, keeping A-Z a-z 0-9 and the bytes
// of keep.
std::string PercentEncodeUtf8(std::u16string_view text, std::string_view keep);

}  // namespace UploadUtil
