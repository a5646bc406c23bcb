// How long choosing the watched applications takes on a PC where neither Ollama nor
// ComfyUI runs: the three usual loopback addresses are probed and refused. The
// figure is wall time; if something listens on one of them, the bench says so and
// its figure means something else.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "main/apps.h"

namespace velmora::bench {
namespace {

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return up;
}

void BM_ChooseNothingAnswers(benchmark::State& state) {
  for (int port : {11434, 8188, 8000}) {
    if (Listening(port)) {
      state.SkipWithError("something listens on a usual address");
      return;
    }
  }
  for (auto _ : state) {
    auto apps = cli::ChooseApps({}, {}, [](std::string_view) {});
    benchmark::DoNotOptimize(apps);
  }
}
BENCHMARK(BM_ChooseNothingAnswers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
