#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "http/plain_answer.h"
#include "http/plain_pool.h"
#include "http/plain_url.h"
#include "net/resolver.h"
#include "net/socket.h"

namespace velmora::http::plain {

// What the calls of one client share; each part is safe for concurrent use.
struct ClientParts {
  const Settings& settings;
  net::Network& network;
  net::Resolver& resolver;
  ConnPool& conns;
  WakerPool& wakers;
};

// One call of Do, from the request to its answer: every wait ends at the nearest
// of the client's own limit for that step, the limit of the whole exchange and
// the caller's deadline, and at once when the caller's context is cancelled.
class Exchange {
 public:
  Exchange(const ClientParts& parts, const Context& ctx, const Request& req);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The answer, or the failure without the request's words around it.
  Result<Response> Run();

 private:
  Error Begin();
  // The nearest of own, the whole exchange's limit and the caller's deadline.
  net::Deadline Until(net::Deadline own) const;
  // The failure the caller sees for a wait that ended early: the caller's
  // cancellation or deadline (kept recognisable), or the client's own time-out.
  Error Explain(const Error& e, net::Deadline own, std::string_view timeout_text) const;

  Result<std::unique_ptr<net::Conn>> Dial();
  // The answer over conn; nullopt when conn was a kept one that the server had
  // closed before it saw the request, which can then go once more on a new one.
  Result<std::optional<Response>> Attempt(std::unique_ptr<net::Conn>& conn, bool reused);
  // The rest of the answer whose head is in; keeps conn for the next exchange when
  // the answer was taken whole and the connection may go on.
  Result<Response> ReadAnswer(Reader& reader, Head head, std::unique_ptr<net::Conn>& conn);

  const ClientParts& parts_;
  const Context& ctx_;
  const Request& req_;
  const net::Deadline start_;
  const net::Deadline total_;  // the whole exchange's limit
  const std::optional<net::Deadline> caller_;
  Url url_;
  std::unique_ptr<net::Waker> waker_;
  std::atomic<bool> cancelled_ = false;
  Context::Subscription on_cancel_;  // after waker_: it wakes it
};

}  // namespace velmora::http::plain
