#pragma once

// What the fuzz targets share: splitting one input into the parts of a scripted
// exchange, and an HTTP transport that answers from those parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace velmora::fuzz {

// The input's parts, separated by NUL bytes (the seeds are JSON texts, which hold
// none).
inline std::vector<std::string> Parts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

// A failed property: says which and stops, so libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Answers each request whose URL ends in one of the paths with that path's part:
// "!" fails as a refused connection, "#NNN " first gives status NNN and the rest as
// the body, anything else is a 200 body. Cut to the request's caps as a real client
// would. A path without a part gets a 404.
class ScriptedTransport : public http::Client {
 public:
  explicit ScriptedTransport(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {}

  Result<http::Response> Do(const Context&, const http::Request& req) override {
    std::string_view url = req.url;
    for (const auto& [path, part] : answers_) {
      if (url.size() < path.size() || url.substr(url.size() - path.size()) != path) continue;
      if (part == "!") return Fail(Error("dial tcp 127.0.0.1:1: connect: connection refused"));
      http::Response r;
      r.status = 200;
      std::string_view body = part;
      if (body.size() >= 5 && body[0] == '#') {
        r.status = std::atoi(std::string(body.substr(1, 3)).c_str());
        body.remove_prefix(5);
      }
      std::size_t cap = r.status == 200 ? req.max_body : req.max_other_body;
      if (body.size() > cap) {
        body = body.substr(0, cap);
        r.cut = true;
        if (r.status == 200) return Fail(Error("body larger than the cap"));
      }
      r.body = std::string(body);
      return r;
    }
    http::Response missing;
    missing.status = 404;
    return missing;
  }

 private:
  std::map<std::string, std::string> answers_;
};

}  // namespace velmora::fuzz
