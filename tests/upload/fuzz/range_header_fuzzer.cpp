// Fuzz target of the range headers of UploadSingle and Download: the input,
// as 8-bit text widened to UTF-16, is read as a Range header (checked
// against the file size it names), as a Content-Range header with every
// body length around it, as an If-Range value, and as a chunk record; the
// file name built from it must never put a line break into the
// Content-Disposition value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upload/chunk_ranges.h"
#include "upload/download_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text(bytes.begin(), bytes.end());

  for (const LONGLONG fileSize : {LONGLONG{0}, LONGLONG{1}, LONGLONG{1000}, LONGLONG{0x7FFFFFFFFFFFFFFF}}) {
    const UploadUtil::ByteRange r = UploadUtil::ParseRange(text, fileSize);
    if (r.kind == UploadUtil::RangeKind::kSatisfiable && (r.start < 0 || r.end < r.start || r.end >= fileSize)) abort();
  }

  UploadUtil::ContentRange range;
  if (UploadUtil::ParseContentRange(text, &range)) {
    LONGLONG span = range.end - range.start;  // both non-negative: no overflow
    LONGLONG spanPlusOne = 0;
    if (__builtin_add_overflow(span, 1LL, &spanPlusOne)) spanPlusOne = 0;
    for (const LONGLONG body : {span, spanPlusOne, LONGLONG{0}, LONGLONG{1}}) {
      LONGLONG begin = 0, end = 0;
      if (UploadUtil::ResolveContentRange(range, body, &begin, &end) &&
          (begin < 0 || end <= begin || end > range.total || end - begin != body))
        abort();
    }
  }

  UploadUtil::IfRangeAllows(text, u"\"0123456789abcdef0123\"", u"Thu, 01 Jan 1970 00:00:00 GMT");

  UploadUtil::CChunkRecord record;
  record.FromText(bytes);
  UploadUtil::CChunkRecord again;
  again.FromText(record.ToText());
  if (again.ranges() != record.ranges()) abort();

  for (const bool encode : {true, false}) {
    const std::u16string value = UploadUtil::BuildContentDisposition(true, text, encode, text);
    if (value.find_first_of(u"\r\n") != std::u16string::npos) abort();
  }
  return 0;
}
