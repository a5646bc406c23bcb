/*
 * Checks how a report becomes JSON text. Time turns an optional instant into an optional UTC
 * string, StateText names the state, and ToJSON writes the whole Report in one line. The time
 * cases run from a table, and the ToJSON tests build a Report by hand, fully filled or mostly
 * empty, and compare the text exactly or look for the pieces that matter. The tests share no
 * state, so their order doesn't matter.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "report/print.h"

namespace velmora::report {
namespace {

using namespace std::chrono;

TEST(StateText, NamesTheThreeStates) {
  EXPECT_EQ(StateText(State::kRunning), "running");
  EXPECT_EQ(StateText(State::kSleeping), "sleeping");
  EXPECT_EQ(StateText(State::kStopping), "stopping");
}

// Gives a UTC instant, as sys_days counts from midnight UTC. The second argument may be any sum of
// hours down to microseconds, since these convert to microseconds without loss.
Timestamp At(year_month_day d, microseconds since_midnight) {
  return Timestamp(sys_days(d)) + since_midnight;
}

// Time answers with text only for instants that fit a four-digit year from 0001 to 9999 and can't
// be mistaken for the unset time, which is the first second of year 1. All other instants give
// nothing, as a missing one does.
TEST(Time, WritesUtcWithWholeSeconds) {
  struct Case {
    const char* name;
    std::optional<Timestamp> t;
    // Nothing here means that Time must refuse the instant, which is different from an empty
    // string.
    std::optional<std::string> want;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt},
      // 14:00:00.9 at +02:00; the fraction is dropped, not rounded up.
      {"offset and fraction", At(2026y / May / 1, 14h + 900ms) - 2h, "2026-05-01T12:00:00Z"},
      {"padding", At(2026y / January / 2, 3h + 4min + 5s), "2026-01-02T03:04:05Z"},
      {"last microsecond of a day", At(2026y / May / 1, 23h + 59min + 59s + 999999us),
       "2026-05-01T23:59:59Z"},
      {"leap day", At(2024y / February / 29, 12h), "2024-02-29T12:00:00Z"},
      // Before 1970 the fraction still goes towards the earlier second.
      {"before the epoch", Timestamp(-500ms), "1969-12-31T23:59:59Z"},
      {"the unset time", At(1y / January / 1, 0s), std::nullopt},
      // Within the unset second: written without the fraction it would read back as unset.
      {"just after the unset time", At(1y / January / 1, 1us), std::nullopt},
      {"first second of year 1", At(1y / January / 1, 1s), "0001-01-01T00:00:01Z"},
      {"year 0", At(0y / December / 31, 23h + 59min + 59s), std::nullopt},
      {"last moment of 9999", At(9999y / December / 31, 23h + 59min + 59s + 999999us),
       "9999-12-31T23:59:59Z"},
      {"year 10000", At(10000y / January / 1, 0s), std::nullopt},
      {"latest representable", Timestamp::max(), std::nullopt},
      {"earliest representable", Timestamp::min(), std::nullopt},
  };
  // The name is printed on failure because all the cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(Time(c.t), c.want) << c.name;
}

// A report with every section, list and kind of value, small enough to read. The
// escapes and number forms themselves are the JSON writer's (tests/json); here it
// shows that every text and number of the report goes through them.
Report Small() {
  // Some optional fields are left out on purpose, in the host, a GPU, Ollama and Comfy, so that
  // null appears beside filled values in the same object.
  Report r;
  r.V = 1;
  r.State = State::kSleeping;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Agent.Version = "0.1.0";
  r.Host = {.Hostname = "lab <1> & co",
            .OS = "Windows 11 Pro",
            .CPUModel = std::nullopt,
            .CPUPercent = 12.5,
            .MemUsedBytes = 8589934592,
            .MemTotalBytes = std::nullopt,
            .UptimeSeconds = 3600};
  // The numbers cover a zero that must stay 0 rather than become null, a negative fraction that
  // must come out as -0.1, and whole values such as 65 that must have no decimal point.
  r.GPUs = std::vector<GPU>{{.Index = 0,
                             .Name = "NVIDIA GeForce RTX 4090",
                             .Driver = "551.86",
                             .LoadPercent = 100,
                             .MemUsedBytes = 0,
                             .MemTotalBytes = 25769803776,
                             .TemperatureC = -0.1,
                             .PowerWatts = 65,
                             .PowerLimitWatts = std::nullopt,
                             .FanPercent = 30}};
  r.Ollama = report::Ollama{.Reachable = true,
                            .Error = std::nullopt,
                            .Version = "0.3.12",
                            .Loaded = std::vector<Model>{{.Name = "llama3:8b",
                                                          .SizeBytes = 5000000000,
                                                          .VRAMBytes = 4500000000,
                                                          .ExpiresAt = "2026-05-01T12:05:00Z",
                                                          .ContextLength = 8192}},
                            .Installed = 7};
  r.Comfy = report::Comfy{.Reachable = false,
                          .Error = "connection refused",
                          .Version = std::nullopt,
                          .VRAMBytes = std::nullopt,
                          .Running = std::nullopt,
                          .Pending = 3,
                          .Recent = std::vector<Finished>{
                              {.ID = "a1", .FinishedAt = std::nullopt, .OK = true, .Outputs = 2}}};
  return r;
}

// The comparison is of the full text, so a renamed key, a changed order or a single added blank
// fails it. A new field in the report needs its place in this string too.
TEST(ToJSON, WritesEveryFieldInOrderWithoutWhiteSpace) {
  EXPECT_EQ(
      ToJSON(Small()),
      R"({"v":1,"state":"sleeping","sentAt":"2026-05-01T12:00:00Z","agent":{"version":"0.1.0"},)"
      R"("host":{"hostname":"lab \u003c1\u003e \u0026 co","os":"Windows 11 Pro","cpuModel":null,)"
      R"("cpuPercent":12.5,)"
      R"("memUsedBytes":8589934592,"memTotalBytes":null,"uptimeSeconds":3600},)"
      R"("gpus":[{"index":0,"name":"NVIDIA GeForce RTX 4090","driver":"551.86",)"
      R"("loadPercent":100,"memUsedBytes":0,"memTotalBytes":25769803776,)"
      R"("temperatureC":-0.1,"powerWatts":65,"powerLimitWatts":null,"fanPercent":30}],)"
      R"("ollama":{"reachable":true,"error":null,"version":"0.3.12",)"
      R"("loaded":[{"name":"llama3:8b","sizeBytes":5000000000,"vramBytes":4500000000,)"
      R"("expiresAt":"2026-05-01T12:05:00Z","contextLength":8192}],"installed":7},)"
      R"("comfy":{"reachable":false,"error":"connection refused","version":null,)"
      R"("vramBytes":null,"running":null,"pending":3,)"
      R"("recent":[{"id":"a1","finishedAt":null,"ok":true,"outputs":2}]}})");
}

// A reader of the JSON can tell "not known" from "known to be none": an unset list or section is
// null, while a list that is set but has no elements is []. Required texts that were never filled
// are empty strings, not null.
TEST(ToJSON, AbsentIsNullAndEmptyIsEmpty) {
  Report r;
  EXPECT_EQ(ToJSON(r), R"({"v":1,"state":"running","sentAt":"","agent":{"version":""},)"
                       R"("host":{"hostname":"","os":null,"cpuModel":null,"cpuPercent":null,)"
                       R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},)"
                       R"("gpus":null,"ollama":null,"comfy":null})");

  r.State = State::kStopping;
  // emplace sets the optional to an empty vector, which turns "gpus" from null into [].
  r.GPUs.emplace();
  r.Ollama = report::Ollama{.Loaded = std::vector<Model>{}};
  // Pending isn't set here and still comes out as 0, so unlike Running and Recent it has no null
  // form in this section. The job without a start time gives "startedAt":null.
  r.Comfy =
      report::Comfy{.Running = std::vector<Job>{{.ID = "j"}}, .Recent = std::vector<Finished>{}};
  EXPECT_EQ(
      ToJSON(r),
      R"({"v":1,"state":"stopping","sentAt":"","agent":{"version":""},)"
      R"("host":{"hostname":"","os":null,"cpuModel":null,"cpuPercent":null,)"
      R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},"gpus":[],)"
      R"("ollama":{"reachable":false,"error":null,"version":null,"loaded":[],"installed":null},)"
      R"("comfy":{"reachable":false,"error":null,"version":null,"vramBytes":null,)"
      R"("running":[{"id":"j","startedAt":null}],"pending":0,"recent":[]}})");
}

// Values this large lose digits if they pass through a double on the way. 18446744073709551615,
// for one, would round to 18446744073709551616.
TEST(ToJSON, IntegersAtTheirExtremes) {
  Report r;
  r.V = std::numeric_limits<std::int64_t>::min();
  r.Host.MemUsedBytes = std::numeric_limits<std::uint64_t>::max();
  r.Comfy = report::Comfy{.Pending = std::numeric_limits<std::int64_t>::max()};
  const std::string json = ToJSON(r);
  // The 26 characters are 5 for the opening brace, key and colon, 20 for the number with its sign,
  // and 1 for the comma. Including the comma shows that no digit follows.
  EXPECT_EQ(json.substr(0, 26), R"({"v":-9223372036854775808,)");
  EXPECT_NE(json.find(R"("memUsedBytes":18446744073709551615,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("pending":9223372036854775807,)"), std::string::npos) << json;
}

}  // namespace
}  // namespace velmora::report
