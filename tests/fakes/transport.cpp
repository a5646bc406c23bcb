/*
 * Answers HTTP requests from memory. Do records the call, copies the URL's handler, runs it
 * outside the lock, and then holds the resulting step until its delay is over or the context ends.
 * One mutex guards the routes, the calls and the in-flight count, and one condition variable
 * serves both the Await functions and the requests that are waiting.
 */
#include "fakes/transport.h"

#include <utility>

#include "base/text.h"

namespace velmora::fakes {

namespace {

// The error a client gives for a failed request: `METHOD "url": cause`, with the
// request error and the cause's network error kind in the chain.
Error RequestFailed(const http::Request& req, Error cause) {
  // Built before cause is moved into the chain, since its text is needed here.
  std::string words = req.method + " " + text::Quote(req.url) + ": " + cause.Text();
  return Error::WithDetail(std::move(words), http::RequestError(req.method, req.url),
                           std::move(cause));
}

Error Ended(const Error& ctx_err) {
  auto kind =
      ctx_err.Is(Context::DeadlineExceeded()) ? net::NetError::kTimeout : net::NetError::kCancelled;
  return Error::WithDetail(ctx_err.Text(), net::NetError(kind), ctx_err);
}

class Forward final : public http::Client {
 public:
  explicit Forward(Transport& t) : t_(t) {}
  Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    return t_.Do(ctx, req);
  }

 private:
  Transport& t_;
};

}  // namespace

void Transport::Route(std::string url, Handler h) {
  MutexLock lock(mu_);
  routes_[std::move(url)] = std::move(h);
}

void Transport::Script(std::string url, std::vector<Step> steps) {
  // Do copies the handler for each request, so the steps and the position sit behind shared
  // pointers; otherwise each copy would start again at the first step.
  auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
  auto next = std::make_shared<std::size_t>(0);
  auto mu = std::make_shared<std::mutex>();
  Route(std::move(url), [shared, next, mu](const http::Request&) {
    std::lock_guard lock(*mu);
    if (shared->empty()) return Json(404, "");
    Step s = (*shared)[*next];
    if (*next + 1 < shared->size()) ++*next;
    return s;
  });
}

Result<http::Response> Transport::Do(const Context& ctx, const http::Request& req) {
  // A copy, so that the handler runs without mu_: it may call Route or Calls itself, and a Route
  // from another thread cannot destroy it while it runs.
  Handler h;
  {
    MutexLock lock(mu_);
    calls_.push_back(Call{req, std::this_thread::get_id(), clock_.Now()});
    ++in_flight_;
    if (auto it = routes_.find(req.url); it != routes_.end()) h = it->second;
  }
  changed_.notify_all();
  // Lowers the count on every way out, a throwing handler included. It is declared before the lock
  // taken further down, so that lock is released first and the destructor can take mu_.
  struct Leave {
    Transport& t;
    ~Leave() {
      {
        MutexLock lock(t.mu_);
        --t.in_flight_;
      }
      t.changed_.notify_all();
    }
  } leave{*this};

  const Step step = h ? h(req) : Json(404, "");

  // Taking mu_ for a moment before the notify keeps it from being lost: a waiter that has just
  // found the context alive holds mu_ until it is really asleep.
  auto ended = ctx.OnCancel([this] {
    { MutexLock lock(mu_); }
    changed_.notify_all();
  });
  MutexLock lock(mu_);
  const auto until = clock_.Now() + step.delay;
  for (;;) {
    // Checked before the time, so a context that has already ended fails even a step without a
    // delay.
    if (Error e = ctx.Err()) return Fail(RequestFailed(req, Ended(e)));
    const auto now = clock_.Now();
    if (!step.hang && now >= until) break;
    // The context's deadline runs on the real clock; on a manual clock the wait
    // looks again every millisecond, so it is noticed all the same.
    auto left = ctx.Remaining();
    auto bound = step.hang ? Clock::time_point::max() : until;
    if (left && now + *left < bound) bound = now + *left;
    if (bound == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      (void)clock_.WaitUntil(lock, changed_, bound);
    }
  }
  lock.Unlock();

  if (step.failure) return Fail(RequestFailed(req, step.failure));
  http::Response resp;
  resp.status = step.status;
  resp.headers = step.headers;
  resp.body = step.body;
  // With a max_other_body of 100, a 404 body of 120 bytes comes back as 100 with cut set; one of
  // exactly 100 is whole.
  const std::size_t cap = step.status == 200 ? req.max_body : req.max_other_body;
  if (resp.body.size() > cap) {
    resp.body.resize(cap);
    resp.cut = true;
  }
  return resp;
}

std::vector<Transport::Call> Transport::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<Transport::Call> Transport::AwaitCalls(std::size_t n,
                                                   std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  changed_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  return calls_;
}

bool Transport::AwaitCall(const std::string& url, std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock, bound, [&] {
    for (const Call& c : calls_) {
      if (c.request.url == url) return true;
    }
    return false;
  });
}

int Transport::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

int Transport::AwaitInFlight(int n, std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  changed_.wait_for(lock, bound, [&] { return in_flight_ >= n; });
  return in_flight_;
}

std::unique_ptr<http::Client> Transport::Handle() { return std::make_unique<Forward>(*this); }

Transport::Step Transport::Json(int status, std::string body) {
  Step s;
  s.status = status;
  s.headers = {{"Content-Type", "application/json"}};
  s.body = std::move(body);
  return s;
}

Transport::Step Transport::Fails(net::NetError::Kind kind, std::string words) {
  Step s;
  s.failure = Error::WithDetail(std::move(words), net::NetError(kind));
  return s;
}

Transport::Step Transport::Hang() {
  Step s;
  s.hang = true;
  return s;
}

}  // namespace velmora::fakes
