#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "net/net_error.h"

namespace velmora::fakes {

// A scripted in-memory HTTP client: no sockets, no real waiting unless a step asks
// for it. Each request is answered by the handler of its exact URL; a delay runs on
// the given clock (a ManualClock in most tests), and the end of the caller's
// context cuts any wait short with the error the real clients give. Every request
// is recorded with the thread that made it. Safe for concurrent use.
class Transport final : public http::Client {
 public:
  // One scripted outcome.
  struct Step {
    int status = 200;
    std::vector<http::Header> headers;
    std::string body;
    Error failure;            // when set, Do fails with it (wrapped as the clients wrap)
    Clock::duration delay{};  // on the transport's clock, before the outcome
    bool hang = false;        // never answer: wait for the end of the context
  };
  using Handler = std::function<Step(const http::Request&)>;

  // One request as the transport received it.
  struct Call {
    http::Request request;
    std::thread::id thread;
    Clock::time_point at;  // on the transport's clock
  };

  explicit Transport(const Clock& clock = SystemClock()) : clock_(clock) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The handler for requests to exactly this URL; any other URL answers 404.
  void Route(std::string url, Handler h);
  // Answers the URL with these steps in turn; the last one repeats.
  void Script(std::string url, std::vector<Step> steps);

  Result<http::Response> Do(const Context& ctx, const http::Request& req) override;

  std::vector<Call> Calls() const;
  // Waits until at least n requests have come or bound has passed (real time,
  // generous: it only keeps a broken test from hanging); gives them all.
  std::vector<Call> AwaitCalls(std::size_t n,
                               std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // Waits until a request to url has come, or bound has passed; true when it came.
  bool AwaitCall(const std::string& url,
                 std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // How many requests are inside Do right now (in a handler, a delay or a hang).
  int InFlight() const;
  // Waits until at least n requests are inside Do, or bound has passed; gives InFlight().
  int AwaitInFlight(int n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // A client that forwards to this transport, for owners that take a unique_ptr.
  // The transport must outlive it.
  std::unique_ptr<http::Client> Handle();

  // Steps for the common cases.
  static Step Json(int status, std::string body);
  static Step Fails(net::NetError::Kind kind, std::string words);
  static Step Hang();

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  mutable CondVar changed_;
  std::map<std::string, Handler> routes_;
  std::vector<Call> calls_;
  int in_flight_ = 0;
};

}  // namespace velmora::fakes
