#include "agent/worker.h"

namespace velmora::agent {

Worker::~Worker() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
}

void Worker::Both(const std::function<void()>& there, const std::function<void()>& here) {
  Job job{&there};
  bool alone = false;
  {
    MutexLock lock(mu_);
    // Without a thread to be had (the system has none to give), both run here in
    // turn, and the next call tries again.
    alone = !thread_.joinable() && thread_.Start([this] { Serve(); });
    if (!alone) jobs_.push_back(&job);
  }
  if (alone) {
    there();
    here();
    return;
  }
  changed_.notify_all();
  here();
  MutexLock lock(mu_);
  while (!job.done) changed_.wait(lock);
}

void Worker::Serve() {
  MutexLock lock(mu_);
  for (;;) {
    while (!ending_ && jobs_.empty()) changed_.wait(lock);
    if (jobs_.empty()) return;
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.Unlock();
    (*job->fn)();
    lock.Lock();
    job->done = true;
    changed_.notify_all();
  }
}

}  // namespace velmora::agent
