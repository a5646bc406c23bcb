/*
 * Keeps idle connections and wakers from one call to the next. Pop and Put collect expired
 * connections in a Gone list declared before the lock, so they are destroyed only after the mutex
 * is free. The Idle test of a connection also runs outside the lock. The map never keeps an empty
 * list, which lets Pop use back() without a check.
 */
#include "http/plain_pool.h"

#include <algorithm>
#include <utility>

namespace velmora::http::plain {

namespace {

// A time-out beyond the clock's range never ends.
Clock::duration Saturated(std::chrono::milliseconds d) {
  // Comparing in milliseconds first keeps a huge d from overflowing in the conversion to the
  // clock's own unit.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() / 2);
  return d >= kMax ? Clock::duration::max() / 2 : Clock::duration(d);
}

}  // namespace

ConnPool::ConnPool(std::size_t per_host, std::chrono::milliseconds max_age, const Clock& clock)
    : per_host_(per_host), max_age_(Saturated(max_age)), clock_(clock) {}

ConnPool::~ConnPool() = default;

void ConnPool::Expire(Gone& gone) {
  const Clock::time_point now = clock_.Now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // Searching from the back finds the newest entry that is too old. With ages of 90, 70 and 20 s
    // and a limit of 60 s it stops at 70; base() is the entry after it, so the first two go.
    auto old = std::find_if(list.rbegin(), list.rend(),
                            [&](const Idle& i) { return now - i.since >= max_age_; });
    // Oldest first: everything up to the last one too old goes.
    auto end = old.base();
    for (auto i = list.begin(); i != end; ++i) gone.push_back(std::move(i->conn));
    list.erase(list.begin(), end);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::unique_ptr<net::Conn> ConnPool::Pop(const std::string& key) {
  Gone gone;
  MutexLock lock(mu_);
  Expire(gone);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  std::unique_ptr<net::Conn> conn = std::move(it->second.back().conn);
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  return conn;
}

std::unique_ptr<net::Conn> ConnPool::Take(const std::string& key) {
  // A connection that fails the Idle test is destroyed as the round ends, and the next newest is
  // tried.
  for (;;) {
    std::unique_ptr<net::Conn> conn = Pop(key);
    if (!conn || conn->Idle()) return conn;
  }
}

void ConnPool::Put(const std::string& key, std::unique_ptr<net::Conn> conn) {
  if (!conn->Idle()) return;
  Gone gone;
  MutexLock lock(mu_);
  Expire(gone);
  auto& list = idle_[key];
  if (list.size() < per_host_) list.push_back({std::move(conn), clock_.Now()});
  // Only a per_host_ of 0 leaves the new list empty here.
  if (list.empty()) idle_.erase(key);
}

Result<std::unique_ptr<net::Waker>> WakerPool::Take() {
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<net::Waker> w = std::move(free_.back());
      free_.pop_back();
      return w;
    }
  }
  return network_.NewWaker();
}

void WakerPool::Give(std::unique_ptr<net::Waker> waker) {
  MutexLock lock(mu_);
  free_.push_back(std::move(waker));
}

}  // namespace velmora::http::plain
