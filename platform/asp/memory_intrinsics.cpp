/*
 * The in-memory page that backs the test intrinsics: a request built from RequestInfo and a string
 * body reader, a response whose Channel keeps every byte it is sent, and a PageLink through which
 * the COM scripting context reaches this object. Request() fixes the request on its first call,
 * and Context() calls it before it creates the link and the context once each. EndPage() clears
 * the link so later members fail, drops the context and releases any Application lock still held.
 * Output() joins the sent bytes with what the response still buffers.
 */
#include "platform/asp/memory_intrinsics.h"

#include <algorithm>
#include <cstring>

#include "platform/asp/site_path.h"
#include "platform/win32/file_system.h"

namespace velk::asp {

class MemoryPage::Channel : public ResponseChannel {
 public:
  explicit Channel(MemoryPage& page) : page_(page) {}
  bool SendHead(const ResponseHead& head) override {
    // The head goes to the page so SentHeaders() can show it, not into sent.
    page_.sentHeaders_ = head.headers;
    return true;
  }
  bool SendBody(std::string_view bytes) override {
    sent.append(bytes);
    return true;
  }
  bool Finish() override { return true; }
  bool IsConnected() override { return !gone; }
  bool CanSendFile() override { return offersFiles; }
  // As the host's channel would send them: the file's bytes, read here.
  bool SendFile(int fd, std::int64_t offset, std::int64_t length, std::int64_t* sentBytes) override {
    *sentBytes = 0;
    if (gone) return false;
    std::int64_t want = length;
    // The cut caps this call: with cutAfter 10, fileBytes 4 and length 20, want is 6; with
    // fileBytes already at 10 or more, want is 0.
    if (cutAfter >= 0 && fileBytes + want > cutAfter) want = std::max<std::int64_t>(cutAfter - fileBytes, 0);
    std::string bytes(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const long n = ReadSomeAt(fd, bytes.data() + got, bytes.size() - got, offset + static_cast<long long>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    sent.append(bytes, 0, got);
    fileBytes += static_cast<std::int64_t>(got);
    *sentBytes = static_cast<std::int64_t>(got);
    // On a short send, the client counts as gone only when a cut was set; a short read without a
    // cut just fails this call.
    if (static_cast<std::int64_t>(got) < length) {
      gone = cutAfter >= 0;
      return false;
    }
    return true;
  }
  std::string sent;
  bool offersFiles = false;
  std::int64_t cutAfter = -1;
  std::int64_t fileBytes = 0;
  bool gone = false;

 private:
  MemoryPage& page_;
};

namespace {

class StringBodyReader : public BodyReader {
 public:
  StringBodyReader(const std::string& body, std::size_t maxPiece) : body_(body), maxPiece_(maxPiece) {}
  std::size_t Read(void* dst, std::size_t size) override {
    // pos_ never passes the body's size, so n is 0 once the body is used up; a maxPiece_ of 0 sets
    // no limit.
    std::size_t n = std::min(size, body_.size() - pos_);
    if (maxPiece_ > 0) n = std::min(n, maxPiece_);
    std::memcpy(dst, body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // This refers to MemoryPage::body_, so the reader must not outlive the page.
  const std::string& body_;
  std::size_t maxPiece_;
  std::size_t pos_ = 0;
};

}  // namespace

// channel_ is declared before response_, so the channel exists when the response binds to it.
MemoryPage::MemoryPage() : channel_(std::make_unique<Channel>(*this)), response_(*channel_) {
  info_.siteRoot = "/tmp";
  info_.path = "/page.asp";
  info_.localPort = 80;
}

MemoryPage::~MemoryPage() { EndPage(); }

void MemoryPage::AddHeader(std::string name, std::string value) {
  // rawHeaders keeps the header text as it would arrive, each line ending in CRLF.
  info_.rawHeaders += name + ": " + value + "\r\n";
  info_.headers.emplace_back(std::move(name), std::move(value));
}

void MemoryPage::SetServerVariable(std::string name, std::string value) {
  info_.serverVariables.emplace_back(std::move(name), std::move(value));
}

void MemoryPage::SetBody(std::string bytes, std::size_t maxPiece) {
  body_ = std::move(bytes);
  maxPiece_ = maxPiece;
  info_.totalBytes = static_cast<std::int64_t>(body_.size());
}

void MemoryPage::SetChunkedBody(std::string bytes, std::size_t maxPiece) {
  SetBody(std::move(bytes), maxPiece);
  // This overrides the length that SetBody just set.
  info_.totalBytes = kUnknownLength;
  AddHeader("Transfer-Encoding", "chunked");
}

AspRequest& MemoryPage::Request() {
  if (!request_) {
    // physicalPath is computed only here, so the site root and path must be set before the first
    // call.
    info_.physicalPath = info_.siteRoot + info_.path;
    request_ = std::make_unique<AspRequest>(info_, std::make_unique<StringBodyReader>(body_, maxPiece_));
  }
  return *request_;
}

ComPtr<IScriptingContext> MemoryPage::Context() {
  Request();
  if (!link_) {
    link_ = std::make_shared<PageLink>();
    link_->services = this;
  }
  if (!context_) CreateScriptingContext(link_, context_.Receive());
  return context_;
}

std::string MemoryPage::Output() const { return channel_->sent + response_.Pending(); }

NameValues MemoryPage::AddedHeaders() const { return response_.Headers(); }

void MemoryPage::OfferFileSend(std::int64_t cutAfter) {
  channel_->offersFiles = true;
  channel_->cutAfter = cutAfter;
}

std::int64_t MemoryPage::FileBytesSent() const { return channel_->fileBytes; }

std::int64_t MemoryPage::BytesRead() const { return request_ ? request_->Consumed() : 0; }

void MemoryPage::EndPage() {
  // The context shares this link, so clearing services makes members fail even for intrinsics a
  // component still holds.
  if (link_) link_->services = nullptr;
  context_.Reset();
  application_.ReleaseIfHeld();
}

std::string MemoryPage::MapPath(const std::string& raw) const {
  std::string path = raw;
  for (char& c : path)
    if (c == '\\') c = '/';
  // For a relative path, a page at "/dir/page.asp" turns "img\a.gif" into "/dir/img/a.gif".
  if (path.empty() || path[0] != '/') {
    std::size_t slash = info_.path.rfind('/');
    path = (slash == std::string::npos ? std::string("/") : info_.path.substr(0, slash + 1)) + path;
  }
  std::string normal;
  // A path that normalizes outside the site gives an empty string; "/" maps to the site root
  // itself.
  if (!NormalizeSitePath(path, normal)) return {};
  return normal == "/" ? info_.siteRoot : info_.siteRoot + normal;
}

}  // namespace velk::asp
