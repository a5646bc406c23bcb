// ComfyUI's answers through the reader (two looks, so the memory of seen jobs
// counts), then bounded and written as the report carries them. Parts:
// /system_stats, /queue, /history of the first look, then of the second.

#include <chrono>
#include <cstdint>
#include <memory>

#include "collect/comfy.h"
#include "fakes/clock.h"
#include "report/report.h"
#include "support.h"

namespace {

std::shared_ptr<velmora::fuzz::ScriptedTransport> Look(const std::vector<std::string>& parts,
                                                       std::size_t first) {
  return std::make_shared<velmora::fuzz::ScriptedTransport>(
      std::map<std::string, std::string>{{"/system_stats", parts[first]},
                                         {"/queue", parts[first + 1]},
                                         {"/history?max_items=8", parts[first + 2]}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = velmora::fuzz::Parts(data, size);
  parts.resize(6, "!");
  velmora::fakes::ManualClock clock;  // 2026-05-01T12:00:00Z
  velmora::collect::Comfy reader("http://127.0.0.1:8188", Look(parts, 0), clock);
  velmora::report::Report r;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Comfy = reader.Read(velmora::Context());
  clock.Advance(std::chrono::seconds(5));
  reader.Client = Look(parts, 3);
  r.Comfy = reader.Read(velmora::Context());
  (void)reader.Answers(velmora::Context());
  r.Bound();
  velmora::report::Report again = r;
  again.Bound();
  if (!(again == r)) velmora::fuzz::Violated("bounding twice changed the report");
  const std::string json = velmora::report::ToJSON(r);
  if (json.size() > 65536)
    velmora::fuzz::Violated("a bounded report is too long for the dashboard");
  return 0;
}
