/*
 * Runs small HTTP/1.1 servers on the loopback address, whose replies can be late, cut short,
 * endless or absent. An acceptor thread gives each connection its own thread, where Conn parses a
 * request, Serve records it and picks a handler, and the returned Reply decides what is written
 * and whether the connection stays open. The mutex in HttpServer::Impl guards what these threads
 * share with the test. Each blocking wait also watches a wake socket, so the destructor can signal
 * once and then join the threads. SilentServer accepts connections and does nothing more.
 */
#include "fakes/http_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "fakes/socket.h"
#include "http/wire.h"

namespace velmora::fakes {

namespace {

// Gives the first match, ignoring ASCII case. The pointer goes into hs and lasts only as long as
// that vector stays unchanged.
const http::Header* Find(const std::vector<http::Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (text::EqualFoldAscii(h.name, name)) return &h;
  }
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// These statuses never carry a body in HTTP, so WriteReply sends neither body nor framing headers
// for them.
bool Bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kPiece = 16384;

// One connection's I/O; every wait also watches the server's wake socket.
class Conn {
 public:
  // Only a reference to wake is kept, so its owner must outlive the connection; HttpServer ensures
  // this by joining the threads before Impl goes.
  Conn(sock::Socket s, const sock::Socket& wake) : s_(std::move(s)), wake_(wake) {}

  // The next request, or nullopt when the peer closed, the request is malformed or
  // the server stops.
  std::optional<Recorded> ReadRequest(bool* close_after) {
    std::size_t end;
    // The buffer is searched before reading, because the previous read may already have brought in
    // the next request.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHead || !Fill()) return std::nullopt;
    }
    std::string_view head(buf_.data(), end);
    Recorded r;
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp1 = line.find(' ');
    // The target lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3
    // and 6, giving "/a". With a single space both positions are equal and the line is rejected.
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool old_version = line.substr(sp2 + 1) == "HTTP/1.0";
    // head stops before the blank line, so the last header has no line end; npos then means "up to
    // the end" and finishes the loop.
    while (eol != std::string_view::npos) {
      std::size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
      std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      r.headers.push_back(
          {std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1)))});
    }
    // Only now may the buffer change: head, line and the header views all point into it.
    buf_.erase(0, end + 4);
    // A request without Content-Length is taken to have no body.
    std::size_t length = 0;
    if (r.HasHeader("Content-Length")) {
      length = static_cast<std::size_t>(
          std::strtoull(r.HeaderValue("Content-Length").c_str(), nullptr, 10));
    }
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    // Whatever follows the body belongs to the next request and stays in the buffer.
    buf_.erase(0, length);
    *close_after = text::EqualFoldAscii(r.HeaderValue("Connection"), "close") || old_version;
    return r;
  }

  // Reads and drops whatever comes until the peer closes or the server stops.
  void HoldSilent() {
    char tmp[4096];
    for (;;) {
      if (sock::Wait(s_, false, wake_, -1) != sock::Io::kReady) return;
      long n = sock::Recv(s_, tmp, sizeof tmp);
      if (n == 0 || n == sock::kFailed) {
        peer_closed_ = true;
        return;
      }
    }
  }

  // Whether the last wait ended because the peer closed the connection.
  bool PeerClosed() const { return peer_closed_; }

  // False when the server stops meanwhile.
  bool Pause(std::chrono::milliseconds d) {
    // The empty socket leaves only the wake socket to watch, so running into the timeout is the
    // good outcome.
    return sock::Wait(sock::Socket(), false, wake_, static_cast<int>(d.count())) ==
           sock::Io::kTimeout;
  }

  // One send may take only part of the data; the loop drops what went out and waits for room when
  // the socket is full.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = sock::Send(s_, data.data(), data.size());
      if (n == sock::kFailed) {
        peer_closed_ = true;
        return false;
      }
      if (n == sock::kWouldBlock) {
        if (sock::Wait(s_, true, wake_, -1) != sock::Io::kReady) return false;
        continue;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool WriteReply(const Reply& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::wire::ReasonPhrase(r.status)) + "\r\n";
    // The test's own headers go first, and a framing header is added only if the test didn't
    // supply it. A test can thus announce a length that doesn't match the body.
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    const bool bodiless = Bodiless(r.status);
    // With body_bytes set, the body is repeated up to that size: "ab" with 5 bytes gives "ababa".
    // The "x" stands in for an empty body, so the modulo below never divides by zero.
    const std::string pattern = r.body_bytes > 0 && r.body.empty() ? std::string("x") : r.body;
    const std::size_t total = bodiless ? 0 : (r.body_bytes > 0 ? r.body_bytes : r.body.size());
    if (!bodiless) {
      switch (r.framing) {
        case Reply::Framing::kContentLength:
          if (!Find(r.headers, "Content-Length"))
            head += "Content-Length: " + std::to_string(total) + "\r\n";
          break;
        case Reply::Framing::kChunked:
          if (!Find(r.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
          break;
        case Reply::Framing::kClose:
          break;
      }
    }
    // Outside the block above, so that a reply without a body announces the close too.
    if (r.framing == Reply::Framing::kClose && !Find(r.headers, "Connection"))
      head += "Connection: close\r\n";
    head += "\r\n";
    if (!Write(head)) return false;

    const bool chunked = !bodiless && r.framing == Reply::Framing::kChunked;
    const bool broken = r.cut != Reply::Cut::kNone;
    // The headers still promise the full total, which is how the client can tell that a cut body
    // is incomplete.
    const std::size_t last = broken ? std::min(total, r.cut_after) : total;
    std::string piece;
    std::size_t sent = 0;
    while (sent < last) {
      // A chunked answer comes in at least two chunks, so chunk boundaries get tested.
      std::size_t n = std::min(kPiece, total - sent);
      // A chunked body of 10 bytes goes out as 5 and 5. A single byte can't be split and stays one
      // chunk.
      if (chunked && sent == 0 && total > 1) n = std::min(n, total / 2);
      piece.clear();
      for (std::size_t i = 0; i < n; ++i) piece += pattern[(sent + i) % pattern.size()];
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        piece.insert(0, size);
        piece += "\r\n";
      }
      // Take a chunked total of 10 cut after 3. The piece is "5\r\n", 5 bytes and "\r\n", 10
      // characters in all. Removing the 2 of the line end and the 5 - 3 = 2 surplus bytes leaves
      // 6: the size line and 3 bytes of data.
      if (sent + n > last) {
        // Broken off inside this piece (and inside a chunk whose size was sent).
        piece.resize(piece.size() - (chunked ? 2 : 0) - (sent + n - last));
        n = last - sent;
      }
      if (!Write(piece)) return false;
      sent += n;
    }
    // A broken reply never gets the closing chunk, even if cut_after lies beyond the body, so the
    // client can't mistake it for a finished one.
    if (chunked && !broken && !Write("0\r\n\r\n")) return false;
    return true;
  }

  // A status line and then header lines without end, until the client closes or
  // the server stops.
  void WriteFlood(const Reply& r) {
    std::string piece = "HTTP/1.1 " + std::to_string(r.status) + " " +
                        std::string(http::wire::ReasonPhrase(r.status)) + "\r\n";
    // In this mode no line end follows, so the one header value grows for as long as the client
    // reads.
    if (r.flood == Reply::Flood::kOneLine) piece += "X-Flood: ";
    for (std::uint64_t n = 0;; ++n) {
      if (r.flood == Reply::Flood::kLines) {
        // A line is 8 + 12 + 2 + 40 + 2 = 64 characters, and snprintf needs one more for its
        // terminating zero.
        char line[65];
        std::snprintf(line, sizeof line, "X-Flood-%012llu: %-40s\r\n",
                      static_cast<unsigned long long>(n), "padding");
        piece += line;
      } else {
        piece.append(64, 'a');
      }
      if (piece.size() < kPiece) continue;
      if (!Write(piece)) return;
      piece.clear();
    }
  }

  void Close() {
    sock::Shutdown(s_);
    s_.reset();
  }

 private:
  // Reads first and waits only when nothing is there. False means either that the peer is gone or
  // that the server stops; peer_closed_ is set only for the first, and CountClosed relies on the
  // difference.
  bool Fill() {
    char tmp[16384];
    for (;;) {
      long n = sock::Recv(s_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || n == sock::kFailed) {
        peer_closed_ = true;
        return false;
      }
      if (sock::Wait(s_, false, wake_, -1) != sock::Io::kReady) return false;
    }
  }

  sock::Socket s_;
  const sock::Socket& wake_;
  std::string buf_;
  bool peer_closed_ = false;
};

void Fatal(const char* what) {
  std::fprintf(stderr, "fake server: %s\n", what);
  std::abort();
}

}  // namespace

// An absent header and an empty one look alike here; HasHeader tells them apart.
std::string Recorded::HeaderValue(std::string_view name) const {
  const http::Header* h = Find(headers, name);
  return h ? h->value : std::string();
}

bool Recorded::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

struct HttpServer::Impl {
  sock::Socket listener;
  std::uint16_t port = 0;
  sock::WakePair wake;
  // Guards the routes, the fallback, the requests, the recording flag and both counters.
  mutable std::mutex mu;
  // Signalled for new requests and for closed connections alike, so each waiter has to check its
  // own condition.
  mutable std::condition_variable arrived;
  // The transparent comparison lets Serve look up a string_view without building a string.
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback = [](const Recorded&) { return Reply{.status = 404}; };
  std::vector<Recorded> requests;
  bool recording = true;
  int connections = 0;
  int closed = 0;                   // by the client
  std::vector<std::thread> served;  // one per connection; touched by the acceptor only
  std::thread acceptor;

  void Accept() {
    for (;;) {
      if (sock::Wait(listener, false, wake.wait, -1) != sock::Io::kReady) return;
      sock::Socket s = sock::Accept(listener);
      if (!s) continue;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      served.emplace_back([this, c = std::move(s)]() mutable { Serve(std::move(c)); });
    }
  }

  // Connections that end because the server stops are left out.
  void CountClosed(const Conn& c) {
    if (!c.PeerClosed()) return;
    std::lock_guard lock(mu);
    ++closed;
    arrived.notify_all();
  }

  void Serve(sock::Socket s) {
    Conn c(std::move(s), wake.wait);
    for (;;) {
      bool close_after = false;
      std::optional<Recorded> req = c.ReadRequest(&close_after);
      if (!req) return CountClosed(c);
      Handler h;
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // delayed.
        if (recording) requests.push_back(*req);
        arrived.notify_all();
        std::string_view path = req->target;
        // Only the lookup ignores the query: "/a?x=1" finds the route "/a", while the recorded
        // target keeps it whole.
        path = path.substr(0, path.find('?'));
        auto it = routes.find(path);
        h = it != routes.end() ? it->second : fallback;
      }
      // The handler was copied under the lock and runs without it, so a slow one doesn't hold up
      // other connections and it may call the server's own methods.
      Reply r = h(*req);
      if (r.silent) {
        c.HoldSilent();
        return CountClosed(c);
      }
      if (r.delay.count() > 0 && !c.Pause(r.delay)) return;
      if (r.flood != Reply::Flood::kNone) {
        c.WriteFlood(r);
        return CountClosed(c);
      }
      if (!c.WriteReply(r)) return;
      // The connection stays open after the partial body, so the client waits for the rest instead
      // of seeing an end.
      if (r.cut == Reply::Cut::kStall) {
        c.HoldSilent();
        return CountClosed(c);
      }
      if (r.cut == Reply::Cut::kClose) return c.Close();
      // With close framing, the end of the connection is what marks the end of the body.
      if (close_after || r.framing == Reply::Framing::kClose) return c.Close();
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = sock::Listen(&impl_->port);
  impl_->wake = sock::MakeWakePair();
  if (!impl_->listener || !impl_->wake.wait) Fatal("cannot listen on 127.0.0.1");
  // Started last, because the thread uses the listener and the wake socket at once.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

// The order matters: the acceptor must be joined first, since it alone adds to served and could
// otherwise do so during the loop.
HttpServer::~HttpServer() {
  sock::Signal(impl_->wake);
  impl_->acceptor.join();
  for (auto& t : impl_->served) t.join();
}

// Replaces an earlier handler for the same path. A request already past the lookup still gets the
// old one.
void HttpServer::Route(std::string path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(h);
}

void HttpServer::Fallback(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(h);
}

std::string HttpServer::Base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t HttpServer::Port() const { return impl_->port; }

std::vector<Recorded> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// When the bound runs out, this returns whatever has arrived, so callers must check the size
// themselves.
std::vector<Recorded> HttpServer::AwaitRequests(std::size_t n,
                                                std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  impl_->arrived.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
  return impl_->requests;
}

int HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int HttpServer::ClosedConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

int HttpServer::AwaitClosedConnections(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  impl_->arrived.wait_for(lock, bound, [&] { return impl_->closed >= n; });
  return impl_->closed;
}

// Requests already stored remain and later ones are still answered, but AwaitRequests no longer
// sees them.
void HttpServer::StopRecording() {
  std::lock_guard lock(impl_->mu);
  impl_->recording = false;
}

// Listening briefly makes the system pick a free port; the socket closes on return, so connecting
// to that port should then be refused.
std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  sock::Socket s = sock::Listen(&port);
  if (!s) Fatal("cannot listen on 127.0.0.1");
  return port;
}

struct SilentServer::Impl {
  sock::Socket listener;
  std::uint16_t port = 0;
  sock::WakePair wake;
  std::thread acceptor;

  void Accept() {
    std::vector<sock::Socket> held;  // kept open, never read, until the server stops
    for (;;) {
      if (sock::Wait(listener, false, wake.wait, -1) != sock::Io::kReady) return;
      sock::Socket s = sock::Accept(listener);
      if (s) held.push_back(std::move(s));
    }
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = sock::Listen(&impl_->port);
  impl_->wake = sock::MakeWakePair();
  if (!impl_->listener || !impl_->wake.wait) Fatal("cannot listen on 127.0.0.1");
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

// Joining comes before Impl is destroyed, as the thread uses its sockets. The held connections
// close when Accept returns.
SilentServer::~SilentServer() {
  sock::Signal(impl_->wake);
  impl_->acceptor.join();
}

std::string SilentServer::Base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace velmora::fakes
