#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/http_server.h"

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

}  // namespace velmora::fakes
