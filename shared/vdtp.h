// The Vdtp message: the request-and-reply unit of the service's Vdtp servers
// and their clients.
//
// On the wire a message is "Length: N" CR LF, one "name: value" CR LF line per
// header, an empty line (CR LF), then exactly N body bytes. A `Vdtp::CVdtp`
// holds one message in memory: its headers (first value of a name wins,
// ordered by unsigned byte comparison of the names), its body and the buffer
// of its last serialisation.
//
// Ownership: a body set with `SetBody` is copied and owned by the message. A
// body found by parsing points into the received text the message was parsed
// from; that text is the caller's and must outlive every use of the body. The
// buffer returned by `Serialize` is owned by the message and stays valid
// until the next `Serialize` or the message's destruction.
//
// Limits on received text (each refused, never allocated for): a header name
// of at most `kVdtpMaxNameLength` bytes, a value of at most
// `kVdtpMaxValueLength` bytes (continuation lines included), a header block of
// at most `kVdtpMaxHeaderBlock` bytes up to and including the empty line, and
// a body of at most `kVdtpMaxBodyLength` bytes.
//
// Not thread-safe: a message belongs to one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/win32/types.h"

namespace Vdtp {

constexpr LONG kVdtpMaxNameLength = 64;
constexpr LONG kVdtpMaxValueLength = 1024;
// The Length value is read from at most this many bytes of text.
constexpr LONG kVdtpMaxLengthText = 127;
constexpr LONG kVdtpMaxHeaderBlock = 64 * 1024;
constexpr LONG kVdtpMaxBodyLength = 512 * 1024 * 1024;
// What `GetMessageLength` answers for a message that can never be accepted:
// a body length above the cap or below 0, or no empty line within the
// header-block cap. Not above 0, so a receiver never takes it as complete and
// a caller can refuse the connection at once.
constexpr LONG kVdtpRefused = -1;

class CVdtp {
 public:
  // An empty message: no headers, no body, not valid.
  CVdtp();
  // A message parsed from length bytes of received text (see Parse). The text
  // must stay alive while the body is used, and must be writable: the parser
  // writes a zero byte right after the CR LF that ends the last header line.
  CVdtp(char* text, LONG length);
  virtual ~CVdtp();

  CVdtp(const CVdtp&) = delete;
  CVdtp& operator=(const CVdtp&) = delete;

  // Inserts a header; a name already present keeps its earlier value.
  void SetHeader(const std::string& name, const std::string& value);
  // The value of a header, or empty text when the name is absent.
  std::string GetHeader(const std::string& name) const;
  // Replaces the body by an owned copy of length bytes (none when length <= 0).
  void SetBody(const BYTE* bytes, LONG length);

  // Builds the wire form: "Length: N" first, then every header in map order,
  // the empty line and the body. The buffer is the message's, valid until the
  // next Serialize or destruction; length receives its size (no terminating
  // zero is counted). Null with length 0 when the wire form would not fit a
  // 32-bit length or memory cannot be had.
  const char* Serialize(LONG& length);

  // The total length of the message that begins the byte run: the value of
  // the first "Length" before the first empty line, plus the header block
  // with its empty line. 0 while that cannot be told yet (no empty line yet,
  // or none of its lines holds "Length"); kVdtpRefused when the message is
  // beyond the limits above.
  static LONG GetMessageLength(const BYTE* bytes, LONG count);

  bool IsValid() const { return valid_; }
  const BYTE* GetBody() const { return body_; }
  LONG GetBodyLength() const { return bodyLength_; }
  const std::map<std::string, std::string>& GetHeaders() const { return headers_; }

 protected:
  // Parses length bytes of text into this message; the result is the valid
  // flag: true only for a well-formed header block with a `Length` header
  // whose body lies within the text.
  bool Parse(char* text, LONG length);
  void FreeBody();

  std::map<std::string, std::string> headers_;
  const BYTE* body_;
  LONG bodyLength_;
  bool bodyOwned_;
  std::unique_ptr<char[]> serialized_;
  bool valid_;
};

// A request: carries the header `Command`.
class CVdtpRequest : public CVdtp {
 public:
  using CVdtp::CVdtp;
};

// A reply: carries the header `Return`.
class CVdtpResponse : public CVdtp {
 public:
  using CVdtp::CVdtp;
};

}  // namespace Vdtp
