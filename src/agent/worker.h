#pragma once

#include <deque>
#include <functional>

#include "base/thread.h"

namespace velmora::agent {

// One thread that lives as long as its owner and runs jobs for it, so that two
// things can run at the same time without a thread made for each. The thread
// starts with the first job. Safe to use from several threads: their jobs run in
// turn.
class Worker {
 public:
  Worker() = default;
  // Lets the thread end (no job can be waiting) and joins it.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `there` in the worker's thread and `here` in the calling thread at the
  // same time; returns when both have run.
  void Both(const std::function<void()>& there, const std::function<void()>& here);

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // guarded by mu_
  };
  void Serve();

  Mutex mu_;
  CondVar changed_;
  // The jobs waiting, taken by the worker's thread, and the word to end.
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  // Started by the first Both that can start it; joined when the worker goes.
  Thread thread_ GUARDED_BY(mu_);
};

}  // namespace velmora::agent
