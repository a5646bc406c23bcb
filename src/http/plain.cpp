// The project's own HTTP/1.1 client for http:// addresses: one request per
// connection at a time, idle connections kept per host, every wait bounded by the
// nearest time limit and woken at once by cancellation. The pieces: plain_url
// (the address), plain_request (the bytes sent), plain_answer (reading the answer),
// plain_pool (what calls share) and plain_exchange (one call).

#include "http/plain.h"

#include "http/failures.h"
#include "http/plain_exchange.h"
#include "http/plain_pool.h"
#include "net/resolver.h"

namespace velmora::http {

namespace {

class PlainClient final : public Client {
 public:
  PlainClient(const Settings& s, std::shared_ptr<net::Network> network, const Clock& clock)
      : settings_(s),
        network_(std::move(network)),
        resolver_(network_),
        conns_(s.max_idle_per_host, s.idle_timeout, clock),
        wakers_(*network_),
        parts_{settings_, *network_, resolver_, conns_, wakers_} {}

  Result<Response> Do(const Context& ctx, const Request& req) override {
    plain::Exchange exchange(parts_, ctx, req);
    auto r = exchange.Run();
    if (r) return r;
    return Fail(detail::RequestFailure(req, std::move(r.error())));
  }

 private:
  const Settings settings_;
  const std::shared_ptr<net::Network> network_;
  net::Resolver resolver_;
  plain::ConnPool conns_;
  plain::WakerPool wakers_;
  const plain::ClientParts parts_;
};

}  // namespace

std::unique_ptr<Client> NewPlainClient(const Settings& settings,
                                       std::shared_ptr<net::Network> network, const Clock& clock) {
  return std::make_unique<PlainClient>(settings, std::move(network), clock);
}

std::unique_ptr<Client> NewPlainClient(const Settings& settings) {
  return NewPlainClient(settings, net::SystemNetwork());
}

}  // namespace velmora::http
