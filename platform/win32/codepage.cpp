// Code-page conversion through utf.h and iconv (see codepage.h).
#include "platform/win32/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

static_assert(std::endian::native == std::endian::little, "UTF-16LE is the in-memory WCHAR form");

namespace {

// The system's defaults, from its locale; read once per process.
const velk::AnsiOemCodePages& DefaultCodePages() {
  static const velk::AnsiOemCodePages pages = velk::CodePagesOfLocale(velk::SystemLocale());
  return pages;
}

struct CodePageName {
  UINT codePage;
  const char* iconvName;
};

// Windows code page numbers and the iconv names of the same tables.
constexpr CodePageName kCodePageNames[] = {
    {437, "CP437"},         {737, "CP737"},         {775, "CP775"},         {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},         {857, "CP857"},         {858, "CP858"},
    {860, "CP860"},         {861, "CP861"},         {862, "CP862"},         {863, "CP863"},
    {864, "CP864"},         {865, "CP865"},         {866, "CP866"},         {869, "CP869"},
    {874, "WINDOWS-874"},   {932, "CP932"},         {936, "CP936"},         {949, "CP949"},
    {950, "CP950"},         {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},       {1253, "CP1253"},       {1254, "CP1254"},
    {1255, "CP1255"},       {1256, "CP1256"},       {1257, "CP1257"},       {1258, "CP1258"},
    {1361, "JOHAB"},        {10000, "MACINTOSH"},   {12000, "UTF-32LE"},    {12001, "UTF-32BE"},
    {20127, "ASCII"},       {20866, "KOI8-R"},      {20932, "EUC-JP"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {50220, "ISO-2022-JP"},
    {51932, "EUC-JP"},      {51936, "EUC-CN"},      {51949, "EUC-KR"},      {54936, "GB18030"},
    {65000, "UTF-7"},
    // The mail charsets "iso-2022-kr", "x-Chinese-CNS" and "x-Chinese-Eten":
    // the CNS set as EUC-TW, the Eten set as the Big5 it extends.
    {50225, "ISO-2022-KR"}, {20000, "EUC-TW"},      {20002, "BIG5"},
};

const char* IconvName(UINT codePage) {
  for (const auto& entry : kCodePageNames) {
    if (entry.codePage == codePage) return entry.iconvName;
  }
  return nullptr;
}

// Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in 1252; Windows
// passes them through as the C1 controls of the same value, iconv refuses them.
bool Is1252Hole(unsigned value) {
  return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

// Per-thread iconv descriptors, closed when the thread ends.
class IconvCache {
 public:
  ~IconvCache() {
    for (auto& [key, cd] : map_) {
      if (cd != kInvalid) iconv_close(cd);
    }
  }
  // The descriptor for codePage -> UTF-16LE (toWide) or back; kInvalid when
  // iconv has no such table.
  iconv_t Get(UINT codePage, bool toWide) {
    const std::uint64_t key = (static_cast<std::uint64_t>(codePage) << 1) | (toWide ? 1 : 0);
    auto it = map_.find(key);
    if (it == map_.end()) {
      iconv_t cd = kInvalid;
      if (const char* name = IconvName(codePage)) {
        cd = toWide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
      }
      it = map_.emplace(key, cd).first;
    }
    if (it->second != kInvalid) iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // initial state
    return it->second;
  }
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

 private:
  std::unordered_map<std::uint64_t, iconv_t> map_;
};

IconvCache& Cache() {
  thread_local IconvCache cache;
  return cache;
}

UINT CodePageFromEnv(const char* name, UINT fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (*end != '\0' || number == 0 || number > 65535) return fallback;
  const UINT codePage = static_cast<UINT>(number);
  return IsValidCodePage(codePage) ? codePage : fallback;
}

thread_local UINT t_threadAcp = 0;

enum class Outcome { kOk, kInvalid, kFailed };

// Appends what the decoder still holds and returns it to its initial state:
// the Vietnamese and Hebrew tables keep a letter back until they see whether
// a combining mark follows.
void FlushIconv(iconv_t cd, std::u16string& out) {
  char16_t held[8];
  char* outPtr = reinterpret_cast<char*>(held);
  size_t outLeft = sizeof held;
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  out.append(held, (sizeof held - outLeft) / sizeof(char16_t));
}

// After iconv reported a bad sequence at inPtr: true when the sequence lies
// behind inPtr, already consumed (nothing left, or the text at inPtr decodes).
// Leaves cd in its initial state.
bool SkippedBadSequence(iconv_t cd, char* inPtr, size_t inLeft) {
  if (inLeft == 0) return true;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char16_t probe[8];
  char* outPtr = reinterpret_cast<char*>(probe);
  size_t outLeft = sizeof probe;
  const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  const bool full = rc == static_cast<size_t>(-1) && errno == E2BIG;
  if (!full) iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // a letter held back counts too
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return full || outLeft < sizeof probe;
}

// Decodes text of a code page other than UTF-8 into out.
Outcome DecodeIconv(UINT codePage, std::string_view in, bool strict, std::u16string& out) {
  iconv_t cd = Cache().Get(codePage, true);
  if (cd == IconvCache::kInvalid) return Outcome::kFailed;
  out.clear();
  // A multibyte code page never makes more UTF-16 units than it has bytes,
  // so one allocation usually holds the text (a large form value would
  // otherwise grow by doubling to up to twice its size).
  out.reserve(in.size());
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char16_t chunk[1024];
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(chunk);
    size_t outLeft = sizeof chunk;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(chunk, (sizeof chunk - outLeft) / sizeof(char16_t));
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return Outcome::kFailed;
    FlushIconv(cd, out);  // what came before the bad sequence
    if (SkippedBadSequence(cd, inPtr, inLeft)) {
      // glibc's Korean tables step over an unassigned pair before they
      // report it, so the error points past it (or past the end): the pair
      // becomes one "?" and the text from there on is kept.
      if (strict) return Outcome::kInvalid;
      out.push_back(u'?');
      continue;
    }
    const auto byte = static_cast<unsigned char>(*inPtr);
    if (codePage == 1252 && Is1252Hole(byte)) {
      out.push_back(static_cast<char16_t>(byte));
    } else {
      if (strict) return Outcome::kInvalid;
      out.push_back(u'?');
    }
    // An undefined sequence is skipped one byte at a time, so a bad lead
    // byte does not swallow the ASCII character after it.
    ++inPtr;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  FlushIconv(cd, out);
  return Outcome::kOk;
}

// Encodes UTF-16 into a code page other than UTF-8.
Outcome EncodeIconv(UINT codePage, std::u16string_view in, char defaultChar, std::string& out, bool& usedDefault) {
  iconv_t cd = Cache().Get(codePage, false);
  if (cd == IconvCache::kInvalid) return Outcome::kFailed;
  out.clear();
  char* inPtr = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  size_t inLeft = in.size() * sizeof(char16_t);
  char chunk[2048];
  for (;;) {
    char* outPtr = chunk;
    size_t outLeft = sizeof chunk;
    const bool flush = inLeft == 0;
    const size_t rc = !flush ? iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft)
                             : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // end any shift state
    out.append(chunk, sizeof chunk - outLeft);
    if (rc != static_cast<size_t>(-1)) {
      // One flush that fits is the end: a flush writes again what a fresh
      // state starts with (ISO-2022-KR's designation), so it is not
      // repeated until it writes nothing.
      if (flush) break;
      continue;
    }
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return Outcome::kFailed;
    char16_t unit;
    std::memcpy(&unit, inPtr, sizeof unit);
    size_t skip = sizeof(char16_t);
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::memcpy(&next, inPtr + sizeof(char16_t), sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 2 * sizeof(char16_t);  // one character, one default
    }
    if (codePage == 1252 && Is1252Hole(unit)) {
      out.push_back(static_cast<char>(unit));
    } else {
      out.push_back(defaultChar);
      usedDefault = true;
    }
    inPtr += skip;
    inLeft -= skip;
  }
  return Outcome::kOk;
}

// The input length in units: -1 counts through the NUL.
template <typename Char>
size_t InputLength(const Char* text, int length) {
  if (length >= 0) return static_cast<size_t>(length);
  return std::char_traits<Char>::length(text) + 1;
}

// Copies a converted result into the caller's buffer, or reports its size.
template <typename Char>
int Deliver(const std::basic_string<Char>& result, Char* out, int outSize) {
  if (result.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(result.size());
  if (outSize == 0) return needed;
  if (needed > outSize) {
    std::memcpy(out, result.data(), static_cast<size_t>(outSize) * sizeof(Char));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, result.data(), result.size() * sizeof(Char));
  return needed;
}

}  // namespace

UINT GetACP() {
  static const UINT acp = CodePageFromEnv("VELK_ACP", DefaultCodePages().ansi);
  return acp;
}

BOOL IsDBCSLeadByte(BYTE testChar) {
  switch (GetACP()) {
    case 932: return (testChar >= 0x81 && testChar <= 0x9F) || (testChar >= 0xE0 && testChar <= 0xFC);
    case 936:
    case 949:
    case 950: return testChar >= 0x81 && testChar <= 0xFE;
    default: return FALSE;
  }
}

UINT GetOEMCP() {
  static const UINT oemcp = CodePageFromEnv("VELK_OEMCP", DefaultCodePages().oem);
  return oemcp;
}

BOOL IsValidCodePage(UINT codePage) {
  if (codePage == CP_UTF8) return TRUE;
  if (IconvName(codePage) == nullptr) return FALSE;
  return Cache().Get(codePage, true) != IconvCache::kInvalid ? TRUE : FALSE;
}

namespace velk {

AnsiOemCodePages CodePagesOfLocale(std::string_view locale) {
  const std::size_t languageEnd = std::min(locale.find_first_of("_.@"), locale.size());
  std::string language(locale.substr(0, languageEnd));
  std::string territory;
  if (languageEnd < locale.size() && locale[languageEnd] == '_') {
    const std::string_view rest = locale.substr(languageEnd + 1);
    territory = rest.substr(0, std::min(rest.find_first_of(".@"), rest.size()));
  }
  for (char& c : language) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (char& c : territory) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (language == "ko") return {949, 949};
  if (language == "ja") return {932, 932};
  if (language == "zh") {
    if (territory == "TW" || territory == "HK" || territory == "MO") return {950, 950};
    return {936, 936};
  }
  return {1252, 437};
}

std::string SystemLocale() {
  static const char* const kNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  // A process started without them (a service, cron) still has the system's.
  for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
    std::ifstream in(file);
    std::string line, found[3];
    while (std::getline(in, line)) {
      for (int i = 0; i < 3; ++i) {
        const std::string key = std::string(kNames[i]) + "=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        found[i] = value;
      }
    }
    for (const std::string& value : found) {
      if (!value.empty()) return value;
    }
  }
  return {};
}

UINT GetThreadAnsiCodePage() { return t_threadAcp != 0 ? t_threadAcp : GetACP(); }

void SetThreadAnsiCodePage(UINT codePage) { t_threadAcp = codePage; }

UINT ResolveCodePage(UINT codePage) {
  switch (codePage) {
    case CP_ACP: return GetACP();
    case CP_OEMCP: return GetOEMCP();
    case CP_MACCP: return 10000;
    case CP_THREAD_ACP: return GetThreadAnsiCodePage();
    default: return codePage;
  }
}

std::u16string MultiByteToWide(UINT codePage, std::string_view text) {
  const UINT cp = ResolveCodePage(codePage);
  if (cp == CP_UTF8) return Utf8ToUtf16(text);
  std::u16string out;
  if (DecodeIconv(cp, text, false, out) != Outcome::kOk) {
    SetLastError(ERROR_INVALID_PARAMETER);
    out.clear();
  }
  return out;
}

std::string WideToMultiByte(UINT codePage, std::u16string_view text, bool* usedDefaultChar) {
  const UINT cp = ResolveCodePage(codePage);
  bool used = false;
  std::string out;
  if (cp == CP_UTF8) {
    out = Utf16ToUtf8(text);
  } else if (EncodeIconv(cp, text, '?', out, used) != Outcome::kOk) {
    SetLastError(ERROR_INVALID_PARAMETER);
    out.clear();
    used = false;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = used;
  return out;
}

}  // namespace velk

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar) {
  if (multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && wideChar == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT cp = velk::ResolveCodePage(codePage);
  const DWORD allowed = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS
                                      : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const std::string_view in(multiByte, InputLength(multiByte, cbMultiByte));
  std::u16string result;
  if (cp == CP_UTF8) {
    if (strict) {
      if (!velk::Utf8ToUtf16Strict(in, &result)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    } else {
      result = velk::Utf8ToUtf16(in);
    }
  } else {
    switch (DecodeIconv(cp, in, strict, result)) {
      case Outcome::kOk: break;
      case Outcome::kInvalid: SetLastError(ERROR_NO_UNICODE_TRANSLATION); return 0;
      case Outcome::kFailed: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
  }
  return Deliver(result, wideChar, cchWideChar);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (wideChar == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && multiByte == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT cp = velk::ResolveCodePage(codePage);
  const std::u16string_view in(wideChar, InputLength(wideChar, cchWideChar));
  std::string result;
  if (cp == CP_UTF8 || cp == CP_UTF7) {
    // The UTF forms have no default character.
    if (defaultChar != nullptr || usedDefaultChar != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const DWORD allowed = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
    if ((flags & ~allowed) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (cp == CP_UTF8) {
      if ((flags & WC_ERR_INVALID_CHARS) != 0) {
        if (!velk::Utf16ToUtf8Strict(in, &result)) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
      } else {
        result = velk::Utf16ToUtf8(in);
      }
      return Deliver(result, multiByte, cbMultiByte);
    }
  }
  const DWORD allowed = WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
  if (cp != CP_UTF7 && (flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  bool used = false;
  if (EncodeIconv(cp, in, defaultChar != nullptr ? *defaultChar : '?', result, used) != Outcome::kOk) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = used ? TRUE : FALSE;
  return Deliver(result, multiByte, cbMultiByte);
}
