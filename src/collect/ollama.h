#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "http/http.h"
#include "report/report.h"

namespace velmora::collect {

// Reads the local Ollama server: its version, the models loaded in memory and the
// number of models installed. Keeps no state between reads; safe to call from
// several threads at once.
struct Ollama {
  std::string Base;                      // such as "http://127.0.0.1:11434"
  std::shared_ptr<http::Client> Client;  // from NewAppClient, shared with other readers

  // A fresh reading, under one deadline (kAppLimit) for its three requests. Never
  // fails: a server that does not answer gives Reachable false and a short Error.
  report::Ollama Read(const Context& ctx) const;
  // True when Base answers "/api/version" with a non-empty version. Uses ctx as
  // it is (the client's own time-outs bound it).
  bool Answers(const Context& ctx) const;
};

}  // namespace velmora::collect
