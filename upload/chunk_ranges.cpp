#include "upload/chunk_ranges.h"

#include <cerrno>
#include <climits>
#include <sstream>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "shared/tokenizer.h"

namespace UploadUtil {
namespace {

// _wtoi64: leading blanks, a sign, digits; 0 without digits; saturates.
LONGLONG WToI64(const char16_t* s) {
  while (*s == u' ' || *s == u'\t') ++s;
  bool negative = false;
  if (*s == u'+' || *s == u'-') negative = *s++ == u'-';
  LONGLONG v = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    const int digit = *s - u'0';
    if (v > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

}  // namespace

bool ParseContentRange(std::u16string_view header, ContentRange* range) {
  const std::u16string text(header);
  CTokenizerW tokens(text.c_str(), u" /-");
  WCHAR unit[kRangeUnitChars + 1];
  WCHAR numbers[3][kRangeNumberChars + 1];
  if (!tokens.NextToken(unit, std::size(unit), false)) return false;
  for (auto& number : numbers)
    if (!tokens.NextToken(number, std::size(number), false)) return false;
  range->start = WToI64(numbers[0]);
  range->end = WToI64(numbers[1]);
  range->total = WToI64(numbers[2]);
  return true;
}

bool ResolveContentRange(const ContentRange& range, LONGLONG bodyLength, LONGLONG* begin, LONGLONG* endExclusive) {
  const auto [start, end, total] = range;
  if (start < 0 || end < 0 || total < 0 || bodyLength < 0) return false;
  // The differences cannot overflow: both numbers are non-negative.
  if (start < end && end <= total && bodyLength == end - start) {
    *begin = start;
    *endExclusive = end;
    return true;
  }
  if (start <= end && end < total && bodyLength - 1 == end - start) {
    *begin = start;
    *endExclusive = end + 1;
    return true;
  }
  return false;
}

void CChunkRecord::FromText(std::string_view text) {
  total_ = -1;
  ranges_.clear();
  std::istringstream in{std::string(text)};
  std::string word;
  LONGLONG total = -1;
  if (!(in >> word >> total) || word != "total" || total < 0) return;
  CChunkRecord read;
  LONGLONG b = 0, e = 0;
  while (in >> b >> e) {
    if (b < 0 || e <= b || e > total || !read.Add(b, e, total)) return;
  }
  if (!in.eof()) return;
  read.total_ = total;
  *this = std::move(read);
}

std::string CChunkRecord::ToText() const {
  std::string text = "total " + std::to_string(total_ < 0 ? 0 : total_) + "\n";
  for (const auto& [b, e] : ranges_) text += std::to_string(b) + " " + std::to_string(e) + "\n";
  return text;
}

bool CChunkRecord::Add(LONGLONG begin, LONGLONG end, LONGLONG total) {
  if (begin < 0 || end <= begin || end > total) return false;
  if (total_ >= 0 && total_ != total) return false;
  std::vector<std::pair<LONGLONG, LONGLONG>> merged;
  merged.reserve(ranges_.size() + 1);
  std::pair<LONGLONG, LONGLONG> next{begin, end};
  bool placed = false;
  for (const auto& r : ranges_) {
    if (r.second < next.first) {
      merged.push_back(r);
    } else if (next.second < r.first) {
      if (!placed) merged.push_back(next);
      placed = true;
      merged.push_back(r);
    } else {
      // Overlapping or touching: one range.
      next.first = std::min(next.first, r.first);
      next.second = std::max(next.second, r.second);
    }
  }
  if (!placed) merged.push_back(next);
  if (merged.size() > kMaxRanges) return false;
  ranges_ = std::move(merged);
  total_ = total;
  return true;
}

bool CChunkRecord::Complete() const {
  return total_ > 0 && ranges_.size() == 1 && ranges_[0].first == 0 && ranges_[0].second == total_;
}

void CChunkRecord::Load(std::u16string_view path) {
  velk::FileHandle file;
  std::string text;
  if (file.Open(path, velk::FileHandle::Access::kOpenExisting) == 0) {
    char buffer[4096];
    // A record of kMaxRanges lines stays well below this.
    constexpr std::size_t kMaxRecordBytes = 256 * 1024;
    for (long long n; (n = file.Read(buffer, sizeof buffer)) > 0 && text.size() < kMaxRecordBytes;)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  FromText(text);
}

DWORD CChunkRecord::Store(std::u16string_view path, bool create) const {
  // As the chunk file itself: a new record is created new (a name someone
  // made first, a link included, is refused), a later one must be the
  // process's own file, which is rewritten from its start.
  velk::FileHandle file;
  if (DWORD e = file.Open(path, create ? velk::FileHandle::Access::kCreateNew : velk::FileHandle::Access::kOpenAlways); e != 0) return e;
  if (!create) {
    const long long size = file.Size();
    if (size < 0 || !file.Seek(-size) || !file.SetEndOfFile()) return Win32FromErrno(errno);
  }
  const std::string text = ToText();
  return file.Write(text.data(), text.size());
}

}  // namespace UploadUtil
