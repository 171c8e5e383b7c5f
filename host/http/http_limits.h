// The HTTP server's sizes and waits, and the names its files use.
#pragma once

#include "host/http/http_server.h"
#include "platform/asp/text_codec.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/asp/request.h"
#include "platform/win32/unique_fd.h"

namespace velk::asp {
namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// An unread request body (of a Content-Length) up to this size is read and
// dropped by the event loop after the answer, to keep the connection; a
// larger or chunked one ends it (a lingering close).
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// Piece size of static file and spool transfers.
constexpr std::size_t kTransferPiece = 64 * 1024;
// Request bodies are read from the socket in pieces of this size: a page's
// read of at least kDirectBodyRead goes straight into the page's buffer, a
// smaller one is served from one read of this size into the connection's
// buffer (which is given back once the connection is idle).
constexpr std::size_t kBodyReadPiece = 256 * 1024;
constexpr std::size_t kDirectBodyRead = 64 * 1024;
// A Content-Length body of at least kReadAheadMinBody that the page reads in
// pieces is received ahead of the page, on a thread of its own, into a ring
// of kReadAheadBytes (BodyReadAhead); so is the rest of a chunked body once
// the page has taken kReadAheadMinBody of it.
constexpr std::uint64_t kReadAheadMinBody = 1024 * 1024;
constexpr std::size_t kReadAheadBytes = 1024 * 1024;
// The thread waits until this much of the body (or all that is left of it)
// has come before it reads, or kReadAheadStarvingMs when the page has taken
// everything received.
constexpr std::size_t kReadAheadLowWater = 256 * 1024;
constexpr int kReadAheadStarvingMs = 2;
// How long a worker waits for the next request of a connection it has just
// answered, when no other request waits: a client that sends its next request
// at once is then served without the event loop and a second thread's wake-up.
// A request queued meanwhile with no worker free calls such a worker back.
constexpr int kNextRequestWaitMs = 20;
// The read of such a request's head.
constexpr std::size_t kHeadReadPiece = 4096;
// A wait whose time is up while its socket is ready (the event loop was held
// up) gets this much longer, for the loop to see the socket.
constexpr auto kReadyGrace = std::chrono::seconds(1);
// The interim answer to a client that waits for the go-ahead before it sends
// its body.
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// Pause before accepting again after a failed accept: with no descriptor
// left, a waiting connection would make the accept loop spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace httpd
}  // namespace velk::asp
