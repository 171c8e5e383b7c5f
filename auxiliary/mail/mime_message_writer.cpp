/*
 * Writes a complete mail message, headers and MIME body, into an output sink: either a C stdio
 * file or a growable memory buffer. A CMimeMessageWriter is bound to the page's addresses, named
 * input values, extra headers, attachments, related files, sink and error list. Write then runs
 * three steps in order: the header block, the MIME header that picks the structure and boundary,
 * and the body that follows that structure. Text is converted to the charset's code page, with HZ
 * and the Mac CJK code pages handled apart, and goes out as encoded words, base64,
 * quoted-printable or 8-bit text with CRLF line ends. Problems are recorded in the error list
 * rather than thrown, except the buffer's first allocation.
 */
#include "auxiliary/mail/mime_message_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <utility>



#include "library/credential/string_encryptor.h"
#include "platform/com/automation.h"
#include "platform/win32/ascii_text.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "library/mime_type.h"

namespace {

// ---- Sinks' helpers ----------------------------------------------------

std::string VFormat(const char* format, va_list args) {
  // args is read twice, once to measure and once to write, so the measuring call works on a copy.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  // Most texts fit the 512-byte buffer, and longer ones are formatted again at their measured
  // size. Example: needed 600 gives a 601-byte string, which is written and then cut to 600 so the
  // terminator isn't part of the text.
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

// ---- Texts -------------------------------------------------------------

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text)
    if (c >= 128) return false;
  return true;
}

std::u16string_view UpToNul(std::u16string_view text) {
  const std::size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// A page's text made safe for one header line: it ends at a NUL, and CR and
// LF become blanks, so that no text can start a header line of its own.
std::u16string HeaderSafe(std::u16string_view text) {
  std::u16string safe(UpToNul(text));
  for (char16_t& c : safe)
    if (c == u'\r' || c == u'\n') c = u' ';
  return safe;
}

// A plain header name: printable ASCII without the colon.
bool IsHeaderName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (c < 33 || c > 126 || c == u':') return false;
  return true;
}

bool IsMimeTokenChar(char c) {
  // The test on c's value also rejects bytes above 127 where char is signed, since they are
  // negative. The list holds the MIME tspecials.
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string Acp(std::u16string_view text) { return velk::WideToMultiByte(CP_ACP, UpToNul(text)); }

// Converts to the code page; false with the system error when it fails.
bool ToCodePage(UINT codePage, std::u16string_view text, std::string* out, DWORD* error) {
  return MailTextToCodePage(codePage, UpToNul(text), out, error);
}

// A quoted string's content: backslash and double quote escaped.
std::string QuotedContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Example: a"b\c becomes a\"b\\c.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  return credential_base64::Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string ErrorText(std::string_view before, DWORD error) {
  // Example: ErrorText with the prefix "...(win32 error:" and error 87 gives the prefix, then
  // "87", then ")".
  return Widen(before) + Widen(std::to_string(error)) + u")";
}

bool ReadWholeFile(std::u16string_view path, std::string* bytes) {
  return velk::ReadRegularFile(path, bytes) == ERROR_SUCCESS;
}

std::u16string ExtensionOf(std::u16string_view name) {
  // The extension keeps its dot: "report.tar.gz" gives ".gz", and a name without a dot gives an
  // empty text.
  const std::size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string_view::npos) return {};
  return std::u16string(name.substr(dot));
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// ---- Sinks -------------------------------------------------------------

void CMimeFileOutput::Write(const char* text) {
  // Without a file or a text, nothing is written and no error is reported.
  if (file_ != nullptr && text != nullptr) std::fputs(text, file_);
}

void CMimeFileOutput::Write(const char* text, std::size_t size) {
  if (file_ != nullptr && text != nullptr && size > 0) std::fwrite(text, 1, size, file_);
}

void CMimeFileOutput::Format(const char* format, ...) {
  if (file_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
}

namespace {

// The block a buffer of this thread released last (see CMimeBufferOutput).
struct CSpareBlock {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
thread_local CSpareBlock t_spareBlock;

// A block of at least need bytes: the thread's spare when it is large
// enough, else a new one (null when memory runs out).
std::unique_ptr<char[]> TakeBlock(std::size_t need, std::size_t* size) {
  // The spare is handed over whole, so the block may be larger than need, and *size reports its
  // real size. The thread has no spare afterwards.
  if (t_spareBlock.data && t_spareBlock.size >= need) {
    *size = t_spareBlock.size;
    t_spareBlock.size = 0;
    return std::move(t_spareBlock.data);
  }
  std::unique_ptr<char[]> block(new (std::nothrow) char[need]);
  *size = block ? need : 0;
  return block;
}

// Keeps block as the thread's spare when it is the larger one and not too
// large; otherwise it is freed.
void GiveBackBlock(std::unique_ptr<char[]> block, std::size_t size) {
  // The smaller of the two blocks is freed: a block replaces the spare only when it is larger, and
  // a block above kMaxSpareBlock is never kept.
  if (!block || size > CMimeBufferOutput::kMaxSpareBlock || (t_spareBlock.data && t_spareBlock.size >= size)) return;
  t_spareBlock.data = std::move(block);
  t_spareBlock.size = size;
}

}  // namespace

CMimeBufferOutput::CMimeBufferOutput(DWORD capacity) : capacity_(capacity), length_(0) {
  // The block has one byte more than the capacity, for the terminating zero that Write keeps after
  // the text.
  data_ = TakeBlock(static_cast<std::size_t>(capacity) + 1, &blockSize_);
  // Only this first block is fatal; a later failure to grow makes Write drop its text instead.
  if (!data_) throw std::bad_alloc();
  data_[0] = '\0';
}

CMimeBufferOutput::~CMimeBufferOutput() { GiveBackBlock(std::move(data_), blockSize_); }

void CMimeBufferOutput::Write(const char* text) {
  if (text == nullptr) return;
  Write(text, std::char_traits<char>::length(text));
}

bool CMimeBufferOutput::MakeRoom(std::size_t size) {
  if (size > std::numeric_limits<DWORD>::max()) return false;
  const DWORD n = static_cast<DWORD>(size);
  // The sum is computed in 64 bits, so length plus size cannot wrap.
  if (static_cast<std::uint64_t>(capacity_) >= static_cast<std::uint64_t>(length_) + n) return true;
  // Growth is 30% of the capacity plus the request. Example: capacity 1000, length 990 and size 20
  // give grown 1320 and a block of 1321 bytes. If the current block, perhaps a large spare,
  // already has that room, only the capacity changes.
  const std::uint64_t grown = static_cast<std::uint64_t>(capacity_) + capacity_ * 3ull / 10 + n;
  if (grown >= std::numeric_limits<DWORD>::max()) return false;  // a 32-bit capacity cannot hold it
  if (grown + 1 > blockSize_) {
    std::size_t biggerSize = 0;
    std::unique_ptr<char[]> bigger = TakeBlock(static_cast<std::size_t>(grown) + 1, &biggerSize);
    if (!bigger) return false;
    // length_ + 1 copies the terminator as well. The old block goes back as the thread's spare if
    // GiveBackBlock keeps it.
    std::memcpy(bigger.get(), data_.get(), length_ + 1);
    GiveBackBlock(std::exchange(data_, std::move(bigger)), std::exchange(blockSize_, biggerSize));
  }
  capacity_ = static_cast<DWORD>(grown);
  return true;
}

// A failed reservation is not reported: the later Write tries again and drops its text if it still
// fails.
void CMimeBufferOutput::Reserve(std::size_t size) { MakeRoom(size); }

void CMimeBufferOutput::Write(const char* text, std::size_t size) {
  // A text that does not fit is dropped whole, never in part, so the buffer always stays
  // terminated.
  if (text == nullptr || !MakeRoom(size)) return;
  std::memcpy(data_.get() + length_, text, size);
  length_ += static_cast<DWORD>(size);
  data_[length_] = '\0';
}

void CMimeBufferOutput::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting into a string first lets the buffer grow to any length, while the file sink prints
  // straight into its file.
  const std::string text = VFormat(format, args);
  va_end(args);
  Write(text.data(), text.size());
}

// ---- Files and charsets ------------------------------------------------

namespace {

constexpr UINT kHzGb2312 = 52936;

// HZ (RFC 1843): ASCII as it is ("~" doubled), GB2312 characters as their
// EUC-CN bytes without the high bit between "~{" and "~}". The GB mode is
// closed before every line end, so that each line stands alone.
bool ToHz(std::u16string_view text, std::string* out, DWORD* error) {
  // The error is cleared first, so an empty result without a system error still fails, with
  // ERROR_NO_UNICODE_TRANSLATION.
  SetLastError(ERROR_SUCCESS);
  const std::string euc = velk::WideToMultiByte(51936, text);
  if (euc.empty()) {
    *error = GetLastError();
    if (*error == ERROR_SUCCESS) *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  out->clear();
  bool gb = false;
  for (std::size_t i = 0; i < euc.size(); ++i) {
    const auto b = static_cast<unsigned char>(euc[i]);
    // Two bytes of 0xA1 or above make one GB2312 character. Its bytes go out with the high bit
    // cleared, inside one "~{" ... "~}" run shared with its neighbours.
    if (b >= 0xA1 && i + 1 < euc.size() && static_cast<unsigned char>(euc[i + 1]) >= 0xA1) {
      if (!gb) out->append("~{");
      gb = true;
      out->push_back(static_cast<char>(b & 0x7F));
      out->push_back(static_cast<char>(static_cast<unsigned char>(euc[++i]) & 0x7F));
      continue;
    }
    // Any other byte closes the run, so a CR or LF always comes after "~}".
    if (gb) out->append("~}");
    gb = false;
    if (b >= 0x80) {
      out->push_back('?');  // no GB2312 character: the default character, as for any code page
    } else {
      out->push_back(static_cast<char>(b));
      // Example: "a~b" becomes "a~~b".
      if (b == '~') out->push_back('~');
    }
  }
  if (gb) out->append("~}");
  return true;
}

// Japanese, traditional Chinese, Korean and simplified Chinese of the Mac.
bool IsMacCjk(UINT codePage) {
  return codePage == 10001 || codePage == 10002 || codePage == 10003 || codePage == 10008;
}

}  // namespace

bool MailTextToCodePage(UINT codePage, std::u16string_view text, std::string* out, DWORD* error) {
  // Empty text succeeds with empty output. Without this test, the empty conversion result below
  // would count as a failure.
  if (text.empty()) {
    out->clear();
    return true;
  }
  if (codePage == kHzGb2312) return ToHz(text, out, error);
  // This path runs only where the system lacks the code page; where it has one, the normal
  // conversion runs.
  if (IsMacCjk(codePage) && !IsValidCodePage(codePage)) {
    // No converter here knows the Mac CJK code pages; their first 128 codes
    // are ASCII, so plain ASCII text is written as it is and only other text
    // is refused.
    out->clear();
    for (const char16_t c : text) {
      if (c >= 0x80) {
        *error = ERROR_NO_UNICODE_TRANSLATION;
        return false;
      }
      out->push_back(static_cast<char>(c));
    }
    return true;
  }
  SetLastError(ERROR_SUCCESS);
  *out = velk::WideToMultiByte(codePage, text);
  // An empty result from a non-empty text is taken as a failure.
  if (out->empty()) {
    *error = GetLastError();
    if (*error == ERROR_SUCCESS) *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  return true;
}

// ---- Charsets and boundaries -------------------------------------------

UINT CharsetToCodePage(std::u16string_view name) {
  static constexpr struct {
    const char16_t* name;
    UINT codePage;
  } kTable[] = {
      {u"utf-7", 65000},          {u"utf-8", 65001},           {u"iso-2022-jp", 50220},
      {u"euc-jp", 51932},         {u"shift_jis", 932},         {u"x-mac-japanese", 10001},
      {u"iso-2022-kr", 50225},    {u"euc-kr", 51949},          {u"ks_c_5601-1987", 949},
      {u"x-mac-korean", 10003},   {u"euc-cn", 51936},          {u"gb2312", 936},
      {u"koi8-r", 20866},         {u"koi8-u", 21866},          {u"hz-gb-2312", 52936},
      {u"x-mac-chinesesimp", 10008}, {u"big5", 950},           {u"x-Chinese-CNS", 20000},
      {u"x-Chinese-Eten", 20002}, {u"x-mac-chinesetrad", 10002}, {u"iso-8859-6", 28596},
      {u"windows-1256", 1256},    {u"iso-8859-4", 28594},      {u"windows-1257", 1257},
      {u"iso-8859-2", 28592},     {u"windows-1250", 1250},     {u"iso-8859-5", 28595},
      {u"windows-1251", 1251},    {u"iso-8859-7", 28597},      {u"windows-1253", 1253},
      {u"windows-1255", 1255},    {u"iso-8859-3", 28593},      {u"iso-8859-15", 28605},
      {u"windows-874", 874},      {u"iso-8859-9", 28599},      {u"windows-1254", 1254},
      {u"windows-1258", 1258},    {u"iso-8859-1", 28591},      {u"windows-1252", 1252},
      {u"us-ascii", 20127},       {u"ascii", 20127},           {u"us", 20127},
  };
  // Names match without regard to case. An unknown name gives 0, which WriteBodyText treats as the
  // system's code page.
  for (const auto& entry : kTable)
    if (velk::EqualsNoCase(name, entry.name)) return entry.codePage;
  return 0;
}

std::string MakeBoundary() {
  static std::atomic<std::int32_t> counter{0};
  // The counter, the process id and the time in seconds together keep boundaries apart within one
  // process and between processes. The format yields "NextPart__" followed by the three numbers
  // joined by dots.
  const std::int32_t n = counter.fetch_add(1) + 1;
  char text[64];
  std::snprintf(text, sizeof text, "%s_%d.%d.%d", "NextPart_", static_cast<int>(n),
                static_cast<int>(GetCurrentProcessId()), static_cast<int>(static_cast<std::uint32_t>(std::time(nullptr))));
  return text;
}

// ---- Body encoders -----------------------------------------------------

void WriteBase64Lines(CMimeOutput& output, const BYTE* data, std::size_t size) {
  if (size == 0) return;
  // 57 bytes make one full line of 76 characters; the lines go out in
  // blocks through a small buffer, so the encoded text is never held whole.
  constexpr std::size_t kLineBytes = 57, kLineChars = 76, kLinesPerBlock = 64;
  // Example: 100 bytes make two lines of 57 and 43 bytes. The reservation is 136 characters plus 4
  // for the line ends, so a buffer sink grows once.
  const std::size_t lines = (size + kLineBytes - 1) / kLineBytes;
  output.Reserve((size + 2) / 3 * 4 + lines * 2);
  char block[kLinesPerBlock * (kLineChars + 2)];
  std::size_t used = 0;
  for (std::size_t at = 0; at < size; at += kLineBytes) {
    const std::size_t end = std::min(size, at + kLineBytes);
    // EncodeTo returns the position after its output, which becomes the new fill of the block.
    used = static_cast<std::size_t>(credential_base64::EncodeTo(data + at, end - at, block + used) - block);
    block[used++] = '\r';
    block[used++] = '\n';
    // The block is flushed when it has no room left for one more full line of 78 characters.
    if (used > sizeof block - (kLineChars + 2)) {
      output.Write(block, used);
      used = 0;
    }
  }
  if (used > 0) output.Write(block, used);
}

void WriteQuotedPrintable(CMimeOutput& output, std::string_view text) {
  // The text ends at its first NUL.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  int column = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      // A bare LF becomes CRLF, and an LF that already follows a CR is kept as it is.
      if (i == 0 || text[i - 1] != '\r') out.push_back('\r');
      out.push_back('\n');
      column = 0;
      continue;
    }
    const bool lineEndsNext = i + 1 == n || text[i + 1] == '\r' || text[i + 1] == '\n';
    // A CR goes as it is only as the start of a line end: a bare CR is
    // escaped, as readers and servers take it for a line end of its own.
    const bool plain = (c >= 33 && c <= 60) || (c >= 62 && c <= 126) || (c == '\r' && i + 1 < n && text[i + 1] == '\n');
    // A blank at the end of a line is escaped: readers drop trailing blanks.
    const bool blank = (c == ' ' || c == '\t') && !lineEndsNext;
    // '=' (61) is never plain, so it always goes out as =3D. Other bytes outside 33 to 126, 8-bit
    // bytes among them, become "=" and two upper-case hexadecimal digits: 0xE9 becomes "=E9".
    if (plain || blank) {
      out.push_back(static_cast<char>(c));
      ++column;
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      column += 3;
    }
    // A CR that starts a line end is not split from its LF by a soft break.
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') continue;
    // A soft break follows once a line passes 70 characters. A line then holds at most 70, plus
    // one 3-character escape, plus "=": 74 in all, within RFC 2045's limit of 76.
    if (column > 70) {
      out.append("=\r\n");
      column = 0;
      // A blank that would start the next line is written escaped, so the new line's column starts
      // at 3.
      if (i + 1 < n && (text[i + 1] == '\t' || text[i + 1] == ' ')) {
        const auto next = static_cast<unsigned char>(text[++i]);
        out.push_back('=');
        out.push_back(kHex[next >> 4]);
        out.push_back(kHex[next & 15]);
        column = 3;
      }
    }
  }
  output.Write(out.data(), out.size());
}

void Write8Bit(CMimeOutput& output, std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The same line-end rule as quoted-printable applies: a bare LF gets a CR and a lone CR stays.
    // Nothing else changes, so 8-bit bytes go out raw.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  output.Write(out.data(), out.size());
}

// ---- The writer --------------------------------------------------------

void CMimeMessageWriter::SetCharset(std::u16string_view name) {
  // At most 31 units are kept, leaving one place for the terminating NUL.
  const std::size_t length = name.size() < 31 ? name.size() : 31;
  std::copy_n(name.begin(), length, charset_);
  charset_[length] = u'\0';
  charsetLength_ = static_cast<LONG>(length);
  // A name outside the table leaves codePage_ at 0.
  codePage_ = CharsetToCodePage(std::u16string_view(charset_, length));
  // The name goes into every charset parameter and encoded word: only the
  // characters of a MIME token are kept, so that no name can end a header.
  const std::string narrow = velk::WideToMultiByte(CP_ACP, std::u16string_view(charset_, length));
  std::size_t out = 0;
  for (char c : narrow)
    if (out < sizeof narrowCharset_ - 1 && IsMimeTokenChar(c)) narrowCharset_[out++] = c;
  narrowCharset_[out] = '\0';
}

void CMimeMessageWriter::Bind(const std::vector<CMimeAddress>& addresses, const CMimeInput& input,
                              const std::vector<CMimeHeader>& headers, const std::vector<CMimeAttachment>& attachments,
                              const std::vector<CMimeRelated>& related, CMimeOutput& output,
                              std::vector<CMimeError>& errors) {
  // Only pointers are kept, and nothing is copied, so every bound object must outlive Write.
  addresses_ = &addresses;
  input_ = &input;
  headers_ = &headers;
  attachments_ = &attachments;
  related_ = &related;
  output_ = &output;
  errors_ = &errors;
}

void CMimeMessageWriter::AddError(LONG code, std::u16string text) {
  if (errors_ != nullptr) errors_->push_back(CMimeError{code, std::move(text)});
}

void CMimeMessageWriter::Write() {
  // A writer that has not been bound writes nothing.
  if (output_ == nullptr || input_ == nullptr) return;
  // The steps depend on their order: WriteMimeHeader sets the structureKind_ and boundary_ that
  // WriteBody reads.
  WriteHeaderBlock();
  WriteMimeHeader();
  WriteBody();
}

void CMimeMessageWriter::WriteDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME now{};
  LONG bias = 0;
  VelkGetLocalTimeAndBias(&now, &bias);
  // % 7 and the month mapping keep both indices inside the tables; wMonth 1 maps to index 0.
  const char* day = kDays[now.wDayOfWeek % 7];
  const char* month = kMonths[(now.wMonth + 11) % 12];
  char text[64];
  // A bias of zero or below is written with a plus sign: bias -540 gives "+0900", and bias 300
  // gives "-0500".
  if (bias <= 0) {
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d +%02d%02d", day, now.wDay, month, now.wYear,
                  now.wHour, now.wMinute, now.wSecond, static_cast<int>(-bias / 60), static_cast<int>(-bias % 60));
  } else {
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d -%02d%02d", day, now.wDay, month, now.wYear,
                  now.wHour, now.wMinute, now.wSecond, static_cast<int>(bias / 60), static_cast<int>(bias % 60));
  }
  output_->Format("Date: %s\r\n", text);
}

DWORD CMimeMessageWriter::EncodeHeaderText(const std::u16string& text) {
  // Pure ASCII goes out as it is, neither quoted nor folded.
  if (IsAscii(text)) {
    output_->Write(Acp(text).c_str());
    return 0;
  }
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool first = true;
  std::string bytes;
  while (i < n) {
    const std::size_t start = i;
    std::size_t position = 0;
    // Each chunk of at most 16 units becomes one encoded word, and a pair never straddles two
    // chunks, so a pair found at position 15 ends the chunk at 15 units. Example: 20 single units
    // give two words, of 16 and 4 units.
    while (i < n && position < 16) {
      // A lead byte of the system's double-byte code page and a surrogate
      // pair stay with the unit that follows them.
      const char16_t unit = text[i];
      const bool pair = i + 1 < n && (IsDBCSLeadByte(static_cast<BYTE>(unit & 0xFF)) ||
                                      (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF));
      if (pair) {
        if (position >= 15) break;
        i += 2;
        position += 2;
      } else {
        ++i;
        ++position;
      }
    }
    DWORD error = 0;
    // Encoding stops at the first chunk that does not convert, and the words already written stay
    // in the output.
    if (!ToCodePage(codePage_, std::u16string_view(text).substr(start, i - start), &bytes, &error)) return error;
    // Each encoded word after the first starts a folded continuation line.
    if (!first) output_->Write("\r\n\t");
    first = false;
    const std::string word = std::string("=?") + narrowCharset_ + "?B?" + Base64(bytes) + "?=";
    output_->Write(word.data(), word.size());
  }
  return 0;
}

bool CMimeMessageWriter::WriteAddressHeader(LONG kind, const char* label) {
  output_->Write(label);
  LONG written = 0;
  for (const CMimeAddress& record : *addresses_) {
    if (record.kind != kind) continue;
    // written counts from 0, so at most addressLimit_ + 1 addresses of the kind go into the
    // header. With addressLimit_ 2, the fourth and later addresses are skipped.
    if (written > addressLimit_) continue;  // left out of the header, still a recipient
    if (written > 0) output_->Write(",\r\n\t");
    const std::u16string name = HeaderSafe(record.name);
    const std::string address = Acp(HeaderSafe(record.address));
    std::string line;
    // A non-ASCII name becomes one encoded word inside quotes. A conversion failure leaves the
    // header line unfinished and returns false.
    if (!IsAscii(name)) {
      std::string bytes;
      DWORD error = 0;
      if (!ToCodePage(codePage_, name, &bytes, &error)) {
        AddError(kMimeErrorEncoding, ErrorText("Fail encoding RcptName with charset(win32 error:", error));
        return false;
      }
      line = std::string("\"=?") + narrowCharset_ + "?B?" + Base64(bytes) + "?=\" <" + address + ">";
    } else if (!name.empty()) {
      line = "\"" + QuotedContent(Acp(name)) + "\" <" + address + ">";
    } else {
      // Without a name, only the address is written, in angle brackets.
      line = "<" + address + ">";
    }
    output_->Write(line.data(), line.size());
    ++written;
  }
  output_->Write("\r\n");
  return true;
}

bool CMimeMessageWriter::WriteHeaderBlock() {
  WriteDate();

  std::u16string fromName, fromAddr, subject;
  input_->Get(u"FromName", fromName);
  input_->Get(u"FromAddr", fromAddr);
  output_->Write("From: \"");
  const std::u16string safeFromName = HeaderSafe(fromName);
  // An ASCII From name is quoted as it is, and any other name is written as encoded words between
  // the quotes. A conversion failure stops the header block.
  DWORD error = IsAscii(safeFromName) ? 0 : EncodeHeaderText(safeFromName);
  if (IsAscii(safeFromName)) output_->Write(QuotedContent(Acp(safeFromName)).c_str());
  if (error != 0) {
    AddError(kMimeErrorEncoding, ErrorText("Fail encoding FromName with charset(win32 error:", error));
    return false;
  }
  output_->Format("\" <%s>\r\n", Acp(HeaderSafe(fromAddr)).c_str());

  input_->Get(u"Subject", subject);
  output_->Write("Subject: ");
  // The subject always goes through EncodeHeaderText, which writes an ASCII subject unchanged.
  error = EncodeHeaderText(HeaderSafe(subject));
  if (error != 0) {
    AddError(kMimeErrorEncoding, ErrorText("Fail encoding Subject with charset(win32 error:", error));
    return false;
  }
  output_->Write("\r\n");

  // A To or Cc line is written only for a kind with at least one record, and records of any other
  // kind never appear in a header.
  if (!addresses_->empty()) {
    bool anyTo = false, anyCc = false;
    for (const CMimeAddress& record : *addresses_) {
      anyTo = anyTo || record.kind == kMimeAddressTo;
      anyCc = anyCc || record.kind == kMimeAddressCc;
    }
    if (anyTo && !WriteAddressHeader(kMimeAddressTo, "To: ")) return false;
    if (anyCc && !WriteAddressHeader(kMimeAddressCc, "Cc: ")) return false;
  }

  std::u16string replyTo, replyToName;
  if (input_->Get(u"ReplyTo", replyTo)) {
    const std::string address = Acp(HeaderSafe(replyTo));
    // Without ReplyToName, Reply-To holds only the address, in angle brackets.
    if (input_->Get(u"ReplyToName", replyToName)) {
      output_->Write("Reply-To: \"");
      const std::u16string safe = HeaderSafe(replyToName);
      if (IsAscii(safe))
        output_->Write(QuotedContent(Acp(safe)).c_str());
      else
        EncodeHeaderText(safe);  // a failure here is not reported
      output_->Format("\" <%s>\r\n", address.c_str());
    } else {
      output_->Format("Reply-To: <%s>\r\n", address.c_str());
    }
  }

  static constexpr const char16_t* kReserved[] = {u"From", u"Subject", u"To", u"Cc", u"Bcc", u"Reply-To"};
  for (const CMimeHeader& header : *headers_) {
    // A name must be printable ASCII without a colon and must not be a reserved name in any case.
    // A refused header is recorded, and the others still go out.
    bool refused = !IsHeaderName(header.name);
    for (const char16_t* reserved : kReserved) refused = refused || velk::EqualsNoCase(header.name, reserved);
    if (refused) {
      AddError(kMimeErrorRefusedHeader, u"'" + HeaderSafe(header.name) + u"' is not allowed into the extension-headers");
      continue;
    }
    // The name needs no HeaderSafe because IsHeaderName already excludes CR and LF; the value is
    // made single-line.
    const std::string line = Acp(header.name) + ": " + Acp(HeaderSafe(header.value)) + "\r\n";
    output_->Write(line.data(), line.size());
  }
  return true;
}

void CMimeMessageWriter::WriteTransferEncodingLine(LONG encoding) {
  if (encoding == kBase64)
    output_->Write("Content-Transfer-Encoding: base64\r\n");
  else if (encoding == kQuotedPrintable)
    output_->Write("Content-Transfer-Encoding: quoted-printable\r\n");
  else
    output_->Write("Content-Transfer-Encoding: 8bit\r\n");
}

void CMimeMessageWriter::WriteMimeHeader() {
  output_->Write("MIME-Version: 1.0\r\n");
  // Related files count only for HTML mail.
  const bool related = html_ != 0 && related_ != nullptr && !related_->empty();
  // The first match decides. Attachments make multipart/mixed; then HTML with related files makes
  // multipart/related; then a BodyTextAlter value makes multipart/alternative. Otherwise the mail
  // is a single HTML or plain part, whose charset and transfer encoding go in this top header.
  if (attachments_ != nullptr && !attachments_->empty()) {
    structureKind_ = kMixed;
    boundary_ = MakeBoundary();
    output_->Format("Content-Type: %s;\r\n\tboundary=\"%s\"\r\n", "multipart/mixed", boundary_.c_str());
  } else if (related) {
    structureKind_ = kRelated;
    boundary_ = MakeBoundary();
    output_->Format("Content-Type: %s;\r\n\tboundary=\"%s\"\r\n", "multipart/related", boundary_.c_str());
  } else if (input_->Find(u"BodyTextAlter") != nullptr) {
    structureKind_ = kAlternative;
    boundary_ = MakeBoundary();
    output_->Format("Content-Type: multipart/alternative;\r\n\tboundary=\"%s\"\r\n", boundary_.c_str());
  } else if (html_ != 0) {
    structureKind_ = kSingleHtml;
    output_->Format("Content-Type: text/html;\r\n\tcharset=\"%s\"\r\n", narrowCharset_);
    WriteTransferEncodingLine(transferEncoding_);
  } else {
    structureKind_ = kSinglePlain;
    output_->Format("Content-Type: text/plain;\r\n\tcharset=\"%s\"\r\n", narrowCharset_);
    WriteTransferEncodingLine(transferEncoding_);
  }
  // The blank line ends the header block.
  output_->Write("\r\n");
}

void CMimeMessageWriter::WriteBodyText(const std::u16string& text, LONG encoding) {
  std::string bytes;
  DWORD error = 0;
  if (!ToCodePage(codePage_, text, &bytes, &error)) {
    // A charset of the table that cannot be converted to: the body would go
    // out as question marks under a charset that does not describe it, so
    // the message fails instead. A name outside the table is the system's
    // code page's text, as the headers are.
    if (codePage_ != 0) {
      AddError(kMimeErrorEncoding, ErrorText("Fail encoding BodyText with charset(win32 error:", error));
      return;
    }
    bytes = Acp(text);
  }
  if (encoding == kBase64)
    WriteBase64Lines(*output_, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
  else if (encoding == kQuotedPrintable)
    WriteQuotedPrintable(*output_, bytes);
  else
    Write8Bit(*output_, bytes);
}

void CMimeMessageWriter::WriteTextPart(const std::string& boundary, bool html, const std::u16string& text) {
  // A part is made of its delimiter, its headers, a blank line, the text, and a line end before
  // the next delimiter.
  output_->Format("--%s\r\n", boundary.c_str());
  output_->Format(html ? "Content-Type: text/html;\r\n\tcharset=\"%s\"\r\n" : "Content-Type: text/plain;\r\n\tcharset=\"%s\"\r\n",
                  narrowCharset_);
  WriteTransferEncodingLine(transferEncoding_);
  output_->Write("\r\n");
  WriteBodyText(text, transferEncoding_);
  output_->Write("\r\n");
}

std::u16string CMimeMessageWriter::HtmlWithContentIds(const std::u16string& html) const {
  std::u16string text = html;
  if (related_ == nullptr) return text;
  for (const CMimeRelated& part : *related_) {
    if (part.path.empty()) continue;
    const std::u16string cid = u"cid:" + Widen(part.contentId);
    // The search resumes after the inserted "cid:" text, so a path found inside it is not replaced
    // again, and matching is case-sensitive. Example: path a.gif with id x1 turns src="a.gif" into
    // src="cid:x1".
    for (std::size_t at = text.find(part.path); at != std::u16string::npos; at = text.find(part.path, at + cid.size()))
      text.replace(at, part.path.size(), cid);
  }
  return text;
}

void CMimeMessageWriter::WriteAlternativeParts(const std::string& boundary, bool nested, const std::string& enclosing) {
  // When nested, the alternative part opens inside the enclosing boundary with its own header.
  // When not nested, the caller opens and closes the boundary.
  if (nested) {
    output_->Format("--%s\r\n", enclosing.c_str());
    output_->Format("Content-Type: multipart/alternative;\r\n\tboundary=\"%s\"\r\n", boundary.c_str());
    output_->Write("\r\n");
  }
  std::u16string alter, body;
  input_->Get(u"BodyTextAlter", alter);
  input_->Get(u"BodyText", body);
  // The plain text goes first and the HTML last, as multipart/alternative puts the preferred form
  // at the end. A value that is missing gives an empty part.
  WriteTextPart(boundary, false, alter);
  const bool related = related_ != nullptr && !related_->empty();
  // Only the HTML part refers to the related files by content id.
  WriteTextPart(boundary, true, related ? HtmlWithContentIds(body) : body);
  if (nested) output_->Format("--%s--\r\n\r\n", boundary.c_str());
}

void CMimeMessageWriter::WriteRelatedParts(const std::string& enclosing, bool nested) {
  std::string boundary = enclosing;
  if (nested) {
    boundary = MakeBoundary();
    output_->Format("--%s\r\n", enclosing.c_str());
    output_->Format("Content-Type: multipart/related;\r\n\tboundary=\"%s\"\r\n", boundary.c_str());
    output_->Write("\r\n");
  }
  // The text parts come first in the related part, under a new alternative boundary, and the
  // related files follow as inline parts.
  WriteAlternativeParts(MakeBoundary(), true, boundary);
  for (const CMimeRelated& part : *related_)
    if (!WriteFilePart(boundary, part.displayName, part.path, &part.contentId)) break;
  if (nested) output_->Format("--%s--\r\n\r\n", boundary.c_str());
}

bool CMimeMessageWriter::WriteFilePart(const std::string& boundary, const std::u16string& displayName,
                                       const std::u16string& path, const std::string* contentId) {
  output_->Format("--%s\r\n", boundary.c_str());
  // The type comes from the display name's extension, not from the file on disk.
  const std::string type = Acp(UploadUtil::CMimeType::Instance().GetMimeType(ExtensionOf(displayName)));
  output_->Format("Content-Type: %s;\r\n", type.c_str());
  const char* failure = contentId != nullptr ? "Fail encoding relate file name with charset(win32 error:"
                                             : "Fail encoding attach file name with charset(win32 error:";
  const std::u16string name = HeaderSafe(displayName);
  auto writeName = [&]() -> bool {
    if (IsAscii(name)) {
      output_->Write(QuotedContent(Acp(name)).c_str());
      return true;
    }
    const DWORD error = EncodeHeaderText(name);
    if (error == 0) return true;
    AddError(kMimeErrorEncoding, ErrorText(failure, error));
    return false;
  };
  output_->Write("\tname=\"");
  if (!writeName()) return false;
  output_->Write("\"\r\n");
  const bool message = velk::EqualsNoCase(Widen(type), u"message/rfc822");
  // A message/rfc822 file goes out as 8-bit text, and every other file in base64.
  WriteTransferEncodingLine(message ? k8Bit : kBase64);
  // A related file is inline and carries its Content-ID; an attachment carries its name a second
  // time as filename.
  if (contentId != nullptr) {
    output_->Format("Content-ID: <%s>\r\n", contentId->c_str());
    output_->Write("Content-Disposition: inline\r\n");
  } else {
    output_->Write("Content-Disposition: attachment;\r\n");
    output_->Write("\tfilename=\"");
    if (!writeName()) return false;
    output_->Write("\"\r\n");
  }
  output_->Write("\r\n");
  std::string bytes;
  // A missing or unreadable file, or an empty message/rfc822 file, is recorded as not found. The
  // part is still closed with an empty body, so the files after it still go out.
  if (!ReadWholeFile(path, &bytes) || (message && bytes.empty())) {
    AddError(kMimeErrorFileNotFound, std::u16string(path) + u" - file not found");
  } else if (message) {
    Write8Bit(*output_, bytes);
  } else {
    WriteBase64Lines(*output_, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
  }
  output_->Write("\r\n");
  // false is returned only when a name could not be encoded.
  return true;
}

void CMimeMessageWriter::WriteAttachments(const std::string& boundary) {
  for (const CMimeAttachment& attachment : *attachments_)
    if (!WriteFilePart(boundary, attachment.displayName, attachment.path, nullptr)) break;
}

void CMimeMessageWriter::WriteBody() {
  std::u16string body;
  input_->Get(u"BodyText", body);
  // This is computed as in WriteMimeHeader, so both steps agree on whether related parts apply.
  const bool related = html_ != 0 && related_ != nullptr && !related_->empty();
  switch (structureKind_) {
    case kMixed:
      // The preamble is for readers without MIME support; MIME readers skip any text before the
      // first delimiter.
      output_->Write("This is a multi-part message in MIME format.\r\n\r\n");
      // In mixed mail the text comes first. Plain text is one part, HTML with related files is a
      // nested related part, and other HTML is a nested alternative part; the attachments follow.
      if (html_ == 0)
        WriteTextPart(boundary_, false, body);
      else if (related)
        WriteRelatedParts(boundary_, true);
      else
        WriteAlternativeParts(MakeBoundary(), true, boundary_);
      WriteAttachments(boundary_);
      output_->Format("--%s--\r\n\r\n", boundary_.c_str());
      break;
    case kRelated:
      output_->Write("This is a multi-part message in MIME format.\r\n\r\n");
      WriteRelatedParts(boundary_, false);
      output_->Format("--%s--\r\n\r\n", boundary_.c_str());
      break;
    case kAlternative:
      output_->Write("This is a multi-part message in MIME format.\r\n\r\n");
      WriteAlternativeParts(boundary_, false, boundary_);
      output_->Format("--%s--\r\n\r\n", boundary_.c_str());
      break;
    // In single-part mail the body follows the header block directly, in the encoding the MIME
    // header announced.
    default:
      WriteBodyText(body, transferEncoding_);
      output_->Write("\r\n");
      break;
  }
}
