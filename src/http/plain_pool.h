#pragma once

// What one plain client keeps between its calls: idle connections and wakers.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "net/socket.h"

namespace velmora::http::plain {

// The idle connections of one client, by host and port: at most per_host of
// each, and none that has been idle for max_age on clock. There is no thread to
// close them on time: every Take and Put first closes those past their age, so
// an idle connection stays open no longer than until the client's next call (or
// its end), and is never used again once it is too old. A connection that has
// anything unread or was closed by its peer is closed instead of being kept or
// handed out, so bytes that a server sends after an answer are never read as the
// answer to the next request. Safe for concurrent use.
class ConnPool {
 public:
  ConnPool(std::size_t per_host, std::chrono::milliseconds max_age, const Clock& clock);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently kept connection for key that can carry a new exchange, or
  // nullptr.
  std::unique_ptr<net::Conn> Take(const std::string& key);
  // Keeps conn for the next exchange with key, or closes it when it is not idle
  // or key has per_host connections already.
  void Put(const std::string& key, std::unique_ptr<net::Conn> conn);

 private:
  struct Idle {
    std::unique_ptr<net::Conn> conn;
    Clock::time_point since;
  };
  using Gone = std::vector<std::unique_ptr<net::Conn>>;  // closed once mu_ is free

  // Moves the connections past their age to gone.
  void Expire(Gone& gone) REQUIRES(mu_);
  // The newest connection for key, or nullptr.
  std::unique_ptr<net::Conn> Pop(const std::string& key);

  const std::size_t per_host_;
  const Clock::duration max_age_;
  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_ GUARDED_BY(mu_);  // oldest first
};

// The wakers of one client's calls. A call takes one and gives it back unless it
// fired (a waker stays fired), so calls that come one after another share one
// waker, and each call that overlaps another adds one while they run together;
// none is made per call. Safe for concurrent use.
class WakerPool {
 public:
  explicit WakerPool(net::Network& network) : network_(network) {}

  [[nodiscard]] Result<std::unique_ptr<net::Waker>> Take();
  // Only a waker that never fired may come back.
  void Give(std::unique_ptr<net::Waker> waker);

 private:
  net::Network& network_;
  Mutex mu_;
  std::vector<std::unique_ptr<net::Waker>> free_ GUARDED_BY(mu_);
};

}  // namespace velmora::http::plain
