/*
 * Checks the text that the status command writes: first the helpers that turn optional values into
 * text, then the lines for one report, then whole runs of Status over a fake system. Outputs are
 * compared whole, with the dots, dashes and degree signs spelled as UTF-8 escapes. The full run
 * puts its own clock and readers into the System it passes on, and counts readings, sleeps and
 * closings, so it needs neither a GPU nor a real wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "main/commands.h"
#include "main/fake_system.h"

namespace velmora::cli {
namespace {

using testing::Capture;
using testing::FakeSystem;
using testing::Ran;

// The em dash, U+2014 in UTF-8, printed wherever a value is absent.
const std::string kDash = "\xE2\x80\x94";

TEST(Status, OptionalValuesAsText) {
  EXPECT_EQ(Deref(std::nullopt), kDash);
  // Empty is not absent: a string that is present but empty prints as nothing, not as the dash.
  EXPECT_EQ(Deref(std::string("")), "");
  EXPECT_EQ(Deref(std::string("0.5.7")), "0.5.7");
  // A version from a hostile server can't clear the screen or forge a line.
  EXPECT_EQ(Deref(std::string("0.5\x1b[2J\n  GPU 9")), "0.5\\x1b[2J\\n  GPU 9");
  struct Case {
    std::optional<double> v;
    std::string percent, number;
  };
  for (const Case& c : {
           // Halves go to the even neighbour: 36.5 gives 36%, while 37.5 gives 38% and 71.5 gives
           // 72%. Number keeps the fraction, and turns to an exponent for 1e6, which Percent
           // writes out in full.
           Case{37.5, "38%", "37.5"},
           Case{36.5, "36%", "36.5"},
           Case{65, "65%", "65"},
           Case{71.5, "72%", "71.5"},
           Case{1e6, "1000000%", "1e+06"},
           Case{0.00001, "0%", "1e-05"},
           Case{0, "0%", "0"},
           Case{std::nullopt, kDash, kDash},
       }) {
    EXPECT_EQ(Percent(c.v), c.percent);
    EXPECT_EQ(Number(c.v), c.number);
  }
}

// Sets just the fields that a GPU's line shows; the others keep their defaults.
report::GPU Gpu(std::int64_t index, std::string name, std::optional<double> load,
                std::optional<double> temp, std::optional<double> watts) {
  report::GPU g;
  g.Index = index;
  g.Name = std::move(name);
  g.LoadPercent = load;
  g.TemperatureC = temp;
  g.PowerWatts = watts;
  return g;
}

TEST(Status, ReadingLines) {
  report::Report r;
  r.Host.Hostname = "render-box";
  r.Host.OS = "Windows 11 Pro";
  r.Host.CPUPercent = 37.5;
  r.GPUs = std::vector<report::GPU>{Gpu(0, "RTX 4090", 36.5, 65, 71.5),
                                    Gpu(1, "NVIDIA GPU", std::nullopt, std::nullopt, std::nullopt)};
  report::Ollama o;
  o.Reachable = true;
  // Only the length of the list reaches the line, so two default models are enough for "2 models
  // loaded". The version is left unset and prints as the dash.
  o.Loaded = std::vector<report::Model>(2);
  r.Ollama = o;
  report::Comfy c;
  c.Reachable = true;
  c.Version = "0.3.27";
  c.Running = std::vector<report::Job>(1);
  c.Pending = 4;
  r.Comfy = c;
  // The literals break between the degree sign and "C" because a hex escape takes in every hex
  // digit that follows, and C is one.
  EXPECT_EQ(ReadingLines(r, Error()),
            "  render-box \xC2\xB7 Windows 11 Pro \xC2\xB7 CPU 38%\n"
            "  GPU 0: RTX 4090 \xC2\xB7 load 36% \xC2\xB7 65 \xC2\xB0"
            "C \xC2\xB7 71.5 W\n"
            "  GPU 1: NVIDIA GPU \xC2\xB7 load " +
                kDash + " \xC2\xB7 " + kDash +
                " \xC2\xB0"
                "C \xC2\xB7 " +
                kDash +
                " W\n"
                "  Ollama " +
                kDash +
                ": 2 models loaded\n"
                "  ComfyUI 0.3.27: 1 running, 4 waiting\n");

  report::Report down;
  down.Host.Hostname = "pc";
  // The list is present but empty, and the error passed beside the report explains why.
  down.GPUs = std::vector<report::GPU>{};
  down.Ollama = report::Ollama{};
  down.Ollama->Error = "connection refused";
  // No error text is set here, so the parentheses hold the dash.
  down.Comfy = report::Comfy{};
  EXPECT_EQ(ReadingLines(down, Error("no NVIDIA driver (nvml.dll not found)")),
            "  pc \xC2\xB7 " + kDash + " \xC2\xB7 CPU " + kDash +
                "\n"
                "  No GPU readings: no NVIDIA driver (nvml.dll not found)\n"
                "  Ollama: not answering (connection refused)\n"
                "  ComfyUI: not answering (" +
                kDash + ")\n");

  // An application that isn't watched has no line at all.
  report::Report off;
  off.Host.Hostname = "pc";
  off.Host.OS = "";
  // Zero is a reading and prints as 0%, unlike an absent one.
  off.Host.CPUPercent = 0;
  EXPECT_EQ(ReadingLines(off, Error()), "  pc \xC2\xB7  \xC2\xB7 CPU 0%\n");
}

// A host whose every reading carries its number, and GPUs that count their closing.
struct CountingHost : collect::Host {
  std::atomic<int> reads{0};
  report::Host Read() override {
    report::Host h;
    // Counts before it names, so the first reading is "read-1" and the second "read-2"; the output
    // then tells which one was shown.
    h.Hostname = "read-" + std::to_string(++reads);
    h.CPUPercent = 12;
    return h;
  }
};
struct ClosingGPUs : collect::GPUs {
  // A name of 300 letters, far past the 80 that the report allows.
  std::vector<report::GPU> Read() override { return {Gpu(0, std::string(300, 'g'), 1, 2, 3)}; }
  // Does nothing here; the closing that the test counts is the function handed over in Readers.
  void Close() override {}
};

// A clock whose Sleep only notes what was asked.
struct NotingClock : Clock {
  // Mutable because Sleep is const in the Clock interface.
  mutable std::vector<duration> slept;
  time_point Now() const override { return {}; }
  std::chrono::system_clock::time_point WallNow() const override { return {}; }
  bool WaitUntil(MutexLock&, CondVar&, time_point) const override { return true; }
  void Sleep(duration d) const override { slept.push_back(d); }
};

TEST(Status, ShowsTheSettingsTheServiceAndTheSecondReading) {
  FakeSystem fake;
  fake.Write(
      "{\"dashboard\":\"https://velmora.example.com\",\"token\":\"SECRET\",\"name\":\"box\","
      "\"ollama\":\"\",\"comfy\":\"\"}");
  auto host = std::make_shared<CountingHost>();
  int closed = 0;
  NotingClock clock;
  System sys = fake.get();
  sys.clock = &clock;
  sys.readers = [&](const config::Config& c) {
    EXPECT_EQ(c.Token, "SECRET");
    auto col = std::make_shared<agent::Collector>();
    col->Host = host;
    col->GPUs = std::make_shared<ClosingGPUs>();
    // An error can come together with working readers; the output then has both the "No GPU
    // readings" line and the GPU's own line.
    return Readers{col, [&] { ++closed; }, Error("NVML didn't start")};
  };
  Ran r =
      Capture([&](std::span<const std::string> w, const Output& io) { return Status(w, io, sys); },
              {"--ignored"});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  // The GPU's name as the dashboard would get it: cut by the report's bounds.
  EXPECT_EQ(r.out,
            "Dashboard: https://velmora.example.com\nName there: box\nOllama: off\nComfyUI: off\n"
            "Service: stopped\n\nReading now:\n"
            "  read-2 \xC2\xB7 " +
                kDash +
                " \xC2\xB7 CPU 12%\n"
                "  No GPU readings: NVML didn't start\n"
                "  GPU 0: " +
                std::string(80, 'g') +
                " \xC2\xB7 load 1% \xC2\xB7 2 \xC2\xB0"
                "C \xC2\xB7 3 W\n");
  EXPECT_EQ(host->reads, 2);
  // One wait of a second for two readings: Status doesn't sleep again after the second.
  EXPECT_EQ(clock.slept, std::vector<Clock::duration>{std::chrono::seconds(1)});
  EXPECT_EQ(closed, 1);
}

TEST(Status, OnlyTheSettingsFileCanFailIt) {
  FakeSystem fake;
  System sys = fake.get();
  // Without settings Status must give up before it opens any readers, so a call here fails the
  // test.
  sys.readers = [](const config::Config&) -> Readers {
    ADD_FAILURE() << "no readers without settings";
    return {};
  };
  Ran r = Capture(
      [&](std::span<const std::string> w, const Output& io) { return Status(w, io, sys); }, {});
  EXPECT_EQ(r.err.Text(),
            "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace velmora::cli
