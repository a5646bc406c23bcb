#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "base/context.h"
#include "fakes/http_server.h"
#include "http/http.h"

namespace velmora::fakes {

// A recorded answer body from tests/data (VELMORA_TEST_DATA, set by ctest).
inline std::string TestData(const std::string& name) {
  const char* dir = std::getenv("VELMORA_TEST_DATA");
  if (dir == nullptr) {
    ADD_FAILURE() << "VELMORA_TEST_DATA is not set";
    return "";
  }
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << name;
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A handler that always gives this status and body, after delay.
inline HttpServer::Handler Answer(int status, std::string body,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return [=](const Recorded&) {
    Reply r;
    r.status = status;
    r.body = body;
    r.delay = delay;
    return r;
  };
}

// An HTTP client that answers from memory (status 200, the body of the path the URL
// ends with) and cancels ctx once the answer to cancel_at is handed
// over, as a stop in the middle of reading that answer would.
class CancellingClient final : public http::Client {
 public:
  CancellingClient(std::map<std::string, std::string> answers, std::string cancel_at, Context ctx)
      : answers_(std::move(answers)), cancel_at_(std::move(cancel_at)), ctx_(std::move(ctx)) {}

  Result<http::Response> Do(const Context&, const http::Request& req) override {
    http::Response r;
    r.status = 200;
    for (const auto& [path, body] : answers_) {
      if (req.url.ends_with(path)) r.body = body;
    }
    if (req.url.ends_with(cancel_at_)) ctx_.Cancel();
    return r;
  }

 private:
  std::map<std::string, std::string> answers_;
  std::string cancel_at_;
  Context ctx_;
};

}  // namespace velmora::fakes
