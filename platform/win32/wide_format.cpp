#include "platform/win32/wide_format.h"

#include <cstdio>
#include <cstring>

namespace {

// Appends to a bounded or an unbounded destination; remembers overflow.
class Sink {
 public:
  Sink(WCHAR* buffer, std::size_t cch) : buffer_(buffer), cch_(cch) {}
  explicit Sink(std::u16string* out) : out_(out) {}

  void Put(WCHAR c) {
    if (out_ != nullptr) {
      out_->push_back(c);
    } else if (count_ + 1 < cch_) {
      buffer_[count_] = c;
    } else {
      overflow_ = true;
    }
    ++count_;
  }
  void PutAscii(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Put(static_cast<unsigned char>(s[i]));
  }
  void Pad(std::size_t n, WCHAR c) {
    for (std::size_t i = 0; i < n; ++i) Put(c);
  }
  int Finish() {
    if (out_ != nullptr) return static_cast<int>(count_);
    if (cch_ == 0) return -1;
    if (overflow_) {
      buffer_[0] = 0;
      return -1;
    }
    buffer_[count_] = 0;
    return static_cast<int>(count_);
  }

 private:
  WCHAR* buffer_ = nullptr;
  std::size_t cch_ = 0;
  std::u16string* out_ = nullptr;
  std::size_t count_ = 0;
  bool overflow_ = false;
};

// One conversion of the narrow printf, used for numbers: we build the
// equivalent narrow format and let the C library do the digits.
void FormatNumber(Sink& sink, const std::string& conversion, char conv, int sizeClass, va_list* args) {
  char buf[512];
  std::string fmt = conversion;
  int n = 0;
  switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      fmt += "ll";
      fmt += conv;
      if (conv == 'd' || conv == 'i') {
        long long v = sizeClass == 2   ? va_arg(*args, long long)
                      : sizeClass == 1 ? va_arg(*args, long)
                                       : va_arg(*args, int);
        if (sizeClass == -1) v = static_cast<short>(v);
        n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
      } else {
        unsigned long long v = sizeClass == 2   ? va_arg(*args, unsigned long long)
                               : sizeClass == 1 ? va_arg(*args, unsigned long)
                                                : va_arg(*args, unsigned int);
        if (sizeClass == -1) v = static_cast<unsigned short>(v);
        n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      fmt += conv;
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), va_arg(*args, double));
      break;
    case 'p':
      fmt += 'p';
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), va_arg(*args, void*));
      break;
    default:
      break;
  }
  if (n > 0) sink.PutAscii(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

int Format(Sink& sink, const WCHAR* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  for (const WCHAR* p = format; p != nullptr && *p != 0; ++p) {
    if (*p != u'%') {
      sink.Put(*p);
      continue;
    }
    const WCHAR* start = p;
    ++p;
    if (*p == u'%') {
      sink.Put(u'%');
      continue;
    }
    std::string conversion = "%";
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      conversion += static_cast<char>(*p++);
    }
    int width = 0;
    if (*p == u'*') {
      width = va_arg(ap, int);
      if (width < 0) {
        left = true;
        conversion += '-';
        width = -width;
      }
      conversion += std::to_string(width);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        width = width * 10 + (*p - u'0');
        conversion += static_cast<char>(*p++);
      }
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
      if (precision >= 0) conversion += "." + std::to_string(precision);
    }
    int sizeClass = 0;  // -1 h, 0 int, 1 l, 2 ll / I64
    bool narrow = false;
    bool wide = false;
    if (*p == u'h') {
      sizeClass = -1;
      narrow = true;
      ++p;
    } else if (*p == u'l') {
      ++p;
      wide = true;
      sizeClass = 1;
      if (*p == u'l') {
        sizeClass = 2;
        ++p;
      }
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      sizeClass = 2;
      p += 3;
    } else if (*p == u'z') {
      sizeClass = 1;
      ++p;
    }
    const WCHAR conv = *p;
    if (conv == 0) {
      for (const WCHAR* q = start; q < p; ++q) sink.Put(*q);
      break;
    }
    if (conv == u's' || conv == u'S' || conv == u'c' || conv == u'C') {
      // Strings: %s is UTF-16 (as the wide runtime reads it), %S / %hs 8-bit.
      const bool eight = (conv == u'S' || conv == u'C') ? !wide : narrow;
      std::u16string text;
      if (conv == u'c' || conv == u'C') {
        int c = va_arg(ap, int);
        text.push_back(eight ? static_cast<WCHAR>(static_cast<unsigned char>(c)) : static_cast<WCHAR>(c));
      } else if (eight) {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) s = "(null)";
        for (; *s != 0 && (precision < 0 || static_cast<int>(text.size()) < precision); ++s)
          text.push_back(static_cast<unsigned char>(*s));
      } else {
        const WCHAR* s = va_arg(ap, const WCHAR*);
        if (s == nullptr) s = u"(null)";
        for (; *s != 0 && (precision < 0 || static_cast<int>(text.size()) < precision); ++s) text.push_back(*s);
      }
      const std::size_t pad = static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
      if (!left) sink.Pad(pad, u' ');
      for (WCHAR c : text) sink.Put(c);
      if (left) sink.Pad(pad, u' ');
      continue;
    }
    FormatNumber(sink, conversion, static_cast<char>(conv), sizeClass, &ap);
  }
  va_end(ap);
  return sink.Finish();
}

}  // namespace

int FormatWideV(WCHAR* buffer, std::size_t cch, const WCHAR* format, va_list args) {
  if (buffer == nullptr) return -1;
  Sink sink(buffer, cch);
  return Format(sink, format, args);
}

int FormatWide(WCHAR* buffer, std::size_t cch, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatWideV(buffer, cch, format, args);
  va_end(args);
  return n;
}

std::u16string FormatWideStringV(const WCHAR* format, va_list args) {
  std::u16string out;
  Sink sink(&out);
  Format(sink, format, args);
  return out;
}

std::u16string FormatWideString(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = FormatWideStringV(format, args);
  va_end(args);
  return out;
}
