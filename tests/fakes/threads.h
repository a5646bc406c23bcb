#pragma once

// Threads for tests that start several and a door for them to wait at.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace velmora::fakes {

// The threads of a test (the product's own kind), joined at its end however it ends.
struct Threads {
  std::vector<Thread> all;
  void Start(std::move_only_function<void()> fn) {
    Thread t;
    ASSERT_TRUE(t.Start(std::move(fn)).Ok());
    all.push_back(std::move(t));
  }
  void JoinAll() {
    for (Thread& t : all) t.join();
  }
};

// A door the test opens once; any number of threads wait at it. Built on the
// standard types, so it does not rest on base/thread.h or on the runtime's hooks.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velmora::fakes
