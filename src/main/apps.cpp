/*
 * Settles an address for each of the two applications by running one decision routine twice. A
 * flag outranks a stored address, and a stored address outranks probing the usual local ones. Both
 * runs share the deadline and the probe, so time spent on Ollama leaves less for ComfyUI.
 */
#include "main/apps.h"

#include <array>
#include <optional>
#include <utility>

#include "collect/comfy.h"
#include "collect/ollama.h"
#include "collect/probe.h"
#include "config/config.h"

namespace velmora::cli {

namespace {

struct Known {
  App app;
  std::string_view name;  // in the lines
  std::string_view flag;
  std::array<std::string_view, 2> usual;  // probed in this order; "" ends the list
};

constexpr Known kOllama{App::kOllama, "Ollama", "ollama", {"http://127.0.0.1:11434", ""}};
constexpr Known kComfy{
    App::kComfy, "ComfyUI", "comfy", {"http://127.0.0.1:8188", "http://127.0.0.1:8000"}};

}  // namespace

Probe AnswersProbe(std::shared_ptr<http::Client> client) {
  // Each call builds a fresh reader, while the captured pointer keeps the one client alive as long
  // as the probe exists.
  return [client = std::move(client)](const Context& ctx, App app, const std::string& address) {
    if (app == App::kOllama) {
      collect::Ollama reader;
      reader.Base = address;
      reader.Client = client;
      return reader.Answers(ctx);
    }
    return collect::Comfy(address, client).Answers(ctx);
  };
}

Result<Apps> ChooseApps(const AppFlags& flags, const Apps& stored, const Sink& out,
                        const ChooseOptions& options) {
  const Context ctx = Context().WithTimeout(options.limit);
  // A local copy, which the lambda below fills by reference if it is empty when first needed. With
  // both addresses flagged or stored, no client is made.
  Probe probe = options.probe;

  auto decide = [&](const Known& known, const std::optional<std::string>& flag,
                    const std::string& kept) -> Result<std::string> {
    const std::string name(known.name);
    // Tests presence, not content: a flag whose address comes out empty returns here and overrides
    // a stored address instead of falling through to it.
    if (flag) {
      Result<std::string> address = config::App(*flag);
      if (!address) return Fail(Error::Wrap("--" + std::string(known.flag), address.error()));
      if (address->empty()) {
        out(name + ": not watched.\n");
      } else {
        out(name + ": watched at " + *address + ".\n");
      }
      return address;
    }
    if (!kept.empty()) return kept;
    for (std::string_view usual : known.usual) {
      if (usual.empty()) break;
      if (!probe) probe = AnswersProbe(collect::NewAppClient());
      const std::string address(usual);
      if (probe(ctx, known.app, address)) {
        out(name + ": found at " + address + ", so it's watched.\n");
        return address;
      }
    }
    // The hint names just the first usual address: for ComfyUI that is port 8188, though 8000 was
    // tried too.
    const std::string first(known.usual[0]);
    out(name + ": not answering on " + first +
        ", so it isn't watched. If it runs on this PC, start it, then run velmora-agent config --" +
        std::string(known.flag) + " " + first + "\n");
    return std::string();
  };

  Apps chosen;
  Result<std::string> ollama = decide(kOllama, flags.ollama, stored.ollama);
  if (!ollama) return Fail(ollama.error());
  chosen.ollama = std::move(*ollama);
  Result<std::string> comfy = decide(kComfy, flags.comfy, stored.comfy);
  if (!comfy) return Fail(comfy.error());
  chosen.comfy = std::move(*comfy);
  return chosen;
}

}  // namespace velmora::cli
