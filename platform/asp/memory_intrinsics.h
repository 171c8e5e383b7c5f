// In-memory page intrinsics for unit tests of components: a request made
// from bytes (method, path, query, headers, server variables and body set by
// the test) and a response whose output is captured, reachable through the
// same scripting context that the host hands to OnStartPage.
//
//   velk::asp::MemoryPage page;
//   page.AddHeader("Content-Type", "multipart/form-data; boundary=x");
//   page.SetBody(bytes);
//   velk::ComPtr<IScriptingContext> context = page.Context();
//   ... component->OnStartPage(context.get()) ... component->OnEndPage() ...
//   EXPECT_EQ(page.Output(), "...");  EXPECT_EQ(page.Status(), "200 OK");
//
// The request is fixed by the first call of Context() or Request(); set it up
// before. EndPage() cuts the intrinsics off (members then answer
// E_UNEXPECTED), as the host does when a page ends. One thread, like a page.
#pragma once

#include <memory>
#include <string>

#include "platform/asp/application.h"
#include "platform/asp/intrinsics_com.h"
#include "platform/asp/request.h"
#include "platform/asp/response.h"

namespace velk::asp {

class MemoryPage : public PageServices {
 public:
  MemoryPage();
  ~MemoryPage() override;
  MemoryPage(const MemoryPage&) = delete;
  MemoryPage& operator=(const MemoryPage&) = delete;

  // --- the request (before the first Context() / Request()) ---
  void SetMethod(std::string method) { info_.method = std::move(method); }
  // Site path of the page ("/upload.asp") and the raw query string.
  void SetPath(std::string path) { info_.path = std::move(path); }
  void SetQuery(std::string query) { info_.query = std::move(query); }
  // A header as sent; it shows as the server variable "HTTP_" + name as well.
  void AddHeader(std::string name, std::string value);
  // A server variable that wins over the computed ones (e.g. "REMOTE_ADDR").
  void SetServerVariable(std::string name, std::string value);
  // The body; TotalBytes is its length. Reads hand out at most maxPiece bytes
  // each (0: no limit), to imitate a network that delivers in pieces.
  void SetBody(std::string bytes, std::size_t maxPiece = 0);
  // The body as a chunked request brings it: with a "Transfer-Encoding:
  // chunked" header and a length the request learns only by reading it.
  void SetChunkedBody(std::string bytes, std::size_t maxPiece = 0);
  void SetSiteRoot(std::string folder) { info_.siteRoot = std::move(folder); }

  // The response offers to send files (IResponseFileSend), as the host's
  // does; their bytes join the output. cutAfter >= 0: the client goes away
  // once that many bytes of files have gone.
  void OfferFileSend(std::int64_t cutAfter = -1);

  // The scripting context for OnStartPage, with one reference for the caller.
  ComPtr<IScriptingContext> Context();

  // --- what the page produced ---
  std::string Output() const;        // body bytes, sent and still buffered
  std::string Status() const { return response_.Status(); }
  std::string ContentType() const { return response_.ContentType(); }
  // Headers the page added with AddHeader, in order.
  NameValues AddedHeaders() const;
  // The complete head as sent (with Content-Type and Cache-Control), once flushed.
  const NameValues& SentHeaders() const { return sentHeaders_; }
  bool Ended() const { return response_.Ended(); }
  std::int64_t BytesRead() const;
  // Body bytes that went as files (OfferFileSend).
  std::int64_t FileBytesSent() const;

  // Ends the page: intrinsics answer E_UNEXPECTED afterwards; Application locks drop.
  void EndPage();

  // PageServices
  AspRequest& Request() override;
  AspResponse& Response() override { return response_; }
  AspApplication& Application() override { return application_; }
  int ScriptTimeout() const override { return scriptTimeout_; }
  void SetScriptTimeout(int seconds) override { scriptTimeout_ = seconds; }
  std::string MapPath(const std::string& path) const override;

 private:
  class Channel;

  RequestInfo info_;
  std::string body_;
  std::size_t maxPiece_ = 0;
  std::unique_ptr<Channel> channel_;
  AspResponse response_;
  AspApplication application_;
  std::unique_ptr<AspRequest> request_;
  std::shared_ptr<PageLink> link_;
  ComPtr<IScriptingContext> context_;
  NameValues sentHeaders_;
  int scriptTimeout_ = 90;
};

}  // namespace velk::asp
