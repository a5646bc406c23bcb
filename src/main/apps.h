#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "main/flags.h"

namespace velmora::cli {

// The two local applications the agent can watch.
enum class App { kOllama, kComfy };

// Whether `address` answers as `app` does, within ctx. Any failure is a no.
using Probe = std::function<bool(const Context& ctx, App app, const std::string& address)>;

// The product's probe: Answers of collect::Ollama ("/api/version") or of
// collect::Comfy ("/system_stats"), over the given local client.
Probe AnswersProbe(std::shared_ptr<http::Client> client);

// The two application addresses; "" means that application is not watched.
struct Apps {
  std::string ollama;
  std::string comfy;
};

struct ChooseOptions {
  // Empty: AnswersProbe over one NewAppClient, made at the first probe of the call.
  Probe probe;
  // One deadline for every probe of a call, both applications together.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
};

// Decides Ollama, then ComfyUI: the flag's text through config::App ("watched at" or
// "not watched" line, no probe); else the stored address, as it is and without a
// line; else the first usual address that answers ("found at" line), or none ("not
// answering" line). The lines go to `out` as each decision is made. A flag that
// config::App rejects fails the call with "--<flag>: <why>", and the applications
// after it are not decided.
[[nodiscard]] Result<Apps> ChooseApps(const AppFlags& flags, const Apps& stored, const Sink& out,
                                      const ChooseOptions& options = {});

}  // namespace velmora::cli
