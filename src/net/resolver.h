#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"

namespace velmora::net {

// Name lookups for one client. An IP literal is answered at once, without the
// system's resolver. A name is looked up by the network in a thread of the
// resolver's own, at most one lookup per name at a time: a caller that asks for
// a name already being looked up waits for that same answer. Nothing is kept
// once a lookup has answered; the next caller starts a new one.
//
// The system's resolver cannot be interrupted, so a caller waits no longer than
// its deadline or its context, and a lookup that outlives its callers (and the
// Resolver) finishes by itself and its answer is dropped. A resolver that hangs
// therefore holds one thread per name, however often the name is asked for.
// Safe for concurrent use.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<Network> network);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The endpoints of host (a name, or an IP literal without brackets) with that
  // port, in the resolver's order. Fails with the lookup's own failure, with
  // TimedOut() once deadline has passed, or with Woken() once ctx is cancelled.
  [[nodiscard]] Result<std::vector<Endpoint>> Resolve(const std::string& host, std::uint16_t port,
                                                      Deadline deadline, const Context& ctx);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the lookups still running
};

}  // namespace velmora::net
