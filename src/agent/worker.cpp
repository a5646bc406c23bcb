#include "agent/worker.h"

namespace velmora::agent {

void Worker::Both(const std::function<void()>& there, const std::function<void()>& here) {
  Job job{&there};
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }
    jobs_.push_back(&job);
  }
  changed_.notify_all();
  here();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return job.done; });
}

void Worker::serve(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    (*job->fn)();
    lock.lock();
    job->done = true;
    changed_.notify_all();
  }
}

}  // namespace velmora::agent
