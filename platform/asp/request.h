// The page's Request intrinsic, independent of where the request came from:
// the HTTP server fills a RequestInfo and hands a BodyReader that pulls the
// body from the socket; the in-memory intrinsics of the unit tests fill the
// same from bytes.
//
// An AspRequest belongs to one page and is used on that page's thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asp/text_codec.h"

namespace velk::asp {

// Pulls the request body piece by piece. Read returns 0 at the end of the body
// or when the client is gone (Failed tells which).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::size_t Read(void* buffer, std::size_t size) = 0;
  virtual bool Failed() const { return false; }
};

struct RequestInfo {
  std::string method = "GET";
  std::string target = "/";         // as sent: path and query
  std::string path = "/";           // decoded site path of the page
  std::string query;                // raw, after '?'
  std::string protocol = "HTTP/1.1";
  NameValues headers;               // in arrival order, names as sent
  std::string rawHeaders;           // header lines as sent, CR LF ended
  std::string remoteAddress = "127.0.0.1";
  std::uint16_t remotePort = 0;
  std::string localAddress = "127.0.0.1";
  std::uint16_t localPort = 80;
  std::string physicalPath;         // file of the page
  std::string siteRoot;             // folder of the site, no trailing '/'
  std::int64_t totalBytes = 0;      // body length (0 when none; kUnknownLength for a chunked body)
  NameValues serverVariables;       // set explicitly (tests): found before the computed ones
};

// RequestInfo::totalBytes of a body whose length is known only at its end
// (a chunked one): BinaryRead streams it as it comes; TotalBytes, the
// CONTENT_LENGTH variable and Form read what is left into an unnamed file
// first, to learn the length.
constexpr std::int64_t kUnknownLength = -1;

class AspRequest {
 public:
  AspRequest(RequestInfo info, std::unique_ptr<BodyReader> body);
  ~AspRequest();
  AspRequest(const AspRequest&) = delete;
  AspRequest& operator=(const AspRequest&) = delete;

  const RequestInfo& Info() const { return info_; }
  // For a body of unknown length, what is left of it is read into an unnamed
  // file first (the length is then known).
  std::int64_t TotalBytes() const;

  // Reads up to count bytes of the body. Errors (a negative count, or Form
  // read first) come back as the text of the ASP error; empty on success.
  std::string BinaryRead(std::int64_t count, std::string& bytes);
  // The same read into memory of the caller's: reserve(n) is called once,
  // when n > 0 bytes may come, and answers where they go (nullptr: no room,
  // an error); got tells how many came.
  std::string BinaryRead(std::int64_t count, const std::function<void*(std::size_t)>& reserve, std::size_t& got);

  // A server variable by name (case-insensitive); nullopt when unknown.
  // "HTTP_" + a header name finds that header, '_' and '-' matching each other.
  std::optional<std::string> ServerVariable(const std::string& name) const;
  std::vector<std::string> ServerVariableNames() const;

  // Values of a query-string or form field (possibly several); empty when absent.
  std::vector<std::string> QueryString(const std::string& name) const;
  const NameValues& QueryStringAll() const { return query_; }
  // Form reads an application/x-www-form-urlencoded body once; an error text
  // when BinaryRead came first or the body is larger than kMaxFormBytes.
  std::string Form(const std::string& name, std::vector<std::string>& values);
  std::string FormAll(const NameValues** all);
  // The form body as it came (empty for a body that is no form), as IIS gives
  // Request.Form read as a whole.
  std::string FormBody(const std::string** body);

  // Bytes of the body not yet read (for the host to decide on keep-alive).
  std::int64_t Remaining() const { return TotalBytes() - consumed_; }
  // Bytes of the body the page has read.
  std::int64_t Consumed() const { return consumed_; }
  bool BodyFailed() const { return (body_ && body_->Failed()) || spoolFailed_; }
  // Bytes of the body that went through the unnamed file (0 while the body
  // streams straight to the page).
  std::int64_t SpooledBytes() const { return spooled_; }

  // Request.Form reads at most this much body into memory.
  static constexpr std::int64_t kMaxFormBytes = 4 * 1024 * 1024;

 private:
  std::string LoadForm();
  // Reads up to size bytes: from the unnamed file once there is one, else
  // from the body reader.
  std::size_t ReadBody(void* to, std::size_t size);
  // Learns the length of a body of unknown length (see kUnknownLength).
  void SpoolRest() const;

  RequestInfo info_;
  std::unique_ptr<BodyReader> body_;
  // Learning the length of a chunked body (a const question) reads it: the
  // length and the file it went into are filled in then.
  mutable std::int64_t total_ = 0;
  mutable std::FILE* spool_ = nullptr;
  mutable std::int64_t spooled_ = 0;
  mutable bool spoolFailed_ = false;
  NameValues query_;
  NameValues form_;
  std::string formBody_;  // the form body as sent: what Request.Form reads as a whole
  bool formLoaded_ = false;
  bool binaryReadUsed_ = false;
  std::int64_t consumed_ = 0;
};

}  // namespace velk::asp
