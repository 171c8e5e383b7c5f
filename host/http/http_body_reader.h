// BodyReadAhead and ParserBodyReader: how a page reads a request body.
#pragma once

#include "host/http/http_timed_stream.h"
#include "host/http/http_parser.h"

namespace velk::asp {
namespace httpd {

// Receives the rest of a request body on a thread of its own while the page
// takes what has come: the page copies and stores one piece while the next
// arrives, instead of waiting for the socket between its own steps. The ring
// holds at most kReadAheadBytes. Of a Content-Length body the thread never
// reads past the body, so the next request's bytes stay on the socket; of a
// chunked one (kUntilStopped: the thread does not know where it ends, the
// parser on the page's side does) it may take some of them, and Stop hands
// them back. A wait for bytes gives up after the stream's read time-out, when
// the server stops, or at once on Stop.
class BodyReadAhead {
 public:
  static constexpr std::uint64_t kUntilStopped = UINT64_MAX;
  // Starts the thread; nullptr when none can be started.
  static std::unique_ptr<BodyReadAhead> Start(TimedStream& stream, std::uint64_t bodyBytes);
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;

  // Copies up to size bytes of what has come, waiting for the first; 0 with
  // the reason in ec when the body ended early.
  std::size_t Read(void* dst, std::size_t size, error_code& ec);
  // Points data at what has come, waiting for the first byte: as much as lies
  // in one run of the ring; 0 with the reason in ec when the body ended
  // early. The bytes stay put until Take says the page is done with them.
  std::size_t Peek(const char** data, error_code& ec);
  // The page is done with the first n bytes Peek pointed at.
  void Take(std::size_t n);
  // Stops the thread and appends what it received and the page did not take
  // to buffer (the body's next bytes, read from there as before); the
  // thread's error, if the body ended early.
  error_code Stop(beast::flat_buffer& buffer);

 private:
  BodyReadAhead(int socket, std::uint64_t bodyBytes, const std::atomic<bool>& stopping, int readMs, RateMeter& rate);
  void Run();
  void SetLowWater(int bytes);
  // Waits for the first byte the page has not taken; how many are ready, 0
  // with the reason in ec when the body ended early.
  std::uint64_t WaitReady(error_code& ec);
  bool WaitReadable(std::uint64_t share, bool pageStarves, error_code& ec);
  void Join();

  const int socket_;
  const std::uint64_t bodyBytes_;
  const std::atomic<bool>& stopping_;
  const int readMs_;
  RateMeter& rate_;  // the body's, used by the thread alone while it runs
  UniqueFd wake_;  // an eventfd: Stop, or a page with nothing to take, interrupts the thread's wait
  int lowWater_ = 1;  // the socket's SO_RCVLOWAT (1 outside a read-ahead)
  std::unique_ptr<char[]> ring_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;  // bytes put into the ring
  std::uint64_t taken_ = 0;     // bytes the page took from it
  bool done_ = false;           // the thread has ended
  bool stop_ = false;
  bool pageWaits_ = false;
  bool threadWaits_ = false;
  bool starveSignalled_ = false;  // the page has said so through wake_, not yet seen
  error_code error_;
};

// Pulls the body into the reader's buffer: a Content-Length body straight from
// the socket (or from what the connection's buffer already holds; a large
// body read in pieces through a BodyReadAhead), a chunked one through the
// parser (its bytes past the first kReadAheadMinBody from a BodyReadAhead).
class ParserBodyReader : public BodyReader {
 public:
  // continueSent: how much of kContinueAnswer the event loop has already
  // written for this request (HttpServer::Impl::ContinueEarly).
  ParserBodyReader(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expectContinue,
                   std::size_t continueSent = 0)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue),
        continueSent_(continueSent) {}
  ~ParserBodyReader() override { EndReadAhead(); }

  std::size_t Read(void* dst, std::size_t size) override {
    if (failed_ || parser_.BodyDone() || size == 0) return 0;
    if (!Continue()) return 0;
    return parser_.chunked() ? ReadChunked(dst, size) : ReadCounted(dst, size);
  }

  // Sends "100 Continue" to a client that asked for it, once; false when the
  // client can no longer be written to (the body then reads as ended).
  bool Continue() {
    if (!expectContinue_) return !failed_;
    expectContinue_ = false;
    if (continueSent_ >= kContinueAnswer.size()) return true;
    if (!WriteAll(stream_, kContinueAnswer.substr(continueSent_))) failed_ = true;
    return !failed_;
  }

  bool Failed() const override { return failed_; }
  error_code Error() const { return error_; }

  // Ends a read-ahead: what it received and the page did not take goes back
  // into the connection's buffer. Called once the page has ended, before the
  // rest of the body is drained or the connection is closed.
  void EndReadAhead();

 private:
  std::size_t ReadCounted(void* dst, std::size_t size);
  std::size_t ReadChunked(void* dst, std::size_t size);
  // One parse of what the read-ahead holds: straight from its ring while the
  // buffer is empty, else of the buffer, topped up from the ring; false
  // (nothing taken from the ring) when the body's bytes have ended, for the
  // usual read to handle.
  bool ParseFromReadAhead(error_code& ec);
  std::size_t Fail(error_code ec);

  TimedStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
  std::size_t continueSent_;
  bool failed_ = false;
  error_code error_;
  std::unique_ptr<BodyReadAhead> readAhead_;
  std::uint64_t chunkedTaken_ = 0;  // bytes of a chunked body handed to the page
};

}  // namespace httpd
}  // namespace velk::asp
