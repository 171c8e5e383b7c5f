// The fixed text forms of numbers and dates, written and read as an English
// (United States) system does, whatever the locale of the process.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/com/variant_internal.h"

namespace velk::variant_detail {
namespace {

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// `significant` digits, trailing zeros dropped. Plain notation when the plain
// form needs at most `significant` digit places (integer digits, or decimal
// places for a number below 1: 1E-15 is "0.000000000000001" but 1/30 is
// "3.33333333333333E-02"), otherwise "mE+xx" with at least two exponent digits.
std::u16string FormatReal(double v, int significant) {
  if (std::isnan(v)) return u"1.#QNAN";
  if (std::isinf(v)) return v < 0 ? u"-1.#INF" : u"1.#INF";
  if (v == 0) return u"0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", significant - 1, v);
  const char* p = buf;
  std::string out;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::string digits;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  const int exp = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const bool plain = exp >= 0 ? exp < significant
                               : static_cast<long>(digits.size()) - exp - 1 <= significant;
  if (!plain) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "E%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits + std::string(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return Widen(out);
}

// --- date reading ------------------------------------------------------------

struct Token {
  enum Kind { kNumber, kWord, kColon, kSep } kind = kNumber;
  int value = 0;   // numbers
  int ndigits = 0; // numbers
  std::string word;
};

bool Tokenize(std::u16string_view s, std::vector<Token>* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      Token t;
      while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        if (t.ndigits < 9) t.value = t.value * 10 + (s[i] - u'0');
        ++t.ndigits;
        ++i;
      }
      if (t.ndigits > 9) return false;
      out->push_back(t);
    } else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      Token t;
      t.kind = Token::kWord;
      while (i < s.size() && ((s[i] >= u'a' && s[i] <= u'z') || (s[i] >= u'A' && s[i] <= u'Z'))) {
        t.word.push_back(static_cast<char>(s[i] | 0x20));
        ++i;
      }
      out->push_back(t);
    } else if (c == u':') {
      out->emplace_back();
      out->back().kind = Token::kColon;
      ++i;
    } else if (c == u'/' || c == u'-' || c == u'.' || c == u',') {
      out->emplace_back();
      out->back().kind = Token::kSep;
      ++i;
    } else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

int MonthOf(const std::string& w) {
  static const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
  for (int m = 0; m < 12; ++m) {
    const std::string full = kMonths[m];
    if (w == full || (w.size() == 3 && full.compare(0, 3, w) == 0)) return m + 1;
  }
  if (w == "sept") return 9;
  return 0;
}

bool IsWeekday(const std::string& w) {
  static const char* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (const char* d : kDays) {
    const std::string full = d;
    if (w == full || (w.size() == 3 && full.compare(0, 3, w) == 0)) return true;
  }
  return false;
}

int FullYear(const Token& t) {
  if (t.ndigits <= 2) return t.value < 30 ? 2000 + t.value : 1900 + t.value;
  return t.value;
}

int CurrentYear() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return st.wYear;
}

}  // namespace

std::u16string FormatR8(double v) { return FormatReal(v, 15); }
std::u16string FormatR4(float v) { return FormatReal(v, 7); }

std::u16string FormatDate(DATE d) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(d, &st)) return std::u16string();
  char buf[64];
  std::string out;
  const bool dayZero = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
  const bool midnight = st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0;
  if (!dayZero) {
    std::snprintf(buf, sizeof buf, "%u/%u/%04u", st.wMonth, st.wDay, st.wYear);
    out += buf;
  }
  if (dayZero || !midnight) {
    const unsigned h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    std::snprintf(buf, sizeof buf, "%s%u:%02u:%02u %s", out.empty() ? "" : " ", h12, st.wMinute, st.wSecond,
                  st.wHour < 12 ? "AM" : "PM");
    out += buf;
  }
  return Widen(out);
}

bool ParseDate(std::u16string_view text, DATE* out) {
  std::vector<Token> t;
  if (!Tokenize(text, &t) || t.empty()) return false;

  // The time: h:mm[:ss] [AM|PM], or h AM|PM.
  bool haveTime = false;
  int hour = 0, minute = 0, second = 0;
  std::vector<Token> rest;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool clock = t[i].kind == Token::kNumber && i + 2 < t.size() && t[i + 1].kind == Token::kColon &&
                       t[i + 2].kind == Token::kNumber;
    const bool bare = t[i].kind == Token::kNumber && i + 1 < t.size() && t[i + 1].kind == Token::kWord &&
                      (t[i + 1].word == "am" || t[i + 1].word == "pm" || t[i + 1].word == "a" || t[i + 1].word == "p");
    if (!clock && !bare) {
      rest.push_back(t[i]);
      continue;
    }
    if (haveTime) return false;
    haveTime = true;
    hour = t[i].value;
    std::size_t j = i + 1;
    if (clock) {
      minute = t[i + 2].value;
      j = i + 3;
      if (j + 1 < t.size() && t[j].kind == Token::kColon && t[j + 1].kind == Token::kNumber) {
        second = t[j + 1].value;
        j += 2;
      }
    }
    if (j < t.size() && t[j].kind == Token::kWord) {
      const std::string& w = t[j].word;
      if (w == "am" || w == "a" || w == "pm" || w == "p") {
        if (hour < 1 || hour > 12) return false;
        if (w[0] == 'a') hour = hour == 12 ? 0 : hour;
        else hour = hour == 12 ? 12 : hour + 12;
        ++j;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    i = j - 1;
  }

  // The date: numbers and at most one month name; weekday names are ignored.
  std::vector<Token> nums;
  int monthName = 0;
  for (const Token& k : rest) {
    if (k.kind == Token::kNumber) {
      nums.push_back(k);
    } else if (k.kind == Token::kWord) {
      const int m = MonthOf(k.word);
      if (m) {
        if (monthName) return false;
        monthName = m;
      } else if (!IsWeekday(k.word)) {
        return false;
      }
    } else if (k.kind == Token::kColon) {
      return false;
    }
  }
  int year = 0, month = 0, day = 0;
  bool haveDate = true;
  auto isYearLike = [](const Token& k) { return k.ndigits >= 3 || k.value > 31; };
  if (monthName) {
    month = monthName;
    if (nums.size() == 1) {
      if (isYearLike(nums[0])) {
        year = FullYear(nums[0]);
        day = 1;
      } else {
        day = nums[0].value;
        year = CurrentYear();
      }
    } else if (nums.size() == 2) {
      if (isYearLike(nums[0])) {
        year = FullYear(nums[0]);
        day = nums[1].value;
      } else {
        day = nums[0].value;
        year = FullYear(nums[1]);
      }
    } else {
      return false;
    }
  } else if (nums.size() == 3) {
    if (isYearLike(nums[0])) {  // year first: YYYY-MM-DD, YYYY/MM/DD
      year = FullYear(nums[0]);
      month = nums[1].value;
      day = nums[2].value;
    } else {  // M/D/Y; a month over 12 with a day that can be a month reads as D/M/Y
      month = nums[0].value;
      day = nums[1].value;
      year = FullYear(nums[2]);
      if (month > 12 && day <= 12) std::swap(month, day);
    }
  } else if (nums.size() == 2) {
    if (isYearLike(nums[1])) {
      month = nums[0].value;
      year = FullYear(nums[1]);
      day = 1;
    } else if (isYearLike(nums[0])) {
      year = FullYear(nums[0]);
      month = nums[1].value;
      day = 1;
    } else {
      month = nums[0].value;
      day = nums[1].value;
      year = CurrentYear();
    }
  } else if (nums.empty() && haveTime) {
    haveDate = false;
  } else {
    return false;
  }

  SYSTEMTIME st{};
  if (haveDate) {
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
  } else {
    st.wYear = 1899;
    st.wMonth = 12;
    st.wDay = 30;
  }
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  return SystemTimeToVariantTime(&st, out) != FALSE;
}

}  // namespace velk::variant_detail
