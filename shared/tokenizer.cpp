#include "shared/tokenizer.h"

template <class Ch>
bool CTokenizerT<Ch>::IsDelimiter(Ch c) const {
  if (delimiters_ == nullptr) return false;
  for (const Ch* d = delimiters_; *d != 0; ++d) {
    if (*d == c) return true;
  }
  return false;
}

template <class Ch>
bool CTokenizerT<Ch>::Copy(const Ch* begin, const Ch* end, Ch* buffer, std::size_t size) {
  const std::size_t length = static_cast<std::size_t>(end - begin);
  const std::size_t room = size - 1;
  const std::size_t n = length < room ? length : room;
  for (std::size_t i = 0; i < n; ++i) buffer[i] = begin[i];
  buffer[n] = 0;
  if (length > room) {
    pos_ = begin + n;
    return false;
  }
  pos_ = end;
  return true;
}

template <class Ch>
bool CTokenizerT<Ch>::NextToken(Ch* buffer, std::size_t size, bool stripQuotes) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = 0;
  if (pos_ == nullptr) return false;

  while (*pos_ != 0 && IsDelimiter(*pos_)) ++pos_;
  if (*pos_ == 0) return false;

  if (stripQuotes && *pos_ == Ch('"')) {
    const Ch* begin = pos_ + 1;
    const Ch* end = begin;
    while (*end != 0 && *end != Ch('"')) ++end;
    if (!Copy(begin, end, buffer, size)) return false;
    if (*pos_ == Ch('"')) ++pos_;  // the closing quote
    return true;
  }

  const Ch* end = pos_;
  while (*end != 0 && !IsDelimiter(*end)) ++end;
  return Copy(pos_, end, buffer, size);
}

template <class Ch>
bool CTokenizerT<Ch>::NextTokenWithQuotes(Ch* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = 0;
  if (pos_ == nullptr) return false;

  while (*pos_ != 0 && IsDelimiter(*pos_)) ++pos_;
  if (*pos_ == 0) return false;

  bool quoted = false;
  const Ch* end = pos_;
  while (*end != 0 && (quoted || !IsDelimiter(*end))) {
    if (*end == Ch('"')) quoted = !quoted;
    ++end;
  }
  return Copy(pos_, end, buffer, size);
}

template class CTokenizerT<char>;
template class CTokenizerT<WCHAR>;
