// The settings loader, and a Save/Load round trip of whatever it accepts: a
// loaded record saves and loads back the same (texts that aren't UTF-8 come back
// with U+FFFD, and then stay as they are), but a token that isn't UTF-8 is refused
// rather than changed.

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "support.h"

namespace {

const std::string& Folder() {
  static const std::string dir = [] {
    char name[] = "/tmp/velmora-fuzz-settings-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return dir;
}

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = velmora::text::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

bool Same(const velmora::config::Config& a, const velmora::config::Config& b) {
  return a.Dashboard == b.Dashboard && a.Token == b.Token && a.Name == b.Name &&
         a.Ollama == b.Ollama && a.Comfy == b.Comfy;
}

velmora::config::Config RoundTrip(const velmora::config::Config& c) {
  const std::string saved = Folder() + "/saved/config.json";
  if (velmora::Error e = velmora::config::Save(saved, c)) velmora::fuzz::Violated("save", e.Text());
  auto back = velmora::config::Load(saved);
  if (!back) velmora::fuzz::Violated("what was saved doesn't load", back.error().Text());
  return *back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "/config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto c = velmora::config::Load(path);
  if (!c) return 0;
  if (!ValidUtf8(c->Token)) {
    if (velmora::config::Save(Folder() + "/saved/config.json", *c).Ok()) {
      velmora::fuzz::Violated("a token that isn't UTF-8 was saved");
    }
    return 0;
  }
  const velmora::config::Config once = RoundTrip(*c);
  const bool valid = ValidUtf8(c->Dashboard) && ValidUtf8(c->Token) && ValidUtf8(c->Name) &&
                     ValidUtf8(c->Ollama) && ValidUtf8(c->Comfy);
  if (valid && !Same(once, *c)) velmora::fuzz::Violated("a round trip changed the settings");
  if (!Same(RoundTrip(once), once)) velmora::fuzz::Violated("a second round trip changed them");
  return 0;
}
