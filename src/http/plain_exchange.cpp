/*
 * Carries one HTTP exchange over a plain connection: it checks the request, takes a kept
 * connection or dials one, writes the request, reads the answer and puts the connection back when
 * it can serve again. Run drives the steps and repeats an attempt only when a kept connection
 * turns out to be dead. Until bounds the waits and Explain translates their failures; both must be
 * given the same own limit, or the wrong deadline is blamed. Begin takes the waker that the
 * connects, writes and reads use, so it has to come first.
 */
#include "http/plain_exchange.h"

#include <algorithm>
#include <utility>

#include "http/failures.h"
#include "http/plain_request.h"
#include "http/wire.h"

namespace velmora::http::plain {

namespace {

using net::Deadline;

// These two say nothing about the server, so they neither mark a kept connection as stale nor let
// Dial go on to the next endpoint.
bool EndedEarly(const Error& e) { return e.Is(net::Woken()) || e.Is(net::TimedOut()); }

// A failure on a reused connection that says the server had closed it meanwhile.
bool Stale(const Error& e) { return !EndedEarly(e); }

}  // namespace

Exchange::Exchange(const ClientParts& parts, const Context& ctx, const Request& req)
    : parts_(parts),
      ctx_(ctx),
      req_(req),
      start_(std::chrono::steady_clock::now()),
      total_(start_ + parts.settings.total_timeout),
      caller_(ctx.Deadline()) {}

Exchange::~Exchange() {
  // Once unsubscribed the waker can fire no more; one that never fired serves
  // the next call.
  on_cancel_ = {};
  // waker_ is null when Begin failed before it took one.
  if (waker_ && !cancelled_) parts_.wakers.Give(std::move(waker_));
}

Deadline Exchange::Until(Deadline own) const {
  // With own at 10 s, total_ at 30 s and the caller's deadline at 5 s the result is 5 s; without a
  // caller's deadline it is 10 s.
  Deadline d = std::min(own, total_);
  return caller_ && *caller_ < d ? *caller_ : d;
}

Error Exchange::Explain(const Error& e, Deadline own, std::string_view timeout_text) const {
  if (e.Is(net::Woken())) {
    // A wake for which the context has no error to show still counts as a cancellation.
    Error why = ctx_.Err();
    return detail::ContextFailure(why ? why : Context::Canceled());
  }
  if (e.Is(net::TimedOut())) {
    // The same choice as in Until, with a tie going to the caller: when own and the caller's
    // deadline are equal, the failure is DeadlineExceeded and timeout_text isn't used.
    if (caller_ && *caller_ <= std::min(own, total_))
      return detail::ContextFailure(Context::DeadlineExceeded());
    return detail::NetFailure(net::NetError::kTimeout, std::string(timeout_text));
  }
  return e;
}

Error Exchange::Begin() {
  auto url = ParseUrl(req_.url);
  if (!url) return url.error();
  url_ = std::move(*url);
  if (Error e = CheckRequest(req_)) return e;
  if (Error e = ctx_.Err()) return detail::ContextFailure(e);
  auto waker = parts_.wakers.Take();
  if (!waker) return waker.error();
  waker_ = std::move(*waker);
  // Subscribed only once waker_ is set, because the callback dereferences it. The flag goes up
  // before the wake, so whoever the wake rouses finds cancelled_ already true.
  on_cancel_ = ctx_.OnCancel([this] {
    cancelled_ = true;
    waker_->Wake();
  });
  return {};
}

Result<Response> Exchange::Run() {
  if (Error e = Begin()) return Fail(e);
  std::unique_ptr<net::Conn> conn = parts_.conns.Take(url_.key);
  bool reused = conn != nullptr;
  // At most two rounds: Attempt gives nullopt only for a reused connection, and reused is false
  // from the second round on. The reset below is what makes that round dial.
  for (;;) {
    if (!conn) {
      auto dialed = Dial();
      if (!dialed) return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    auto answer = Attempt(conn, reused);
    if (!answer) return Fail(answer.error());
    if (*answer) return std::move(**answer);
    conn.reset();
    reused = false;
  }
}

Result<std::unique_ptr<net::Conn>> Exchange::Dial() {
  // The lookup and the connects to all endpoints share one limit counted from start_: of a
  // connect_timeout of 10 s, a lookup of 4 s leaves at most 6 s for every endpoint together.
  const Deadline own = start_ + parts_.settings.connect_timeout;
  const Deadline deadline = Until(own);
  auto endpoints = parts_.resolver.Resolve(url_.host, url_.port, deadline, ctx_);
  if (!endpoints) {
    return Fail(Explain(endpoints.error(), own, "dial tcp: lookup " + url_.host + ": i/o timeout"));
  }
  Error first;
  for (const net::Endpoint& to : *endpoints) {
    auto c = parts_.network.Connect(to, deadline, *waker_);
    if (c) return c;
    // The other endpoints would meet the same deadline or the same fired waker, so trying them is
    // pointless.
    if (EndedEarly(c.error()))
      return Fail(Explain(c.error(), own, "dial tcp " + to.Text() + ": i/o timeout"));
    if (!first) first = c.error();
  }
  return Fail(first);
}

Result<std::optional<Response>> Exchange::Attempt(std::unique_ptr<net::Conn>& conn, bool reused) {
  if (Error e = conn->Write(RequestBytes(req_, url_), Until(total_), *waker_)) {
    if (reused && Stale(e)) return std::nullopt;
    return Fail(Explain(e, total_, "timeout sending the request"));
  }
  Reader reader(*conn, *waker_, cancelled_);
  // Counted from the end of the write, so a long upload doesn't use up the wait for the headers;
  // total_ still bounds both.
  const Deadline own_head = std::chrono::steady_clock::now() + parts_.settings.header_timeout;
  auto head = ReadHead(reader, Until(own_head));
  // A single received byte rules out the repeat, since the server has then begun to answer.
  if (!head) {
    // The server closed the kept connection before it saw this request.
    if (reused && reader.Received() == 0 && Stale(head.error())) return std::nullopt;
    return Fail(Explain(head.error(), own_head, "timeout awaiting response headers"));
  }
  auto answer = ReadAnswer(reader, std::move(*head), conn);
  if (!answer) return Fail(answer.error());
  return std::move(*answer);
}

Result<Response> Exchange::ReadAnswer(Reader& reader, Head head, std::unique_ptr<net::Conn>& conn) {
  auto framing = wire::FramingOf(req_.method, head.status, head.headers);
  if (!framing) return Fail(framing.error());
  // KeepAlive reads the headers, so it must run before they are moved into out.
  const bool keep = KeepAlive(req_, head, *framing);
  Response out;
  out.status = head.status;
  out.headers = std::move(head.headers);
  bool complete = false;
  if (Error e = ReadBody(reader, *framing, detail::BodyCap(req_, out.status), &out, Until(total_),
                         &complete)) {
    // The status of an unwanted answer is what its caller needs: a body that
    // breaks off is kept as far as it came, and the connection is dropped.
    if (!detail::BodyMustBeWhole(out.status)) {
      out.cut = true;
      return out;
    }
    return Fail(Explain(e, total_, "timeout reading the response body"));
  }
  // Bytes beyond the answer's framing: the connection is out of step.
  if (complete && keep && !reader.Pending()) parts_.conns.Put(url_.key, std::move(conn));
  return out;
}

}  // namespace velmora::http::plain
