/*
 * Answers a client's network calls from memory or through the system's sockets. Connect hands the
 * front queued peer to a PeerConn; with none queued it connects through the system and wraps the
 * result in a SystemConn. A test's Peer and the client's PeerConn share one Peer::State, guarded
 * by the network's single lock, and a change that can end a wait is followed by notify_all on the
 * shared condition variable. Wakers must come from NewWaker here, because the connections cast
 * them to FakeWaker unchecked.
 */
#include "fakes/socket_network.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "net/net_error.h"

namespace velmora::fakes {

// Everything of one network and its peers, under one lock.
struct FakeNetwork::State {
  mutable std::mutex mu;
  // Lookups, reads and test waits with different predicates all sleep on this, so waking just one
  // could pick a waiter whose predicate is still false.
  mutable std::condition_variable changed;
  std::shared_ptr<net::Network> system = net::SystemNetwork();
  std::map<std::string, std::vector<net::Endpoint>> hosts;
  bool hold = false;
  int lookups = 0;
  // Lookups now inside Resolve, held ones included.
  int running = 0;
  int most_at_once = 0;
  int wakers = 0;
  int connects = 0;
  std::deque<std::shared_ptr<Peer::State>> peers;

  // pred runs with mu held: it may read the fields directly, but calling a locking method such as
  // Lookups() from it would deadlock. The result is pred's value when the wait ends.
  template <class Pred>
  bool Await(std::chrono::milliseconds bound, Pred pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, pred);
  }
};

// Shared by both ends, so a test can still read what was received after the client has destroyed
// its connection.
struct Peer::State {
  std::shared_ptr<FakeNetwork::State> net;
  // Holds no empty string: Send drops empty input and Read pops a piece once it is used up.
  std::deque<std::string> pieces;  // sent, not yet read
  bool closed = false;             // by the peer
  std::string received;
  bool released = false;  // by the client
  net::Endpoint to;
};

namespace {

// A system waker for the system's connections, and a flag that in-memory
// connections watch.
class FakeWaker : public net::Waker {
 public:
  FakeWaker(std::shared_ptr<FakeNetwork::State> net, std::unique_ptr<net::Waker> system)
      : net_(std::move(net)), system_(std::move(system)) {}
  void Wake() override {
    {
      // Setting the flag under the lock keeps a reader from missing it between testing its
      // predicate and going to sleep.
      std::lock_guard lock(net_->mu);
      fired_ = true;
    }
    net_->changed.notify_all();
    // Both halves fire, since the waker doesn't know which kind of connection is waiting on it.
    system_->Wake();
  }
  bool Fired() const { return fired_; }  // under the network's lock
  net::Waker& System() { return *system_; }

 private:
  std::shared_ptr<FakeNetwork::State> net_;
  std::unique_ptr<net::Waker> system_;
  // Stays set once fired, so later in-memory reads and writes with this waker fail as woken too.
  bool fired_ = false;
};

// A system connection, used with the system half of the fake's wakers.
class SystemConn : public net::Conn {
 public:
  explicit SystemConn(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  Error Write(std::string_view data, net::Deadline deadline, net::Waker& w) override {
    return c_->Write(data, deadline, static_cast<FakeWaker&>(w).System());
  }
  Result<std::size_t> Read(char* buf, std::size_t len, net::Deadline deadline,
                           net::Waker& w) override {
    return c_->Read(buf, len, deadline, static_cast<FakeWaker&>(w).System());
  }
  bool Idle() override { return c_->Idle(); }

 private:
  std::unique_ptr<net::Conn> c_;
};

// The client's end of a Peer.
class PeerConn : public net::Conn {
 public:
  explicit PeerConn(std::shared_ptr<Peer::State> p) : p_(std::move(p)) {}
  ~PeerConn() override {
    {
      std::lock_guard lock(p_->net->mu);
      p_->released = true;
    }
    p_->net->changed.notify_all();
  }

  // Ignores the deadline, as appending to memory has nothing to wait for.
  Error Write(std::string_view data, net::Deadline, net::Waker& w) override {
    {
      std::lock_guard lock(p_->net->mu);
      if (static_cast<FakeWaker&>(w).Fired()) return net::Woken();
      p_->received += data;
    }
    p_->net->changed.notify_all();
    return {};
  }

  Result<std::size_t> Read(char* buf, std::size_t len, net::Deadline deadline,
                           net::Waker& w) override {
    auto& waker = static_cast<FakeWaker&>(w);
    std::unique_lock lock(p_->net->mu);
    // The order of the checks after this wait matters: a wake wins over unread bytes, and unread
    // bytes win over the close, so the client gets everything sent before the end of the stream.
    p_->net->changed.wait_until(lock, deadline,
                                [&] { return waker.Fired() || !p_->pieces.empty() || p_->closed; });
    if (waker.Fired()) return Fail(net::Woken());
    if (!p_->pieces.empty()) {
      std::string& piece = p_->pieces.front();
      const std::size_t n = std::min(len, piece.size());
      std::copy_n(piece.data(), n, buf);
      // With "hello" queued and len 2, three reads give "he", "ll" and "o"; the next piece waits
      // for a fourth read even if the buffer has room.
      piece.erase(0, n);
      if (piece.empty()) p_->pieces.pop_front();
      return n;
    }
    if (p_->closed) return 0;
    return Fail(net::TimedOut());
  }

  bool Idle() override {
    std::lock_guard lock(p_->net->mu);
    return p_->pieces.empty() && !p_->closed;
  }

 private:
  std::shared_ptr<Peer::State> p_;
};

}  // namespace

void Peer::Send(std::string bytes) {
  if (bytes.empty()) return;  // a read of none would look like the close
  {
    std::lock_guard lock(state_->net->mu);
    state_->pieces.push_back(std::move(bytes));
  }
  state_->net->changed.notify_all();
}

void Peer::Close() {
  {
    std::lock_guard lock(state_->net->mu);
    state_->closed = true;
  }
  state_->net->changed.notify_all();
}

std::string Peer::Received() const {
  std::lock_guard lock(state_->net->mu);
  return state_->received;
}

bool Peer::AwaitReceived(std::size_t n, std::chrono::milliseconds bound) const {
  return state_->net->Await(bound, [&] { return state_->received.size() >= n; });
}

bool Peer::Released() const {
  std::lock_guard lock(state_->net->mu);
  return state_->released;
}

net::Endpoint Peer::To() const {
  std::lock_guard lock(state_->net->mu);
  return state_->to;
}

FakeNetwork::FakeNetwork() : state_(std::make_shared<State>()) {}

FakeNetwork::~FakeNetwork() {
  // A lookup still held would otherwise go on waiting for a release.
  ReleaseLookups();
  std::lock_guard lock(state_->mu);
  state_->peers.clear();  // each holds the state: a cycle
}

void FakeNetwork::AddHost(const std::string& name, std::vector<net::Endpoint> endpoints) {
  std::lock_guard lock(state_->mu);
  state_->hosts[name] = std::move(endpoints);
}

void FakeNetwork::HoldLookups() {
  std::lock_guard lock(state_->mu);
  state_->hold = true;
}

void FakeNetwork::ReleaseLookups() {
  {
    std::lock_guard lock(state_->mu);
    state_->hold = false;
  }
  state_->changed.notify_all();
}

bool FakeNetwork::AwaitLookups(int n, std::chrono::milliseconds bound) const {
  return state_->Await(bound, [&] { return state_->lookups >= n; });
}

bool FakeNetwork::AwaitNoLookupRunning(std::chrono::milliseconds bound) const {
  return state_->Await(bound, [&] { return state_->running == 0; });
}

int FakeNetwork::Lookups() const {
  std::lock_guard lock(state_->mu);
  return state_->lookups;
}

int FakeNetwork::MostLookupsAtOnce() const {
  std::lock_guard lock(state_->mu);
  return state_->most_at_once;
}

int FakeNetwork::Wakers() const {
  std::lock_guard lock(state_->mu);
  return state_->wakers;
}

int FakeNetwork::Connects() const {
  std::lock_guard lock(state_->mu);
  return state_->connects;
}

std::shared_ptr<Peer> FakeNetwork::QueuePeer() {
  auto p = std::make_shared<Peer::State>();
  p->net = state_;
  std::lock_guard lock(state_->mu);
  // The queue and the returned Peer share this state, so the test may send or close before the
  // client connects; the bytes wait in pieces.
  state_->peers.push_back(p);
  return std::make_shared<Peer>(p);
}

Result<std::unique_ptr<net::Waker>> FakeNetwork::NewWaker() {
  auto system = state_->system->NewWaker();
  if (!system) return Fail(system.error());
  {
    std::lock_guard lock(state_->mu);
    // Counted only once the system waker has been made.
    ++state_->wakers;
  }
  return std::make_unique<FakeWaker>(state_, std::move(*system));
}

Result<std::vector<net::Endpoint>> FakeNetwork::Resolve(const std::string& host) {
  std::unique_lock lock(state_->mu);
  ++state_->lookups;
  // Two overlapping lookups take running to 1, then 2; when both end it is 0 again, but
  // most_at_once stays 2.
  state_->most_at_once = std::max(state_->most_at_once, ++state_->running);
  // Announced before the hold, so AwaitLookups sees lookups that are still blocked.
  state_->changed.notify_all();
  // The wait gives up the lock, which lets other lookups begin and ReleaseLookups get in. The
  // table is searched afterwards, so a host added during the hold is found.
  state_->changed.wait(lock, [&] { return !state_->hold; });
  --state_->running;
  state_->changed.notify_all();
  auto it = state_->hosts.find(host);
  if (it == state_->hosts.end()) {
    return Fail(Error::WithDetail("lookup " + host + ": no such host",
                                  net::NetError(net::NetError::kOther)));
  }
  return it->second;
}

Result<std::unique_ptr<net::Conn>> FakeNetwork::Connect(const net::Endpoint& to,
                                                        net::Deadline deadline, net::Waker& waker) {
  std::shared_ptr<Peer::State> peer;
  {
    std::lock_guard lock(state_->mu);
    // Counts attempts, including system connects that then fail.
    ++state_->connects;
    if (!state_->peers.empty()) {
      peer = std::move(state_->peers.front());
      state_->peers.pop_front();
      peer->to = to;
    }
  }
  if (peer) return std::make_unique<PeerConn>(std::move(peer));
  // Runs without the lock: a slow connect would otherwise block the other calls, and Wake, which
  // needs the lock, could not interrupt it.
  auto c = state_->system->Connect(to, deadline, static_cast<FakeWaker&>(waker).System());
  if (!c) return Fail(c.error());
  return std::make_unique<SystemConn>(std::move(*c));
}

net::Endpoint Loopback4(std::uint16_t port) {
  net::Endpoint e;
  e.bytes[0] = 127;
  e.bytes[3] = 1;
  e.port = port;
  return e;
}

}  // namespace velmora::fakes
