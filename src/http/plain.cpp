// The project's own HTTP/1.1 client for http:// addresses: one request per
// connection at a time, idle connections kept per host and closed by a thread of
// the client's own when their time is up, every wait bounded by the nearest time
// limit and woken at once by cancellation.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "http/http.h"
#include "http/internal.h"
#include "net/socket.h"

namespace velmora::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 1 << 20;   // status line and headers together
constexpr std::size_t kMaxLine = 4096;      // a chunk-size or trailer line
constexpr std::size_t kPiece = 256 * 1024;  // one read of body bytes

using detail::ContextFailure;
using detail::NetFailure;

Error Other(std::string text) { return NetFailure(net::NetError::kOther, std::move(text)); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Each comma-separated element of every header of that name, trimmed.
std::vector<std::string> Tokens(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!text::EqualFoldAscii(h.name, name)) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view t = Trim(v.substr(0, comma));
      if (!t.empty()) out.push_back(text::AsciiLower(t));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return out;
}

bool HasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  auto t = Tokens(headers, name);
  return std::find(t.begin(), t.end(), token) != t.end();
}

// ---- Addresses ----------------------------------------------------------------

struct Url {
  std::string host;       // without brackets, for the resolver
  std::string authority;  // the Host header: as written, with the port when given
  std::uint16_t port = 80;
  std::string target;    // path and query
  std::string key;       // the idle pool's host and port
  bool literal = false;  // an IP address, resolved without asking anyone
};

Result<Url> ParseUrl(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      return Fail(Other("invalid character " + text::Quote(std::string(1, c)) + " in URL"));
  }
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Other("missing protocol scheme"));
  std::string scheme = text::AsciiLower(url.substr(0, sep));
  if (scheme == "https") return Fail(Other("https is not supported by the plain HTTP client"));
  if (scheme != "http") return Fail(Other("unsupported protocol scheme " + text::Quote(scheme)));

  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (auth.find('@') != std::string_view::npos)
    return Fail(Other("user information in the URL is not supported"));

  Url u;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return Fail(Other("missing ']' in host"));
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Other("invalid host " + text::Quote(auth)));
      port = after.substr(1);
      has_port = true;
    }
    u.literal = true;
  } else {
    std::size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      has_port = true;
    }
    u.literal = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
  }
  if (host.empty()) return Fail(Other("no host in the URL"));
  if (has_port && !port.empty()) {
    unsigned long v = 0;
    bool ok = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) v = std::stoul(std::string(port));
    if (!ok || v == 0 || v > 65535) {
      return Fail(Other("invalid port " + text::Quote(":" + std::string(port)) + " after host"));
    }
    u.port = static_cast<std::uint16_t>(v);
  }
  u.host = std::string(host);
  u.authority = std::string(auth);
  u.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  u.key = (u.host.find(':') != std::string::npos ? "[" + text::AsciiLower(host) + "]"
                                                 : text::AsciiLower(host)) +
          ":" + std::to_string(u.port);
  return u;
}

// ---- Requests -------------------------------------------------------------------

// A method or header that would break the request's framing is refused, so that
// no text from a settings file can add headers of its own.
Error CheckRequest(const Request& req) {
  if (!IsToken(req.method)) return Other("invalid method " + text::Quote(req.method));
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) return Other("invalid header field name " + text::Quote(h.name));
    if (!detail::ValidHeaderValue(h.value)) {
      return Other("invalid header field value for " + text::Quote(h.name));
    }
  }
  return {};
}

bool MayHaveBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string RequestBytes(const Request& req, const Url& u) {
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method + " " + u.target + " HTTP/1.1\r\n";
  if (!detail::HasHeader(req.headers, "Host")) out += "Host: " + u.authority + "\r\n";
  for (const auto& h : req.headers) {
    // The framing is this client's: the body goes in one piece with its length.
    if (detail::FramingHeader(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  if (!req.body.empty() || MayHaveBody(req.method))
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

// ---- Answers --------------------------------------------------------------------

Error UnexpectedEof() { return Other("unexpected EOF"); }

// Buffered reading from one connection. Every read checks the cancellation and
// the deadline first, so a stream that never pauses cannot outrun either.
class Reader {
 public:
  Reader(net::Conn& conn, net::Waker& waker, const std::atomic<bool>& cancelled)
      : conn_(conn), waker_(waker), cancelled_(cancelled) {}

  std::uint64_t received() const { return received_; }
  bool pending() const { return pos_ < buf_.size(); }

  // One line without its line ending (CRLF, or a bare LF); at most *budget bytes,
  // which it takes from the budget.
  Result<std::string> Line(Clock::time_point deadline, std::size_t* budget, const char* too_long) {
    std::size_t scanned = 0;
    for (;;) {
      std::string_view b = Buffered();
      std::size_t nl = b.find('\n', scanned);
      if (nl != std::string_view::npos) {
        if (nl + 1 > *budget) return Fail(Other(too_long));
        *budget -= nl + 1;
        std::string line(b.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Consume(nl + 1);
        return line;
      }
      if (b.size() > *budget) return Fail(Other(too_long));
      scanned = b.size();
      auto more = Fill(deadline);
      if (!more) return Fail(more.error());
      if (!*more) {
        return Fail(received_ == 0 ? Other("connection closed before the answer")
                                   : UnexpectedEof());
      }
    }
  }

  // Appends up to n body bytes to out: the buffered ones first, else one read.
  // 0 at the end of the stream.
  Result<std::size_t> Append(std::string& out, std::size_t n, Clock::time_point deadline) {
    if (std::string_view b = Buffered(); !b.empty()) {
      std::size_t take = std::min(n, b.size());
      out.append(b.substr(0, take));
      Consume(take);
      return take;
    }
    if (Error e = Check(deadline)) return Fail(e);
    n = std::min(n, kPiece);
    std::size_t old = out.size();
    out.resize(old + n);
    auto got = conn_.Read(out.data() + old, n, deadline, waker_);
    out.resize(old + (got ? *got : 0));
    if (!got) return Fail(got.error());
    received_ += *got;
    return *got;
  }

 private:
  Error Check(Clock::time_point deadline) const {
    if (cancelled_) return net::Woken();
    if (Clock::now() >= deadline) return net::TimedOut();
    return {};
  }

  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }

  void Consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  // False at the end of the stream.
  Result<bool> Fill(Clock::time_point deadline) {
    if (Error e = Check(deadline)) return Fail(e);
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    constexpr std::size_t kRead = 16384;
    std::size_t old = buf_.size();
    buf_.resize(old + kRead);
    auto got = conn_.Read(buf_.data() + old, kRead, deadline, waker_);
    buf_.resize(old + (got ? *got : 0));
    if (!got) return Fail(got.error());
    received_ += *got;
    return *got > 0;
  }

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

Result<Head> ReadHead(Reader& r, Clock::time_point deadline) {
  std::size_t budget = kMaxHead;
  const char* too_long = "response headers exceed 1048576 bytes";
  for (;;) {
    auto line = r.Line(deadline, &budget, too_long);
    if (!line) return Fail(line.error());
    const std::string& l = *line;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (l.size() < 12 || l.compare(0, 7, "HTTP/1.") != 0 || !digit(l[7]) || l[8] != ' ' ||
        !digit(l[9]) || !digit(l[10]) || !digit(l[11]) || (l.size() > 12 && l[12] != ' ')) {
      return Fail(Other("malformed HTTP response " + text::Quote(l.substr(0, 200))));
    }
    Head h;
    h.minor = l[7] - '0';
    h.status = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
    for (;;) {
      auto hl = r.Line(deadline, &budget, too_long);
      if (!hl) return Fail(hl.error());
      if (hl->empty()) break;
      if ((hl->front() == ' ' || hl->front() == '\t') && !h.headers.empty()) {
        // An obsolete folded line continues the previous value.
        h.headers.back().value += " ";
        h.headers.back().value += Trim(*hl);
        continue;
      }
      std::size_t colon = hl->find(':');
      std::string_view name = colon == std::string::npos
                                  ? std::string_view()
                                  : Trim(std::string_view(*hl).substr(0, colon));
      if (!IsToken(name))
        return Fail(Other("malformed HTTP response header " + text::Quote(hl->substr(0, 200))));
      h.headers.push_back(
          {std::string(name), std::string(Trim(std::string_view(*hl).substr(colon + 1)))});
    }
    // Interim answers (100 Continue and the like) precede the real one.
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return h;
  }
}

enum class Framing { kNone, kLength, kChunked, kClose };

struct BodyPlan {
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;
};

Result<BodyPlan> PlanBody(const Request& req, const Head& h) {
  if (req.method == "HEAD" || (h.status >= 100 && h.status < 200) || h.status == 204 ||
      h.status == 304) {
    return BodyPlan{};
  }
  auto te = Tokens(h.headers, "Transfer-Encoding");
  if (!te.empty()) return BodyPlan{te.back() == "chunked" ? Framing::kChunked : Framing::kClose, 0};
  auto lengths = Tokens(h.headers, "Content-Length");
  if (lengths.empty()) return BodyPlan{Framing::kClose, 0};
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::string& t = lengths[i];
    if (t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(Other("bad Content-Length " + text::Quote(t)));
    }
    std::uint64_t v = std::stoull(t);
    if (i > 0 && v != n) return Fail(Other("conflicting Content-Length headers"));
    n = v;
  }
  return BodyPlan{Framing::kLength, n};
}

bool KeepAlive(const Request& req, const Head& h, const BodyPlan& plan) {
  if (plan.framing == Framing::kClose || h.status == 101) return false;
  if (HasToken(req.headers, "Connection", "close") || HasToken(h.headers, "Connection", "close"))
    return false;
  return h.minor >= 1 || HasToken(h.headers, "Connection", "keep-alive");
}

Error ReadExactly(Reader& r, std::string& out, std::uint64_t n, Clock::time_point deadline) {
  while (n > 0) {
    auto got =
        r.Append(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece)), deadline);
    if (!got) return got.error();
    if (*got == 0) return UnexpectedEof();
    n -= *got;
  }
  return {};
}

Result<std::uint64_t> ChunkSize(Reader& r, Clock::time_point deadline) {
  std::size_t budget = kMaxLine;
  auto line = r.Line(deadline, &budget, "malformed chunked encoding");
  if (!line) return Fail(line.error());
  std::string_view s = Trim(std::string_view(*line).substr(0, line->find(';')));
  if (s.empty() || s.size() > 15 ||
      s.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return Fail(Other("malformed chunked encoding"));
  }
  return std::stoull(std::string(s), nullptr, 16);
}

// Reads the body into out->body up to cap bytes and sets out->cut when there was
// more. *complete tells whether the whole answer was taken from the connection, so
// that it can carry another exchange.
Error ReadBody(Reader& r, const BodyPlan& plan, std::size_t cap, Response* out,
               Clock::time_point deadline, bool* complete) {
  std::string& body = out->body;
  *complete = false;
  switch (plan.framing) {
    case Framing::kNone:
      *complete = true;
      return {};
    case Framing::kLength: {
      std::uint64_t want = std::min<std::uint64_t>(plan.length, cap);
      body.reserve(static_cast<std::size_t>(want));
      if (Error e = ReadExactly(r, body, want, deadline)) return e;
      out->cut = plan.length > cap;
      *complete = !out->cut;
      return {};
    }
    case Framing::kChunked:
      for (;;) {
        auto size = ChunkSize(r, deadline);
        if (!size) return size.error();
        if (*size == 0) {
          std::size_t budget = kMaxHead;
          for (;;) {  // trailers, up to the empty line
            auto t = r.Line(deadline, &budget, "response trailers exceed 1048576 bytes");
            if (!t) return t.error();
            if (t->empty()) break;
          }
          *complete = true;
          return {};
        }
        std::uint64_t room = cap - body.size();
        if (Error e = ReadExactly(r, body, std::min(*size, room), deadline)) return e;
        if (*size > room) {
          out->cut = true;
          return {};
        }
        std::size_t budget = 2;
        auto end = r.Line(deadline, &budget, "malformed chunked encoding");
        if (!end) return end.error();
        if (!end->empty()) return Other("malformed chunked encoding");
      }
    case Framing::kClose:
      while (body.size() < cap) {
        auto got = r.Append(body, cap - body.size(), deadline);
        if (!got) return got.error();
        if (*got == 0) return {};
      }
      {
        // Exactly cap bytes so far: one more tells whether the body went on.
        std::string probe;
        auto got = r.Append(probe, 1, deadline);
        if (!got) return got.error();
        out->cut = *got > 0;
      }
      return {};
  }
  return {};
}

// ---- The client -----------------------------------------------------------------

// The time limits of one exchange: each wait ends at the nearest of the client's
// own limit for that step, the limit of the whole exchange and the caller's deadline.
struct Limits {
  Clock::time_point total;
  std::optional<Clock::time_point> ctx;

  Clock::time_point For(Clock::time_point own) const {
    Clock::time_point d = std::min(own, total);
    return ctx && *ctx < d ? *ctx : d;
  }
  bool CallerFirst(Clock::time_point own) const { return ctx && *ctx <= std::min(own, total); }
};

// Turns a wait that ended early into the failure the caller sees: the caller's
// cancellation or deadline (kept recognisable), or the client's own time-out.
Error Explain(const Error& e, const Context& ctx, bool caller_first,
              std::string_view timeout_text) {
  if (e.is(net::Woken())) {
    Error why = ctx.Err();
    return ContextFailure(why ? why : Context::Canceled());
  }
  if (e.is(net::TimedOut())) {
    if (caller_first) return ContextFailure(Context::DeadlineExceeded());
    return NetFailure(net::NetError::kTimeout, std::string(timeout_text));
  }
  return e;
}

bool EndedEarly(const Error& e) { return e.is(net::Woken()) || e.is(net::TimedOut()); }

// A failure on a reused connection that says the server had closed it meanwhile.
bool Stale(const Error& e) { return !EndedEarly(e); }

class PlainClient : public Client {
 public:
  PlainClient(const Settings& s, std::shared_ptr<net::Network> network)
      : s_(s), net_(std::move(network)), reaper_([this] { Reap(); }) {}

  ~PlainClient() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    reap_.notify_all();
    reaper_.join();
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto r = Exchange(ctx, req);
    if (r) return r;
    return Fail(detail::RequestFailure(req, std::move(r.error())));
  }

 private:
  struct Idle {
    std::unique_ptr<net::Conn> conn;
    Clock::time_point since;
  };

  Result<Response> Exchange(const Context& ctx, const Request& req) {
    auto url = ParseUrl(req.url);
    if (!url) return Fail(url.error());
    if (Error e = CheckRequest(req)) return Fail(e);
    if (Error e = ctx.Err()) return Fail(ContextFailure(e));

    const Clock::time_point start = Clock::now();
    const Limits lim{start + s_.total_timeout, ctx.Deadline()};
    auto made = net_->NewWaker();
    if (!made) return Fail(made.error());
    net::Waker& waker = **made;
    std::atomic<bool> cancelled = false;
    auto sub = ctx.OnCancel([&cancelled, &waker] {
      cancelled = true;
      waker.Wake();
    });

    const std::string wire = RequestBytes(req, *url);
    std::unique_ptr<net::Conn> conn = TakeIdle(url->key);
    for (;;) {
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = Dial(ctx, *url, lim, start, waker);
        if (!dialed) return Fail(dialed.error());
        conn = std::move(*dialed);
      }
      if (Error e = conn->Write(wire, lim.For(lim.total), waker)) {
        if (reused && Stale(e)) {
          conn.reset();
          continue;
        }
        return Fail(Explain(e, ctx, lim.CallerFirst(lim.total), "timeout sending the request"));
      }

      Reader reader(*conn, waker, cancelled);
      const Clock::time_point own_head = Clock::now() + s_.header_timeout;
      auto head = ReadHead(reader, lim.For(own_head));
      if (!head) {
        // The server closed the idle connection before it saw this request; it
        // is safe to send once more on a new one.
        if (reused && reader.received() == 0 && Stale(head.error())) {
          conn.reset();
          continue;
        }
        return Fail(Explain(head.error(), ctx, lim.CallerFirst(own_head),
                            "timeout awaiting response headers"));
      }

      auto plan = PlanBody(req, *head);
      if (!plan) return Fail(plan.error());
      const bool keep = KeepAlive(req, *head, *plan);
      Response out;
      out.status = head->status;
      out.headers = std::move(head->headers);
      const std::size_t cap = detail::BodyCap(req, out.status);
      bool complete = false;
      if (Error e = ReadBody(reader, *plan, cap, &out, lim.For(lim.total), &complete)) {
        // The status of an unwanted answer is what its caller needs: a body that
        // breaks off is kept as far as it came, and the connection is dropped.
        if (!detail::BodyMustBeWhole(out.status)) {
          out.cut = true;
          return out;
        }
        return Fail(
            Explain(e, ctx, lim.CallerFirst(lim.total), "timeout reading the response body"));
      }
      if (complete && keep && !reader.pending()) PutIdle(url->key, std::move(conn));
      return out;
    }
  }

  Result<std::unique_ptr<net::Conn>> Dial(const Context& ctx, const Url& url, const Limits& lim,
                                          Clock::time_point start, net::Waker& waker) {
    const Clock::time_point own = start + s_.connect_timeout;
    const Clock::time_point deadline = lim.For(own);
    auto addresses = Lookup(ctx, url, deadline);
    if (!addresses) {
      return Fail(Explain(addresses.error(), ctx, lim.CallerFirst(own),
                          "dial tcp: lookup " + url.host + ": i/o timeout"));
    }
    Error first;
    for (const auto& a : *addresses) {
      auto c = net_->Connect(a, deadline, waker);
      if (c) return c;
      if (EndedEarly(c.error()))
        return Fail(
            Explain(c.error(), ctx, lim.CallerFirst(own), "dial tcp " + a.text + ": i/o timeout"));
      if (!first) first = c.error();
    }
    return Fail(first);
  }

  // The system's resolver cannot be interrupted, so a name is looked up in a thread
  // of its own while this one waits for the answer, the deadline or the
  // cancellation, whichever comes first; a late answer is dropped.
  Result<std::vector<net::Address>> Lookup(const Context& ctx, const Url& url,
                                           Clock::time_point deadline) {
    if (url.literal) return net_->Resolve(url.host, url.port);
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      bool cancelled = false;
      std::optional<Result<std::vector<net::Address>>> result;
    };
    auto p = std::make_shared<Pending>();
    std::thread([p, network = net_, host = url.host, port = url.port] {
      auto r = network->Resolve(host, port);
      {
        std::lock_guard lock(p->mu);
        p->result = std::move(r);
      }
      p->cv.notify_all();
    }).detach();
    auto sub = ctx.OnCancel([p] {
      {
        std::lock_guard lock(p->mu);
        p->cancelled = true;
      }
      p->cv.notify_all();
    });
    std::unique_lock lock(p->mu);
    p->cv.wait_until(lock, deadline, [&] { return p->result.has_value() || p->cancelled; });
    if (p->result) return std::move(*p->result);
    return Fail(p->cancelled ? net::Woken() : net::TimedOut());
  }

  // Idle connections past their time leave the pool; the caller closes them once
  // mu_ is free. Called by the reaper on time, and by every use of the pool so
  // that a connection is never taken after its time even if the reaper is late.
  void Expire(Clock::time_point now, std::vector<Idle>* gone) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto i = list.begin(); i != list.end();) {
        if (now - i->since >= s_.idle_timeout) {
          gone->push_back(std::move(*i));
          i = list.erase(i);
        } else {
          ++i;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::unique_ptr<net::Conn> TakeIdle(const std::string& key) {
    std::vector<Idle> gone;  // closed after the lock is released
    std::unique_ptr<net::Conn> conn;
    std::lock_guard lock(mu_);
    Expire(Clock::now(), &gone);
    if (auto it = idle_.find(key); it != idle_.end()) {
      conn = std::move(it->second.back().conn);
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
    }
    return conn;
  }

  void PutIdle(const std::string& key, std::unique_ptr<net::Conn> conn) {
    std::vector<Idle> gone;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      Expire(Clock::now(), &gone);
      first = idle_.empty();
      auto& list = idle_[key];
      if (list.size() < s_.max_idle_per_host) list.push_back({std::move(conn), Clock::now()});
      if (list.empty()) idle_.erase(key);
      first = first && !idle_.empty();
    }
    // Every connection expires after those already idle, so the reaper's wait
    // only changes when the pool was empty.
    if (first) reap_.notify_all();
  }

  // When the oldest idle connection is due to close; nothing when none is idle
  // (or none ever will be).
  std::optional<Clock::time_point> NextExpiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, list] : idle_) {
      for (const Idle& i : list) {
        if (!next || i.since < *next) next = i.since;
      }
    }
    if (!next) return next;
    // A time-out past the clock's range never ends.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - *next) <=
        s_.idle_timeout) {
      return std::nullopt;
    }
    return *next + s_.idle_timeout;
  }

  // The reaper thread: closes idle connections when their time is up, so they
  // do not stay open while nobody calls, and ends with the client.
  void Reap() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      std::vector<Idle> gone;
      Expire(Clock::now(), &gone);
      if (!gone.empty()) {
        lock.unlock();
        gone.clear();
        lock.lock();
        continue;
      }
      if (auto next = NextExpiry()) {
        reap_.wait_until(lock, *next);
      } else {
        reap_.wait(lock);
      }
    }
  }

  const Settings s_;
  const std::shared_ptr<net::Network> net_;
  std::mutex mu_;
  std::condition_variable reap_;                   // wakes the reaper
  bool closing_ = false;                           // guarded by mu_
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by mu_
  std::thread reaper_;                             // last: it uses the members above
};

}  // namespace

std::unique_ptr<Client> NewPlainClient(const Settings& settings) {
  return std::make_unique<PlainClient>(settings, net::SystemNetwork());
}

}  // namespace velmora::http
