// The dashboard's answers to pairing and reporting: whatever comes back, a
// failure's text never holds the token, plain or percent-encoded, and never a
// control character. Parts: the pairing answer, the report's answer, a Location
// header for both; an answer may start with "#NNN " for its status.

#include <cstdint>
#include <memory>
#include <string>

#include "dashboard/client.h"
#include "support.h"

namespace {

constexpr std::string_view kToken = "Zq7/tok+X9=";

class Transport : public velmora::fuzz::ScriptedTransport {
 public:
  Transport(std::map<std::string, std::string> answers, std::string location)
      : ScriptedTransport(std::move(answers)), location_(std::move(location)) {}
  velmora::Result<velmora::http::Response> Do(const velmora::Context& ctx,
                                              const velmora::http::Request& req) override {
    auto r = ScriptedTransport::Do(ctx, req);
    if (r && !location_.empty()) r->headers.push_back({"Location", location_});
    return r;
  }

 private:
  std::string location_;
};

void Check(const velmora::Error& err, bool token) {
  const std::string& text = err.Text();
  for (std::string_view hidden :
       {kToken, std::string_view("Zq7%2Ftok%2BX9%3D"), std::string_view("Zq7%2ftok%2bX9%3d")}) {
    if (token && text.find(hidden) != std::string::npos) velmora::fuzz::Violated("token", text);
  }
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) velmora::fuzz::Violated("control character shown", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = velmora::fuzz::Parts(data, size);
  parts.resize(3);
  auto client = velmora::dashboard::Client::New(
      "https://dash.example/", "0.1.0",
      std::make_unique<Transport>(
          std::map<std::string, std::string>{{"/api/agents/pair", parts[0]},
                                             {"/api/agents/report", parts[1]}},
          parts[2]));
  auto paired = client->Pair(velmora::Context(), "code", "pc", "0.1.0");
  // Pairing has no token yet to mask.
  if (!paired) Check(paired.error(), false);
  velmora::report::Report r;
  r.SentAt = "2026-05-01T12:00:00Z";
  auto answer = client->Report(velmora::Context(), kToken, r);
  if (!answer) Check(answer.error(), true);
  return 0;
}
