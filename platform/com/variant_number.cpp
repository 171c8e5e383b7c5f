// Exact decimal numbers for the Automation coercions (CY, DECIMAL, parsed text)
// and the English number reader. See variant_internal.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/com/variant_internal.h"

namespace velk::variant_detail {
namespace {

using u128 = unsigned __int128;

void Normalize(DecNum& v) {
  std::size_t lead = 0;
  while (lead < v.digits.size() && v.digits[lead] == '0') ++lead;
  v.digits.erase(0, lead);
  std::size_t trail = 0;
  while (trail < v.digits.size() && v.digits[v.digits.size() - 1 - trail] == '0') ++trail;
  v.digits.resize(v.digits.size() - trail);
  v.exp += static_cast<int>(trail);
  if (v.digits.empty()) {
    v.neg = false;
    v.exp = 0;
  }
}

// Rounds half to even so that v.exp >= newExp.
void RoundToExp(DecNum& v, int newExp) {
  Normalize(v);
  if (v.digits.empty() || v.exp >= newExp) return;
  const std::size_t drop = static_cast<std::size_t>(newExp - v.exp);
  const std::size_t len = v.digits.size();
  std::string kept = drop < len ? v.digits.substr(0, len - drop) : std::string();
  int first = 0;      // first dropped digit
  bool rest = false;  // any non-zero digit after it
  if (drop <= len) {
    first = v.digits[len - drop] - '0';
    for (std::size_t i = len - drop + 1; i < len; ++i) rest |= v.digits[i] != '0';
  } else {
    rest = true;  // all digits lie below the first dropped position (which is 0)
  }
  const bool lastOdd = !kept.empty() && ((kept.back() - '0') & 1);
  const bool up = first > 5 || (first == 5 && (rest || lastOdd));
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else ++kept[i];
  }
  v.digits = std::move(kept);
  v.exp = newExp;
  Normalize(v);
}

bool ParseU128(const std::string& digits, u128* out) {
  if (digits.size() > 38) return false;
  u128 r = 0;
  for (char c : digits) r = r * 10 + static_cast<unsigned>(c - '0');
  *out = r;
  return true;
}

std::string U128ToString(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

constexpr u128 kTwo96 = u128{1} << 96;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

}  // namespace

DecNum FromInt128(__int128 v) {
  DecNum r;
  r.neg = v < 0;
  const u128 mag = v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  r.digits = U128ToString(mag);
  Normalize(r);
  return r;
}

DecNum FromDecimal(const DECIMAL& d) {
  const u128 mag = (u128{d.Hi32} << 64) | d.Lo64;
  DecNum r;
  r.digits = U128ToString(mag);
  r.exp = -static_cast<int>(d.scale);
  r.neg = (d.sign & DECIMAL_NEG) != 0;
  Normalize(r);
  return r;
}

DecNum FromCy(const CY& cy) {
  DecNum r = FromInt128(cy.int64);
  r.exp -= 4;
  Normalize(r);
  return r;
}

DecNum FromDouble(double v, int significantDigits) {
  DecNum r;
  if (v == 0 || !std::isfinite(v)) return r;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", significantDigits - 1, v);
  const char* p = buf;
  if (*p == '-') {
    r.neg = true;
    ++p;
  }
  int fracDigits = 0;
  bool inFrac = false;
  for (; *p && *p != 'e'; ++p) {
    if (*p == '.') {
      inFrac = true;
      continue;
    }
    r.digits.push_back(*p);
    if (inFrac) ++fracDigits;
  }
  r.exp = (*p == 'e' ? std::atoi(p + 1) : 0) - fracDigits;
  Normalize(r);
  return r;
}

HRESULT ToDecimal(DecNum v, DECIMAL* out) {
  Normalize(v);
  if (v.exp < -28) RoundToExp(v, -28);
  while (true) {
    if (v.exp > 0) {
      if (v.digits.size() + v.exp > 29) return DISP_E_OVERFLOW;
      v.digits.append(static_cast<std::size_t>(v.exp), '0');
      v.exp = 0;
    }
    u128 mag = 0;
    if (v.digits.size() <= 29 && ParseU128(v.digits, &mag) && mag < kTwo96) {
      std::memset(out, 0, sizeof *out);
      out->scale = static_cast<BYTE>(-v.exp);
      out->sign = (v.neg && mag != 0) ? DECIMAL_NEG : 0;
      out->Hi32 = static_cast<ULONG>(mag >> 64);
      out->Lo64 = static_cast<ULONGLONG>(mag);
      return S_OK;
    }
    if (v.exp >= 0) return DISP_E_OVERFLOW;
    // Drop the digits beyond 29 in one step, then one at a time.
    const int excess = v.digits.size() > 29 ? static_cast<int>(v.digits.size() - 29) : 1;
    RoundToExp(v, std::min(0, v.exp + excess));
  }
}

HRESULT ToCy(DecNum v, CY* out) {
  RoundToExp(v, -4);
  if (v.digits.empty()) {
    out->int64 = 0;
    return S_OK;
  }
  const int shift = v.exp + 4;  // >= 0 after rounding
  if (v.digits.size() + shift > 20) return DISP_E_OVERFLOW;
  v.digits.append(static_cast<std::size_t>(shift), '0');
  u128 mag = 0;
  ParseU128(v.digits, &mag);
  if (v.neg ? mag > (u128{1} << 63) : mag >= (u128{1} << 63)) return DISP_E_OVERFLOW;
  out->int64 = v.neg ? static_cast<LONGLONG>(u128(0) - mag) : static_cast<LONGLONG>(mag);
  return S_OK;
}

HRESULT ToDouble(const DecNum& v, double* out) {
  if (v.digits.empty()) {
    *out = 0;
    return S_OK;
  }
  const std::string text = v.digits + "e" + std::to_string(v.exp);
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (static_cast<long>(v.digits.size()) + v.exp > 0) return DISP_E_OVERFLOW;
    d = 0;  // underflow reads as zero
  } else if (ec != std::errc()) {
    return DISP_E_TYPEMISMATCH;
  }
  *out = v.neg ? -d : d;
  return S_OK;
}

bool ToInt128(DecNum v, __int128* out) {
  RoundToExp(v, 0);
  if (v.digits.size() + static_cast<std::size_t>(v.exp) > 38) return false;
  v.digits.append(static_cast<std::size_t>(v.exp), '0');
  u128 mag = 0;
  if (!ParseU128(v.digits, &mag) || mag > (u128{1} << 126)) return false;
  *out = v.neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  return true;
}

int Compare(const DecNum& a0, const DecNum& b0) {
  DecNum a = a0, b = b0;
  Normalize(a);
  Normalize(b);
  const int signA = a.digits.empty() ? 0 : (a.neg ? -1 : 1);
  const int signB = b.digits.empty() ? 0 : (b.neg ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  int mag;  // magnitude comparison
  const long topA = static_cast<long>(a.digits.size()) + a.exp, topB = static_cast<long>(b.digits.size()) + b.exp;
  if (topA != topB) {
    mag = topA < topB ? -1 : 1;
  } else {
    const std::size_t n = std::max(a.digits.size(), b.digits.size());
    a.digits.resize(n, '0');
    b.digits.resize(n, '0');
    const int c = a.digits.compare(b.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return signA > 0 ? mag : -mag;
}

HRESULT ParseNumber(std::u16string_view s, DecNum* out, bool* isHex, unsigned long long* hexValue) {
  *isHex = false;
  std::size_t i = 0, end = s.size();
  while (i < end && IsBlank(s[i])) ++i;
  while (end > i && IsBlank(s[end - 1])) --end;
  if (i == end) return DISP_E_TYPEMISMATCH;
  if (s[i] == u'&' && i + 1 < end) {
    const char16_t k = s[i + 1];
    const int base = (k == u'H' || k == u'h') ? 16 : (k == u'O' || k == u'o') ? 8 : 0;
    if (!base) return DISP_E_TYPEMISMATCH;
    i += 2;
    if (i == end) return DISP_E_TYPEMISMATCH;
    unsigned long long v = 0;
    for (; i < end; ++i) {
      const char16_t c = s[i];
      int d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return DISP_E_TYPEMISMATCH;
      if (d >= base) return DISP_E_TYPEMISMATCH;
      if (v > (~0ull - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return DISP_E_OVERFLOW;  // over 64 bits
      v = v * base + d;
    }
    *isHex = true;
    *hexValue = v;
    *out = FromInt128(static_cast<__int128>(v));
    return S_OK;
  }
  DecNum r;
  if (s[i] == u'+' || s[i] == u'-') {
    r.neg = s[i] == u'-';
    ++i;
  }
  bool anyDigit = false;
  int frac = 0;
  for (; i < end; ++i) {  // integer part, with thousands separators after the first digit
    const char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      r.digits.push_back(static_cast<char>(c));
      anyDigit = true;
    } else if (c == u',' && anyDigit) {
      continue;
    } else {
      break;
    }
  }
  if (i < end && s[i] == u'.') {
    for (++i; i < end && s[i] >= u'0' && s[i] <= u'9'; ++i) {
      r.digits.push_back(static_cast<char>(s[i]));
      ++frac;
      anyDigit = true;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  long e = 0;
  if (i < end && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
    ++i;
    bool eneg = false;
    if (i < end && (s[i] == u'+' || s[i] == u'-')) eneg = s[i++] == u'-';
    if (i == end || s[i] < u'0' || s[i] > u'9') return DISP_E_TYPEMISMATCH;
    for (; i < end && s[i] >= u'0' && s[i] <= u'9'; ++i) {
      if (e < 1000000) e = e * 10 + (s[i] - u'0');  // beyond this the value is 0 or overflows anyway
    }
    if (eneg) e = -e;
  }
  if (i != end) return DISP_E_TYPEMISMATCH;
  r.exp = static_cast<int>(e) - frac;
  Normalize(r);
  *out = std::move(r);
  return S_OK;
}

std::u16string FormatDecNum(const DecNum& v0) {
  DecNum v = v0;
  Normalize(v);
  if (v.digits.empty()) return u"0";
  std::string s;
  if (v.exp >= 0) {
    s = v.digits + std::string(static_cast<std::size_t>(v.exp), '0');
  } else {
    const std::size_t frac = static_cast<std::size_t>(-v.exp);
    std::string d = v.digits;
    if (d.size() <= frac) d.insert(0, frac - d.size() + 1, '0');
    s = d.substr(0, d.size() - frac) + "." + d.substr(d.size() - frac);
  }
  if (v.neg) s.insert(s.begin(), '-');
  return std::u16string(s.begin(), s.end());
}

}  // namespace velk::variant_detail
