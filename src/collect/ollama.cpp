#include "collect/ollama.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "collect/probe.h"
#include "json/json.h"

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
  std::vector<ollamaModel> Models;
};

// An installed model: only counted, its members are not looked at.
struct ollamaTag {};

struct ollamaTags {
  std::vector<ollamaTag> Models;
};

bool Decode(const json::Value& v, ollamaVersion* r) {
  return json::Fields().Add("version", &r->Version).Decode(v);
}

bool Decode(const json::Value& v, ollamaModel* r) {
  return json::Fields()
      .Add("name", &r->Name)
      .Add("model", &r->Model)
      .Add("size", &r->Size)
      .Add("size_vram", &r->SizeVRAM)
      .Add("expires_at", &r->ExpiresAt)
      .Add("context_length", &r->ContextLength)
      .Decode(v);
}

bool Decode(const json::Value& v, ollamaPS* r) {
  return json::Fields().Add("models", &r->Models).Decode(v);
}

bool Decode(const json::Value& v, ollamaTag*) { return json::Fields().Decode(v); }

bool Decode(const json::Value& v, ollamaTags* r) {
  return json::Fields().Add("models", &r->Models).Decode(v);
}

}  // namespace

report::Ollama Ollama::Read(const Context& parent) const {
  // One deadline for all three requests; it goes with ctx when Read returns.
  const Context ctx = parent.WithTimeout(std::chrono::seconds(2));

  report::Ollama out;
  out.Loaded.emplace();

  ollamaVersion version;
  if (Error err = getJSON(ctx, *Client, Base, "/api/version", &version)) {
    out.Error = Describe(err);
    return out;
  }
  ollamaPS ps;
  if (Error err = getJSON(ctx, *Client, Base, "/api/ps", &ps)) {
    out.Error = "api/ps: " + Describe(err);
    return out;
  }
  out.Reachable = true;
  if (!version.Version.empty()) out.Version = std::move(version.Version);
  out.Loaded->reserve(ps.Models.size());
  for (ollamaModel& m : ps.Models) {
    report::Model& model = out.Loaded->emplace_back();
    model.Name = m.Name.empty() ? std::move(m.Model) : std::move(m.Name);
    model.SizeBytes = m.Size;
    model.VRAMBytes = m.SizeVRAM;
    model.ExpiresAt = std::move(m.ExpiresAt);
    model.ContextLength = m.ContextLength;
  }

  ollamaTags tags;
  if (!getJSON(ctx, *Client, Base, "/api/tags", &tags)) {
    out.Installed = static_cast<std::int64_t>(tags.Models.size());
  }
  return out;
}

bool Ollama::Answers(const Context& ctx) const {
  ollamaVersion version;
  if (getJSON(ctx, *Client, Base, "/api/version", &version)) return false;
  return !version.Version.empty();
}

}  // namespace velmora::collect
