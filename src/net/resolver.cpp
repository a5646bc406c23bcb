#include "net/resolver.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/thread.h"
#include "net/socket_internal.h"

namespace velmora::net {

namespace {

// One lookup under way, shared by every caller that waits for it.
struct Lookup {
  std::optional<Result<std::vector<Endpoint>>> answer;  // guarded by Shared::mu
};

}  // namespace

struct Resolver::Shared {
  explicit Shared(std::shared_ptr<Network> n) : network(std::move(n)) {}

  const std::shared_ptr<Network> network;
  Mutex mu;
  CondVar changed;  // an answer came, or a caller ended
  std::map<std::string, std::shared_ptr<Lookup>> running GUARDED_BY(mu);  // by name

  // The body of a lookup's thread: asks the network, hands the answer to whoever
  // still waits, and lets the next caller start afresh.
  static void Run(const std::shared_ptr<Shared>& self, const std::shared_ptr<Lookup>& lookup,
                  const std::string& host) {
    auto answer = self->network->Resolve(host);
    {
      MutexLock lock(self->mu);
      lookup->answer = std::move(answer);
      self->running.erase(host);
    }
    self->changed.notify_all();
  }
};

namespace {

std::vector<Endpoint> WithPort(std::vector<Endpoint> endpoints, std::uint16_t port) {
  for (Endpoint& e : endpoints) e.port = port;
  return endpoints;
}

}  // namespace

Resolver::Resolver(std::shared_ptr<Network> network)
    : shared_(std::make_shared<Shared>(std::move(network))) {}

Resolver::~Resolver() = default;

Result<std::vector<Endpoint>> Resolver::Resolve(const std::string& host, std::uint16_t port,
                                                Deadline deadline, const Context& ctx) {
  if (auto ip = ParseAddress(host)) return std::vector<Endpoint>{Endpoint{*ip, port}};
  if (std::chrono::steady_clock::now() >= deadline) return Fail(TimedOut());

  Shared& s = *shared_;
  bool cancelled = false;  // guarded by s.mu
  auto sub = ctx.OnCancel([&] {
    {
      MutexLock lock(s.mu);
      cancelled = true;
    }
    s.changed.notify_all();
  });

  MutexLock lock(s.mu);
  if (cancelled) return Fail(Woken());
  std::shared_ptr<Lookup>& slot = s.running[host];
  if (!slot) {
    slot = std::make_shared<Lookup>();
    // Detached on purpose: the system's resolver may never answer, and neither a
    // caller nor the client's end may wait for it. The thread owns what it uses.
    Thread thread;
    if (Error err = thread.Start(
            [self = shared_, lookup = slot, host] { Shared::Run(self, lookup, host); })) {
      // No lookup runs for the name, so the next caller starts afresh.
      s.running.erase(host);
      return Fail(detail::LookupFailure(host, err.Text()));
    }
    thread.detach();
  }
  const std::shared_ptr<Lookup> lookup = slot;
  s.changed.wait_until(lock, deadline, [&] { return lookup->answer.has_value() || cancelled; });
  if (lookup->answer) {
    const auto& answer = *lookup->answer;
    if (!answer) return Fail(answer.error());
    return WithPort(*answer, port);
  }
  return Fail(cancelled ? Woken() : TimedOut());
}

}  // namespace velmora::net
