/*
 * Asks an Ollama server over HTTP for its version, its loaded models and its installed ones, and
 * turns the JSON answers into one report. Each answer is decoded into a private record whose Bind
 * overload ties JSON member names to fields, and Read then moves or copies these into the report.
 * The version and the loaded models are required, in that order; the installed count is optional.
 */
#include "collect/ollama.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "collect/probe.h"
#include "json/bind.h"

namespace velmora::collect {

namespace {

struct OllamaVersion {
  std::string Version;
};

struct OllamaModel {
  std::string Name;
  std::string Model;
  // Optional, so that a size the server leaves out stays apart from a size of 0.
  std::optional<std::uint64_t> Size;
  std::optional<std::uint64_t> SizeVRAM;
  std::optional<std::string> ExpiresAt;
  std::optional<std::int64_t> ContextLength;
};

struct OllamaPs {
  // As many as the report carries: an answer listing more costs no more.
  json::First<OllamaModel, report::kMaxLoaded> Models;
};

// An installed model: only counted, its members are not looked at.
struct OllamaTag {};

struct OllamaTags {
  // Keeps no elements; Read takes only the total.
  json::First<OllamaTag, 0> Models;
};

void Bind(json::Fields& f, OllamaVersion* r) { f.Add("version", &r->Version); }

void Bind(json::Fields& f, OllamaModel* r) {
  f.Add("name", &r->Name)
      .Add("model", &r->Model)
      .Add("size", &r->Size)
      .Add("size_vram", &r->SizeVRAM)
      .Add("expires_at", &r->ExpiresAt)
      .Add("context_length", &r->ContextLength);
}

void Bind(json::Fields& f, OllamaPs* r) { f.Add("models", &r->Models); }

void Bind(json::Fields&, OllamaTag*) {}

void Bind(json::Fields& f, OllamaTags* r) { f.Add("models", &r->Models); }

}  // namespace

report::Ollama Ollama::Read(const Context& parent) const {
  // One deadline for all three requests; it goes with ctx when Read returns.
  const Context ctx = parent.WithTimeout(kAppLimit);

  report::Ollama out;
  // Set before the first request, so a failed reading carries an empty list rather than none.
  out.Loaded.emplace();

  OllamaVersion version;
  if (Error err = GetInto(ctx, *Client, Base, "/api/version", &version)) {
    out.Error = Describe(err);
    return out;
  }
  OllamaPs ps;
  if (Error err = GetInto(ctx, *Client, Base, "/api/ps", &ps)) {
    // The prefix tells this failure from one of the version request, whose text stands bare.
    out.Error = "api/ps: " + Describe(err);
    return out;
  }
  out.Reachable = true;
  if (!version.Version.empty()) out.Version = std::move(version.Version);
  out.Loaded->reserve(ps.Models.items.size());
  for (OllamaModel& m : ps.Models.items) {
    report::Model& model = out.Loaded->emplace_back();
    // Falls back to the "model" member when "name" is empty.
    model.Name = m.Name.empty() ? std::move(m.Model) : std::move(m.Name);
    model.SizeBytes = m.Size;
    model.VRAMBytes = m.SizeVRAM;
    model.ExpiresAt = std::move(m.ExpiresAt);
    model.ContextLength = m.ContextLength;
  }

  OllamaTags tags;
  // An Error tests true on failure, so a failed count leaves Installed untouched and the reading
  // still reachable.
  if (!GetInto(ctx, *Client, Base, "/api/tags", &tags)) {
    out.Installed = static_cast<std::int64_t>(tags.Models.total);
  }
  return out;
}

bool Ollama::Answers(const Context& ctx) const {
  OllamaVersion version;
  if (GetInto(ctx, *Client, Base, "/api/version", &version)) return false;
  return !version.Version.empty();
}

}  // namespace velmora::collect
