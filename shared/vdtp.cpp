#include "shared/vdtp.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace Vdtp {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kHt = '\t';
constexpr char kLengthName[] = "Length";
constexpr std::size_t kLengthNameSize = sizeof(kLengthName) - 1;

// Position of the first CR LF CR LF in [0, limit), or -1.
LONG FindBlankLine(const BYTE* bytes, LONG limit) {
  for (LONG i = 0; i + 3 < limit; ++i) {
    if (bytes[i] == kCr && bytes[i + 1] == kLf && bytes[i + 2] == kCr && bytes[i + 3] == kLf) return i;
  }
  return -1;
}

// Decimal text to integer as the C library's atoi reads it (leading white
// space, an optional sign, digits up to the first non-digit), but over a
// bounded run of bytes and without overflow: values above `cap` come back
// as cap + 1.
std::int64_t ReadDecimal(const BYTE* p, const BYTE* end, std::int64_t cap) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  std::int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > cap) {
      value = cap + 1;
      break;
    }
  }
  return negative ? -value : value;
}

}  // namespace

CVdtp::CVdtp() : body_(nullptr), bodyLength_(0), bodyOwned_(false), valid_(false) {}

CVdtp::CVdtp(char* text, LONG length) : CVdtp() { valid_ = Parse(text, length); }

CVdtp::~CVdtp() { FreeBody(); }

void CVdtp::FreeBody() {
  if (bodyOwned_) delete[] body_;
  body_ = nullptr;
  bodyLength_ = 0;
  bodyOwned_ = false;
}

void CVdtp::SetHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

std::string CVdtp::GetHeader(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

void CVdtp::SetBody(const BYTE* bytes, LONG length) {
  FreeBody();
  if (bytes == nullptr || length <= 0) return;
  BYTE* copy = new BYTE[static_cast<std::size_t>(length)];
  std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  body_ = copy;
  bodyLength_ = length;
  bodyOwned_ = true;
}

const char* CVdtp::Serialize(LONG& length) {
  serialized_.reset();
  length = 0;

  const std::int64_t bodyLength = bodyLength_ > 0 ? bodyLength_ : 0;
  std::int64_t size = bodyLength + 64;
  for (const auto& [name, value] : headers_) size += static_cast<std::int64_t>(name.size() + value.size() + 8);
  if (size > INT32_MAX) return nullptr;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(size)]);
  if (!buffer) return nullptr;
  char* out = buffer.get();
  out += std::snprintf(out, 64, "Length: %d\r\n", static_cast<int>(bodyLength));
  for (const auto& [name, value] : headers_) {
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = ':';
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = kCr;
    *out++ = kLf;
  }
  *out++ = kCr;
  *out++ = kLf;
  if (bodyLength > 0) {
    std::memcpy(out, body_, static_cast<std::size_t>(bodyLength));
    out += bodyLength;
  }
  length = static_cast<LONG>(out - buffer.get());
  serialized_ = std::move(buffer);
  return serialized_.get();
}

bool CVdtp::Parse(char* text, LONG length) {
  FreeBody();
  headers_.clear();
  if (text == nullptr || length < 4) return false;

  const BYTE* bytes = reinterpret_cast<const BYTE*>(text);
  const LONG limit = length < kVdtpMaxHeaderBlock ? length : kVdtpMaxHeaderBlock;
  const LONG blank = FindBlankLine(bytes, limit);
  if (blank < 0) return false;
  // The header block is every line up to and including the CR LF of the last
  // header line; the body starts after the empty line.
  const LONG headerEnd = blank + 2;
  const LONG bodyStart = blank + 4;
  text[headerEnd] = '\0';

  bool ok = true;
  LONG pos = 0;
  while (ok && pos < headerEnd) {
    const char* line = text + pos;
    const char* cr = static_cast<const char*>(std::memchr(line, kCr, static_cast<std::size_t>(headerEnd - pos)));
    if (cr == nullptr) {
      ok = false;
      break;
    }
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(cr - line)));
    if (colon == nullptr || colon - line > kVdtpMaxNameLength) {
      ok = false;
      break;
    }
    std::string name(line, colon);
    const char* value = colon + 1;
    while (value < cr && *value == ' ') ++value;
    if (cr - value > kVdtpMaxValueLength) {
      ok = false;
      break;
    }
    std::string text_value(value, cr);
    pos = static_cast<LONG>(cr - text) + 2;

    // Continuation lines: one HT, then the line with its own leading HT.
    while (pos < headerEnd && text[pos] == kHt) {
      const char* more = text + pos;
      const char* moreCr = static_cast<const char*>(std::memchr(more, kCr, static_cast<std::size_t>(headerEnd - pos)));
      if (moreCr == nullptr ||
          static_cast<std::size_t>(moreCr - more) + 1 + text_value.size() > static_cast<std::size_t>(kVdtpMaxValueLength)) {
        ok = false;
        break;
      }
      text_value.push_back(kHt);
      text_value.append(more, moreCr);
      pos = static_cast<LONG>(moreCr - text) + 2;
    }
    if (ok) headers_.emplace(std::move(name), std::move(text_value));
  }
  if (!ok) {
    headers_.clear();
    return false;
  }

  auto it = headers_.find(kLengthName);
  if (it == headers_.end()) return false;
  const BYTE* value = reinterpret_cast<const BYTE*>(it->second.data());
  const std::int64_t bodyLength = ReadDecimal(value, value + it->second.size(), kVdtpMaxBodyLength);
  if (bodyLength < 0 || bodyLength > kVdtpMaxBodyLength || bodyLength > std::int64_t{length} - bodyStart) return false;
  body_ = bytes + bodyStart;
  bodyLength_ = static_cast<LONG>(bodyLength);
  return true;
}

LONG CVdtp::GetMessageLength(const BYTE* bytes, LONG count) {
  if (bytes == nullptr || count < 4) return 0;
  const LONG limit = count < kVdtpMaxHeaderBlock ? count : kVdtpMaxHeaderBlock;
  const LONG blank = FindBlankLine(bytes, limit);
  if (blank < 0) return count >= kVdtpMaxHeaderBlock ? kVdtpRefused : 0;

  // The first "Length" anywhere before the empty line; its value starts one
  // byte after the name (the colon) and runs to the next CR.
  for (LONG p = 0; p + static_cast<LONG>(kLengthNameSize) <= blank; ++p) {
    if (std::memcmp(bytes + p, kLengthName, kLengthNameSize) != 0) continue;
    const LONG start = p + static_cast<LONG>(kLengthNameSize) + 1;
    LONG end = start;
    while (end < count && bytes[end] != kCr && end - start < kVdtpMaxLengthText) ++end;
    const std::int64_t bodyLength = ReadDecimal(bytes + start, bytes + end, kVdtpMaxBodyLength);
    if (bodyLength < 0 || bodyLength > kVdtpMaxBodyLength) return kVdtpRefused;
    return static_cast<LONG>(bodyLength + blank + 4);
  }
  return 0;
}

}  // namespace Vdtp
