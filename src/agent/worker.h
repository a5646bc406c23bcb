#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::agent {

// One thread that lives as long as its owner and runs jobs for it, so that two
// things can run at the same time without a thread made for each. The thread
// starts with the first job. Safe to use from several threads: their jobs run in
// turn.
class Worker {
 public:
  Worker() = default;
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
  void serve(const std::stop_token& stop);

  // Guarded by mu_: the jobs waiting, taken by the worker's thread.
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Job*> jobs_;
  // Made by the first Both (under mu_); stopped and joined first when the worker
  // goes, which no job can be waiting for then.
  std::jthread thread_;
};

}  // namespace velmora::agent
