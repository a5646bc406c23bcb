/*
 * Holds what both platforms' sockets share: the text of an endpoint, the two errors that end a
 * wait early, the lookup failure, and the step from a deadline to a wait's length.
 */
#include "net/socket.h"

#include <chrono>
#include <string>

#include "base/thread.h"
#include "net/net_error.h"
#include "net/socket_internal.h"

namespace velmora::net {

std::string Endpoint::Text() const {
  // Appended in turn: GCC 12 at -O3 takes "[" + text for an overlapping copy.
  const std::string address = Address::Text();
  std::string out;
  if (v6) out += '[';
  out += address;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

const Error& TimedOut() {
  // One object for the whole run, since callers tell it by identity: a new Error with the same
  // text would not match.
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("i/o timeout"); });
}

const Error& Woken() {
  static constinit Lazy<const Error> e;
  return e.Get([] { return Error("operation was canceled"); });
}

namespace detail {

Error LookupFailure(const std::string& host, std::string_view why) {
  return Error::WithDetail("lookup " + host + ": " + std::string(why),
                           net::NetError(net::NetError::kOther));
}

std::optional<int> WaitMillis(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A wait cut to 2^30 ms (about 12 days) ends before the deadline, so callers ask again in a
  // loop.
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

}  // namespace detail

}  // namespace velmora::net
