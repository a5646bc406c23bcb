#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/address.h"

// The TCP calls the plain HTTP client needs, over POSIX sockets or Winsock. Every
// wait ends at its deadline or at once when the exchange's Waker fires, so a
// cancelled request never sits in a blocked call.
namespace velmora::net {

// When a wait ends, on the steady clock.
using Deadline = std::chrono::steady_clock::time_point;

// An IPv4 or IPv6 address and a TCP port.
struct Endpoint : Address {
  std::uint16_t port = 0;

  // "127.0.0.1:80", "[::1]:80": the address's Text, then the port.
  std::string Text() const;
};

// Ends the waits of one exchange, from any thread; stays fired once fired.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// How a wait ends before its operation is done; recognised by identity. Every
// other failure carries an net::NetError and says what the socket reported.
const Error& TimedOut();  // "i/o timeout": the deadline passed
const Error& Woken();     // "operation was canceled": the Waker fired

// One connected TCP stream. Not for concurrent use; the Waker passed to each call
// is one from the same Network.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends all of data.
  [[nodiscard]] virtual Error Write(std::string_view data, Deadline deadline, Waker& waker) = 0;
  // Waits for data and reads what has arrived (at most len bytes); 0 when the peer
  // has closed its side.
  [[nodiscard]] virtual Result<std::size_t> Read(char* buf, std::size_t len, Deadline deadline,
                                                 Waker& waker) = 0;
  // True when nothing unread has arrived and the peer has neither closed nor
  // reset the stream, so that it can carry a new exchange. Does not wait and
  // consumes nothing.
  virtual bool Idle() = 0;
};

// The platform's network, or a test's stand-in. Safe for concurrent use.
class Network {
 public:
  virtual ~Network() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Waker>> NewWaker() = 0;
  // The addresses of host (a name or an IP literal without brackets), in the
  // resolver's order, with port 0. Blocks for as long as the system's resolver
  // takes; fails with "lookup <host>: <reason>".
  [[nodiscard]] virtual Result<std::vector<Endpoint>> Resolve(const std::string& host) = 0;
  // Opens a connection; a refusal fails with "dial tcp <address>: connect:
  // connection refused" and net::NetError::kRefused.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Connect(const Endpoint& to, Deadline deadline,
                                                              Waker& waker) = 0;
};

// The platform's sockets; lives for the whole process.
std::shared_ptr<Network> SystemNetwork();

}  // namespace velmora::net
