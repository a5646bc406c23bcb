#pragma once

// The local servers a report cycle talks to, in-process on loopback: a dashboard
// that takes every report, and Ollama and ComfyUI servers answering what the
// readers ask with bodies of a real server's size and shape (two models loaded,
// one job running, two waiting, eight finished).

#include <initializer_list>
#include <string>
#include <string_view>

#include "fakes/http_server.h"

namespace velmora::bench {

// The pieces one after the other. (GCC 12 warns falsely about "literal" +
// std::string at -O3, so the answers are built with this instead.)
inline std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

inline fakes::Reply JsonReply(std::string body) {
  return fakes::Reply{.status = 200,
                      .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                      .body = std::move(body)};
}

// The reply carries no intervalSeconds, so a caller that waits for a given interval from Send has
// to route its own answer.
inline void ServeDashboard(fakes::HttpServer& s) {
  s.Route("/api/agents/report", [](const fakes::Recorded&) { return JsonReply(R"({"ok":true})"); });
}

inline void ServeOllama(fakes::HttpServer& s) {
  s.Route("/api/version",
          [](const fakes::Recorded&) { return JsonReply(R"({"version":"0.5.7"})"); });
  // In both models size_vram equals size. The two expiry times differ in form: one has nanoseconds
  // and a numeric offset, the other whole seconds and Z.
  s.Route("/api/ps", [](const fakes::Recorded&) {
    return JsonReply(
        R"({"models":[{"name":"llama3.1:8b","model":"llama3.1:8b","size":6654289920,)"
        R"("digest":"46e0c10c039e019119339687c3c1757cc81b9da49709a3b3924863ba87ca666e",)"
        R"("details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],)"
        R"("parameter_size":"8.0B","quantization_level":"Q4_K_M"},)"
        R"("expires_at":"2026-05-01T14:38:31.837460914+02:00","size_vram":6654289920,)"
        R"("context_length":8192},)"
        R"({"name":"nomic-embed-text:latest","model":"nomic-embed-text:latest","size":849530880,)"
        R"("digest":"0a109f422b47e3a30ba2b10eca18548e944e8a23073ee3f3e947efcf3c45e59f",)"
        R"("details":{"parent_model":"","format":"gguf","family":"nomic-bert",)"
        R"("families":["nomic-bert"],"parameter_size":"137M","quantization_level":"F16"},)"
        R"("expires_at":"2026-05-01T12:43:31Z","size_vram":849530880,"context_length":2048}]})");
  });
  s.Route("/api/tags", [](const fakes::Recorded&) {
    std::string body = R"({"models":[)";
    // Gives model-0:latest to model-11:latest, which differ in name only; size and digest repeat.
    for (int i = 0; i < 12; ++i) {
      std::string name = Cat({"model-", std::to_string(i), ":latest"});
      if (i > 0) body += ",";
      body +=
          Cat({R"({"name":")", name, R"(","model":")", name,
               R"(","modified_at":"2026-04-28T09:12:44.211436+02:00","size":4920753328,)"
               R"("digest":"4f9d2c4e8b1a4c7e9f0d2a6b5e8c1d473f9d2c4e8b1a4c7e9f0d2a6b5e8c1d47",)"
               R"("details":{"parent_model":"","format":"gguf","family":"llama",)"
               R"("families":["llama"],"parameter_size":"8.0B","quantization_level":"Q4_K_M"}})"});
    }
    body += "]}";
    return JsonReply(body);
  });
}

// One job as an array: number, id, prompt graph, client data, output nodes. The id goes in
// unescaped, so it must hold no quotes or backslashes.
inline std::string ComfyQueued(int number, const std::string& id) {
  return Cat(
      {"[", std::to_string(number), R"(,")", id,
       R"(",{"3":{"inputs":{"seed":156680208700286,"steps":20,"cfg":7,"sampler_name":"euler",)"
       R"("model":["4",0]},"class_type":"KSampler"}},)"
       R"({"client_id":"6f1c0b2a9e3d4f58a7b6c5d4e3f2a1b0"},["9"]])"});
}

// Writes n as the last two digits of a fixed id: 7 ends in 07, 21 in 21. Holds for 0 to 99 only;
// 100 would put ':' in the tens place.
inline std::string ComfyId(int n) {
  std::string id = "3f9d2c4e-8b1a-4c7e-9f0d-2a6b5e8c1d00";
  id[id.size() - 2] = static_cast<char>('0' + n / 10);
  id[id.size() - 1] = static_cast<char>('0' + n % 10);
  return id;
}

inline void ServeComfy(fakes::HttpServer& s) {
  s.Route("/system_stats", [](const fakes::Recorded&) {
    // In a raw string the two backslashes in argv reach the wire as they are, and JSON decodes
    // them to one.
    return JsonReply(
        R"({"system":{"os":"nt","ram_total":68614635520,"ram_free":41347731456,)"
        R"("comfyui_version":"0.3.27","python_version":"3.12.9 (tags/v3.12.9:fdb8142, Feb  4 2025, )"
        R"(15:27:58) [MSC v.1942 64 bit (AMD64)]","pytorch_version":"2.6.0+cu126",)"
        R"("embedded_python":true,"argv":["ComfyUI\\main.py","--windows-standalone-build"]},)"
        R"("devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync","type":"cuda",)"
        R"("index":0,"vram_total":25756696576,"vram_free":24110956544,)"
        R"("torch_vram_total":1073741824,"torch_vram_free":1052770304}]})");
  });
  // Jobs 20 to 22 stay clear of the history's 0 to 7, so no id is both queued and finished.
  s.Route("/queue", [](const fakes::Recorded&) {
    return JsonReply(
        Cat({R"({"queue_running":[)", ComfyQueued(20, ComfyId(20)), R"(],"queue_pending":[)",
             ComfyQueued(21, ComfyId(21)), ",", ComfyQueued(22, ComfyId(22)), "]}"}));
  });
  s.Route("/history", [](const fakes::Recorded&) {
    std::string body = "{";
    for (int i = 0; i < 8; ++i) {
      std::string id = ComfyId(i);
      // Jobs lie a minute apart, oldest first: job 7 gets 1777630420000. Start and success share
      // the same stamp, so each job appears to take no time.
      std::string ms = std::to_string(1777630000000LL + 60000LL * i);
      if (i > 0) body += ",";
      body += Cat({"\"", id, R"(":{"prompt":)", ComfyQueued(i, id),
                   R"(,"outputs":{"9":{"images":[{"filename":"ComfyUI_000)", std::to_string(10 + i),
                   R"(_.png","subfolder":"","type":"output"}]}},"status":{"status_str":"success",)"
                   R"("completed":true,"messages":[["execution_start",{"prompt_id":")",
                   id, R"(","timestamp":)", ms, R"(}],["execution_success",{"prompt_id":")", id,
                   R"(","timestamp":)", ms,
                   R"(}]]},"meta":{"9":{"node_id":"9","display_node":"9"}}})"});
    }
    body += "}";
    return JsonReply(body);
  });
}

}  // namespace velmora::bench
