#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace velmora::fakes {

// One request as the fake server received it.
struct Recorded {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<http::Header> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), or "" when there is none.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What the server answers, scripted per test.
struct Reply {
  int status = 200;
  std::vector<http::Header> headers;  // sent as given, after the status line
  std::string body;
  enum class Framing { kContentLength, kChunked, kClose };
  Framing framing = Framing::kContentLength;
  std::chrono::milliseconds delay{0};  // wait this long before the status line
  bool silent = false;                 // read the request, then never answer
  // When not zero: the body is `body` repeated (or 'x' when body is empty) up to
  // this many bytes, streamed, so huge answers cost no memory.
  std::size_t body_bytes = 0;
  // An answer that breaks off: the head announces the whole body as framed, but
  // only the first `cut_after` bytes of it go out. Then kClose closes the
  // connection; kStall sends nothing more and holds the connection until the
  // client closes it or the server stops.
  enum class Cut { kNone, kClose, kStall };
  Cut cut = Cut::kNone;
  std::size_t cut_after = 0;
  // A head that never ends: after the status line, header lines of 64 bytes
  // (kLines) or one header line (kOneLine) go out until the client closes the
  // connection or the server stops. `headers` and `body` are not sent.
  enum class Flood { kNone, kLines, kOneLine };
  Flood flood = Flood::kNone;
};

// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests of
// both builds. Keeps connections alive; records every request. The destructor
// stops it and closes every connection (also silent ones) at once.
class HttpServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The handler for requests whose path (the target without its query) equals path.
  void Route(std::string path, Handler h);
  // The handler for every other request (default: 404 with an empty body).
  void Fallback(Handler h);

  std::string Base() const;  // "http://127.0.0.1:PORT"
  std::uint16_t Port() const;
  std::vector<Recorded> Requests() const;
  // Waits until at least n requests have come, or bound has passed; gives them all.
  std::vector<Recorded> AwaitRequests(std::size_t n, std::chrono::milliseconds bound) const;
  int Connections() const;  // connections accepted so far
  // Connections that the client has closed so far: seen ending while the server
  // waited for the next request or held a stalled answer.
  int ClosedConnections() const;
  // Waits until at least n connections have been closed by the client, or bound
  // has passed; gives ClosedConnections().
  int AwaitClosedConnections(int n, std::chrono::milliseconds bound) const;
  // Keeps no further requests for Requests() and AwaitRequests(), so that a long
  // run (the soak) doesn't grow the server's memory.
  void StopRecording();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound and closed again).
std::uint16_t ClosedPort();

// A server that accepts connections and never reads or answers: for time-outs.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string Base() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
