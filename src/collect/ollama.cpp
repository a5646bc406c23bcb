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

struct ollamaVersion {
  std::string Version;
};

struct ollamaModel {
  std::string Name;
  std::string Model;
  std::optional<std::uint64_t> Size;
  std::optional<std::uint64_t> SizeVRAM;
  std::optional<std::string> ExpiresAt;
  std::optional<std::int64_t> ContextLength;
};

struct ollamaPS {
  // As many as the report carries: an answer listing more costs no more.
  json::First<ollamaModel, report::kMaxLoaded> Models;
};

// An installed model: only counted, its members are not looked at.
struct ollamaTag {};

struct ollamaTags {
  json::First<ollamaTag, 0> Models;
};

void Bind(json::Fields& f, ollamaVersion* r) { f.Add("version", &r->Version); }

void Bind(json::Fields& f, ollamaModel* r) {
  f.Add("name", &r->Name)
      .Add("model", &r->Model)
      .Add("size", &r->Size)
      .Add("size_vram", &r->SizeVRAM)
      .Add("expires_at", &r->ExpiresAt)
      .Add("context_length", &r->ContextLength);
}

void Bind(json::Fields& f, ollamaPS* r) { f.Add("models", &r->Models); }

void Bind(json::Fields&, ollamaTag*) {}

void Bind(json::Fields& f, ollamaTags* r) { f.Add("models", &r->Models); }

}  // namespace

report::Ollama Ollama::Read(const Context& parent) const {
  // One deadline for all three requests; it goes with ctx when Read returns.
  const Context ctx = parent.WithTimeout(limit);

  report::Ollama out;
  out.Loaded.emplace();

  ollamaVersion version;
  if (Error err = getInto(ctx, *Client, Base, "/api/version", &version)) {
    out.Error = Describe(err);
    return out;
  }
  ollamaPS ps;
  if (Error err = getInto(ctx, *Client, Base, "/api/ps", &ps)) {
    out.Error = "api/ps: " + Describe(err);
    return out;
  }
  out.Reachable = true;
  if (!version.Version.empty()) out.Version = std::move(version.Version);
  out.Loaded->reserve(ps.Models.items.size());
  for (ollamaModel& m : ps.Models.items) {
    report::Model& model = out.Loaded->emplace_back();
    model.Name = m.Name.empty() ? std::move(m.Model) : std::move(m.Name);
    model.SizeBytes = m.Size;
    model.VRAMBytes = m.SizeVRAM;
    model.ExpiresAt = std::move(m.ExpiresAt);
    model.ContextLength = m.ContextLength;
  }

  ollamaTags tags;
  if (!getInto(ctx, *Client, Base, "/api/tags", &tags)) {
    out.Installed = static_cast<std::int64_t>(tags.Models.total);
  }
  return out;
}

bool Ollama::Answers(const Context& ctx) const {
  ollamaVersion version;
  if (getInto(ctx, *Client, Base, "/api/version", &version)) return false;
  return !version.Version.empty();
}

}  // namespace velmora::collect
