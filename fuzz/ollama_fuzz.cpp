// Ollama's answers through the reader, then bounded and written as the report
// carries them. Parts: /api/version, /api/ps, /api/tags.

#include <cstdint>
#include <memory>

#include "collect/ollama.h"
#include "report/report.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = velmora::fuzz::Parts(data, size);
  // Missing answers become "!", which isn't JSON: input with one part gives a version answer and
  // two unreadable lists. Parts past the third are dropped.
  parts.resize(3, "!");
  auto transport =
      std::make_shared<velmora::fuzz::ScriptedTransport>(std::map<std::string, std::string>{
          {"/api/version", parts[0]}, {"/api/ps", parts[1]}, {"/api/tags", parts[2]}});
  velmora::collect::Ollama reader;
  reader.Base = "http://127.0.0.1:11434";
  reader.Client = transport;
  velmora::report::Report r;
  // A fixed time keeps the report dependent on the input alone.
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Ollama = reader.Read(velmora::Context());
  (void)reader.Answers(velmora::Context());
  r.Bound();
  velmora::report::Report again = r;
  again.Bound();
  // r is already bounded when copied, so a difference means Bound cut or altered its own output.
  if (!(again == r)) velmora::fuzz::Violated("bounding twice changed the report");
  const std::string json = velmora::report::ToJSON(r);
  // Exactly 65536 bytes still passes.
  if (json.size() > 65536)
    velmora::fuzz::Violated("a bounded report is too long for the dashboard");
  return 0;
}
