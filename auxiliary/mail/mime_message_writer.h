// The MIME message writer: composes one complete mail message (the header
// block, the MIME 1.0 structure, base64 or quoted-printable bodies, RFC 2047
// encoded words for non-ASCII header texts) from a property map, address
// records, extension headers and attachment records, into an output sink: a
// growing memory buffer that the SMTP client sends, or a file that
// VelkSmtp.Save writes. Both sinks receive the very same bytes.
//
// The writer only reads the caller's lists (it keeps references to them from
// Bind to Write) and appends to the caller's error list; it never throws on
// bad input. Texts that come from a page cannot add header lines: CR and LF
// in names, subjects and header values become blanks, an extension header
// whose name is not a plain header name is refused like a reserved one, and
// the charset name keeps only the characters a MIME token may hold.
//
// One writer serves one message on one thread. The boundary counter is the
// only shared state (atomic).
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

// The message property map ("FromName", "FromAddr", "Subject", "BodyText",
// "BodyTextAlter", "ReplyTo", "ReplyToName"). Names compare exactly.
class CMimeInput {
 public:
  virtual ~CMimeInput() = default;
  // Adds the entry unless the name is present already.
  void Set(const std::u16string& name, const std::u16string& text) { map_.emplace(name, text); }
  // The text of name, or null.
  const std::u16string* Find(const std::u16string& name) const {
    const auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Copies the text; whether name is present (an empty text counts).
  bool Get(const std::u16string& name, std::u16string& text) const {
    const std::u16string* found = Find(name);
    if (found == nullptr) return false;
    text = *found;
    return true;
  }

 private:
  std::map<std::u16string, std::u16string> map_;
};

constexpr LONG kMimeAddressTo = 0;
constexpr LONG kMimeAddressCc = 1;

struct CMimeAddress {
  std::u16string name;
  std::u16string address;
  LONG kind = kMimeAddressTo;
};

struct CMimeHeader {
  std::u16string name;
  std::u16string value;
};

struct CMimeAttachment {
  std::u16string displayName;  // the file name with its extension
  std::u16string path;         // the file to read
};

// A file shown inside the HTML body: every occurrence of path in the HTML is
// replaced by "cid:" and contentId.
struct CMimeRelated {
  std::u16string displayName;
  std::u16string path;
  std::string contentId;
};

struct CMimeError {
  LONG code = 0;
  std::u16string text;
};

// The error codes the writer appends.
constexpr LONG kMimeErrorRefusedHeader = 3;
constexpr LONG kMimeErrorFileNotFound = 5;
constexpr LONG kMimeErrorEncoding = 7;

// The sink of the 8-bit message text.
class CMimeOutput {
 public:
  virtual ~CMimeOutput() = default;
  virtual void Write(const char* text) = 0;
  virtual void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Writes size bytes (the writer's bulk path; base64 blocks and bodies).
  virtual void Write(const char* text, std::size_t size) = 0;
  // Says that about size more bytes follow, so that a memory sink makes room
  // once instead of growing piece by piece. Writes nothing.
  virtual void Reserve(std::size_t size) { (void)size; }
};

// Writes into a file stream opened and closed by the caller.
class CMimeFileOutput : public CMimeOutput {
 public:
  explicit CMimeFileOutput(std::FILE* file) : file_(file) {}
  void Write(const char* text) override;
  void Format(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Write(const char* text, std::size_t size) override;

 private:
  std::FILE* file_;
};

// A growing, always zero-terminated byte array. When the content does not
// fit (or Reserve asks for more room than is left), the capacity grows by
// 30 % plus the need; a growth that would pass the 32-bit range drops the
// text (Reserve then leaves the buffer as it is).
//
// The memory comes from, and goes back to, one spare block per thread (up to
// kMaxSpareBlock bytes): composing message after message on a thread then
// neither hands a large block back to the allocator nor touches fresh pages
// each time. A buffer may thus sit in a block larger than its capacity.
class CMimeBufferOutput : public CMimeOutput {
 public:
  static constexpr std::size_t kMaxSpareBlock = 1u << 20;

  explicit CMimeBufferOutput(DWORD capacity);
  ~CMimeBufferOutput() override;
  CMimeBufferOutput(const CMimeBufferOutput&) = delete;
  CMimeBufferOutput& operator=(const CMimeBufferOutput&) = delete;
  void Write(const char* text) override;
  void Format(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Write(const char* text, std::size_t size) override;
  void Reserve(std::size_t size) override;

  const char* GetData() const { return data_.get(); }
  DWORD GetLength() const { return length_; }
  DWORD GetCapacity() const { return capacity_; }

 private:
  // Makes room for size more bytes; false when it cannot.
  bool MakeRoom(std::size_t size);

  std::unique_ptr<char[]> data_;
  std::size_t blockSize_ = 0;  // the bytes data_ holds (at least capacity_ + 1)
  DWORD capacity_;
  DWORD length_;
};

// The Windows code page of a MIME charset name (case-insensitive), 0 for a
// name not in the table.
UINT CharsetToCodePage(std::u16string_view name);

// A new boundary: "NextPart_<counter>.<process id>.<seconds since 1970>".
std::string MakeBoundary();

// A text in a code page the mail writer names: as WideToMultiByte, and
// "hz-gb-2312" (52936), which iconv lacks, as RFC 1843 HZ over GB2312, and
// the Mac CJK code pages (10001, 10002, 10003, 10008), which iconv lacks too,
// for ASCII text only (other text fails with ERROR_NO_UNICODE_TRANSLATION). False
// with the system error when the code page cannot be converted to at all.
bool MailTextToCodePage(UINT codePage, std::u16string_view text, std::string* out, DWORD* error);

class CMimeMessageWriter {
 public:
  static constexpr LONG kBase64 = 0;
  static constexpr LONG kQuotedPrintable = 1;
  static constexpr LONG k8Bit = 2;

  // Structure kinds chosen by the MIME header.
  static constexpr LONG kMixed = 0;
  static constexpr LONG kRelated = 1;
  static constexpr LONG kAlternative = 2;
  static constexpr LONG kSingleHtml = 3;
  static constexpr LONG kSinglePlain = 4;

  void SetCharset(std::u16string_view name);
  void SetHtml(bool html) { html_ = html ? 1 : 0; }
  void SetTransferEncoding(LONG encoding) { transferEncoding_ = encoding; }
  void SetAddressLimit(LONG limit) { addressLimit_ = limit; }

  void Bind(const std::vector<CMimeAddress>& addresses, const CMimeInput& input,
            const std::vector<CMimeHeader>& headers, const std::vector<CMimeAttachment>& attachments,
            const std::vector<CMimeRelated>& related, CMimeOutput& output, std::vector<CMimeError>& errors);

  // The header block, the MIME header and the body, always all three.
  void Write();

  void AddError(LONG code, std::u16string text);

  UINT GetCodePage() const { return codePage_; }
  const char* GetNarrowCharset() const { return narrowCharset_; }
  LONG GetStructureKind() const { return structureKind_; }

 private:
  bool WriteHeaderBlock();
  void WriteDate();
  // False (and the error appended) when a name cannot be converted.
  bool WriteAddressHeader(LONG kind, const char* label);
  void WriteMimeHeader();
  void WriteBody();
  void WriteAlternativeParts(const std::string& boundary, bool nested, const std::string& enclosing);
  void WriteRelatedParts(const std::string& enclosing, bool nested);
  void WriteTextPart(const std::string& boundary, bool html, const std::u16string& text);
  void WriteBodyText(const std::u16string& text, LONG encoding);
  void WriteAttachments(const std::string& boundary);
  // One attachment or related part; false when its name could not be encoded.
  bool WriteFilePart(const std::string& boundary, const std::u16string& displayName, const std::u16string& path,
                     const std::string* contentId);
  void WriteTransferEncodingLine(LONG encoding);
  // Writes text, encoded when it holds non-ASCII characters; 0 or the system
  // error of a failed conversion.
  DWORD EncodeHeaderText(const std::u16string& text);
  std::u16string HtmlWithContentIds(const std::u16string& html) const;

  char16_t charset_[32] = {};
  LONG charsetLength_ = 0;
  UINT codePage_ = 0;
  char narrowCharset_[32] = {};
  const std::vector<CMimeAddress>* addresses_ = nullptr;
  const std::vector<CMimeAttachment>* attachments_ = nullptr;
  const std::vector<CMimeRelated>* related_ = nullptr;
  const CMimeInput* input_ = nullptr;
  const std::vector<CMimeHeader>* headers_ = nullptr;
  CMimeOutput* output_ = nullptr;
  std::vector<CMimeError>* errors_ = nullptr;
  LONG html_ = 0;
  LONG transferEncoding_ = kBase64;
  LONG structureKind_ = kSinglePlain;
  LONG addressLimit_ = 1000;
  std::string boundary_;
};

// Body-text encoders, shared with the tests: base64 in 76-character lines
// (each followed by CR LF), quoted-printable and 8bit as the message writes
// them (the text ends at its first zero byte).
void WriteBase64Lines(CMimeOutput& output, const BYTE* data, std::size_t size);
void WriteQuotedPrintable(CMimeOutput& output, std::string_view text);
void Write8Bit(CMimeOutput& output, std::string_view text);
