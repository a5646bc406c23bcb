#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"

namespace velmora::fakes {

// The far end of an in-memory connection, played by the test.
class Peer {
 public:
  struct State;
  explicit Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Bytes that arrive for the client as one piece: a read returns at most one
  // piece, so bytes sent later are still unread when the client stops reading.
  void Send(std::string bytes);
  // Closes this side: after what was sent, the client reads the end of the stream.
  void Close();

  std::string Received() const;  // everything the client wrote, in order
  // Waits until the client has written at least n bytes, or bound has passed.
  bool AwaitReceived(std::size_t n, std::chrono::milliseconds bound) const;
  bool Released() const;     // the client has let go of the connection
  net::Endpoint To() const;  // where the client connected

 private:
  std::shared_ptr<State> state_;
};

// A net::Network for tests (the leveldb EnvWrapper way): names come from a table
// the test fills, lookups can be held until the test lets them go, connections go
// to the system's sockets unless the test has queued an in-memory Peer, and every
// call is counted. Safe for concurrent use.
class FakeNetwork : public net::Network {
 public:
  FakeNetwork();
  ~FakeNetwork() override;

  // The answer for a name; any other name fails "lookup <name>: no such host".
  void AddHost(const std::string& name, std::vector<net::Endpoint> endpoints);
  // While held, every lookup blocks (as a hung system resolver does) until released.
  void HoldLookups();
  void ReleaseLookups();
  // Waits until at least n lookups have begun, or bound has passed.
  bool AwaitLookups(int n, std::chrono::milliseconds bound) const;
  // Waits until no lookup is running, or bound has passed.
  bool AwaitNoLookupRunning(std::chrono::milliseconds bound) const;
  int Lookups() const;            // lookups begun
  int MostLookupsAtOnce() const;  // the most that ran at the same time
  int Wakers() const;             // wakers made
  int Connects() const;           // connections opened (Peers included)

  // The next connection, to whatever address, goes to this peer instead of the
  // system; peers are taken in the order queued.
  std::shared_ptr<Peer> QueuePeer();

  Result<std::unique_ptr<net::Waker>> NewWaker() override;
  Result<std::vector<net::Endpoint>> Resolve(const std::string& host) override;
  Result<std::unique_ptr<net::Conn>> Connect(const net::Endpoint& to, net::Deadline deadline,
                                             net::Waker& waker) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The endpoint 127.0.0.1:port.
net::Endpoint Loopback4(std::uint16_t port = 0);

}  // namespace velmora::fakes
