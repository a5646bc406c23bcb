#pragma once

#include <memory>

#include "base/clock.h"
#include "http/http.h"
#include "net/socket.h"

namespace velmora::http {

// The plain client of NewPlainClient over the given network (tests pass a fake
// one), with the age of idle connections told by clock. The client starts no
// thread of its own except for name lookups (see net::Resolver); an IP literal
// needs none. clock outlives the client.
std::unique_ptr<Client> NewPlainClient(const Settings& settings,
                                       std::shared_ptr<net::Network> network,
                                       const Clock& clock = SystemClock());

}  // namespace velmora::http
