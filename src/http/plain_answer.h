#pragma once

// Reading one answer off a connection: the buffered reader, the head and the
// body in each of its framings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "http/wire.h"
#include "net/socket.h"

namespace velmora::http::plain {

// Buffered reading from one connection. Every read checks the cancellation and
// the deadline first, so a stream that never pauses cannot outrun either: such a
// check fails with net::Woken() or net::TimedOut() as the connection's waits do.
class Reader {
 public:
  Reader(net::Conn& conn, net::Waker& waker, const std::atomic<bool>& cancelled)
      : conn_(conn), waker_(waker), cancelled_(cancelled) {}

  std::uint64_t Received() const { return received_; }
  // Bytes read from the connection that nothing has taken yet.
  bool Pending() const { return pos_ < buf_.size(); }

  // One line without its line ending (CRLF, or a bare LF); at most *budget bytes,
  // which it takes from the budget, else the failure too_long.
  Result<std::string> Line(net::Deadline deadline, std::size_t* budget, const Error& too_long);

  // Appends up to n body bytes to out: the buffered ones first, else one read.
  // 0 at the end of the stream.
  Result<std::size_t> Append(std::string& out, std::size_t n, net::Deadline deadline);

 private:
  Error Check(net::Deadline deadline) const;
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n);
  // False at the end of the stream.
  Result<bool> Fill(net::Deadline deadline);

  net::Conn& conn_;
  net::Waker& waker_;
  const std::atomic<bool>& cancelled_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t received_ = 0;
};

struct Head {
  int status = 0;
  int minor = 1;  // HTTP/1.minor
  std::vector<Header> headers;
};

// The status line and headers of the answer, after any interim (1xx) answers;
// at most wire::kMaxHead bytes in all.
[[nodiscard]] Result<Head> ReadHead(Reader& r, net::Deadline deadline);

// Whether the connection can carry another exchange once this answer is read
// whole: not when the body runs to the close, nor after "Connection: close" from
// either side, nor for HTTP/1.0 without "Connection: keep-alive".
bool KeepAlive(const Request& req, const Head& head, const wire::BodyFraming& framing);

// Reads the body into out->body, up to cap bytes, and sets out->cut when there
// was more. *complete tells whether the whole answer was taken from the
// connection, so that it can carry another exchange.
[[nodiscard]] Error ReadBody(Reader& r, const wire::BodyFraming& framing, std::size_t cap,
                             Response* out, net::Deadline deadline, bool* complete);

}  // namespace velmora::http::plain
