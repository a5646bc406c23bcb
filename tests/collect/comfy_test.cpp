/*
 * Runs the ComfyUI reader against a scripted HTTP server and a clock set by hand, and checks the
 * report it builds from three answers: stats, then queue, then history. The fixture serves good
 * recorded answers from the start, so a test replaces just the route it is about and calls ReadAt
 * with the moment it wants. The fixture's reader remembers the running jobs it has seen, so the
 * order of looks matters: a job gets a start time when an earlier good look did not have it. Tests
 * without the fixture cover a read stopped midway and Answers, which asks for the stats alone.
 */
#include "collect/comfy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "collect/probe.h"
#include "fakes/answers.h"
#include "fakes/clock.h"
#include "fakes/http_server.h"

namespace velmora::collect {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using fakes::Answer;
// Short name for the loader of recorded answers. It takes a path below the test data, and its
// result serves as a whole HTTP body.
const auto kData = fakes::TestData;

// The prompt ids of the recorded queues.
const std::string kA = "3f1c2a5e-8b7d-4e21-9a0c-6d5f4b3e2a10";
const std::string kB = "8e2d4c6a-1f3b-4a5e-b7c9-0d2e4f6a8b1c";
// Missing from the first recorded queue and running in the second, so it stands for a job that
// starts between two looks.
const std::string kC = "c0ffee00-5a5a-4b4b-8c8c-123456789abc";

// 2026-05-01T12:00:00Z plus s seconds.
report::Timestamp At(int s) {
  using namespace std::chrono;
  // Calendar days plus durations give a UTC time with no time zone involved: At(5) is the
  // "2026-05-01T12:00:05Z" expected below.
  return sys_days{year{2026} / May / 1} + 12h + seconds(s);
}

using Jobs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Flattens the running jobs into pairs, so that one comparison covers ids, start times and order.
// A missing list becomes one "<absent>" pair, which keeps it apart from a list that is present but
// empty, equal to Jobs{}.
Jobs RunningOf(const report::Comfy& c) {
  Jobs out;
  if (!c.Running) return {{"<absent>", std::nullopt}};
  for (const auto& j : *c.Running) out.emplace_back(j.ID, j.StartedAt);
  return out;
}

// GoogleTest builds a new fixture for each test, so the reader's memory of seen jobs starts empty
// and doesn't pass from one test to the next.
class ComfyRead : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the server is there to take the routes. With
  // nothing changed, a look finds two running jobs, two pending ones and seven finished ones.
  ComfyRead() {
    ServeStats(200, kData("comfy/system_stats.json"));
    ServeQueue(200, kData("comfy/queue_first.json"));
    ServeHistory(200, kData("comfy/history.json"));
  }
  // Serving a path again replaces its earlier answer, which is how a test changes what the next
  // look sees.
  void ServeStats(int status, std::string body) {
    server_.Route("/system_stats", Answer(status, std::move(body)));
  }
  void ServeQueue(int status, std::string body) {
    server_.Route("/queue", Answer(status, std::move(body)));
  }
  // The route has no query, though the reader asks for "/history?max_items=8". The server's
  // request list keeps the full target.
  void ServeHistory(int status, std::string body) {
    server_.Route("/history", Answer(status, std::move(body)));
  }
  // One Read at the given moment of the fake clock.
  report::Comfy ReadAt(report::Timestamp t) {
    // The time must be set before the read, because the reader stamps newly seen jobs with it.
    clock_.SetWall(t);
    return reader_.Read(Context());
  }
  // The shape of a report after a failed stats or queue request: both lists present but empty, no
  // pending jobs, and no version or memory. That holds even when the stats answered well and the
  // queue then failed, so a report isn't left half filled.
  static void ExpectUnreachable(const report::Comfy& got, const std::string& error) {
    EXPECT_FALSE(got.Reachable);
    EXPECT_EQ(got.Error, error);
    EXPECT_EQ(RunningOf(got), Jobs{});
    // Guards the dereference on the next line. In a helper, a failed ASSERT leaves the helper but
    // not the test that called it.
    ASSERT_TRUE(got.Recent.has_value());
    EXPECT_TRUE(got.Recent->empty());
    EXPECT_EQ(got.Pending, 0);
    EXPECT_EQ(got.Version, std::nullopt);
    EXPECT_EQ(got.VRAMBytes, std::nullopt);
  }

  fakes::HttpServer server_;
  fakes::ManualClock clock_{fakes::ManualClock::time_point{}, At(0)};
  // Has to stay below the server and the clock: members are built in the order of declaration, and
  // this one takes the server's address and the clock. It is also destroyed before them.
  Comfy reader_{server_.Base(), NewAppClient(), clock_};
};

TEST_F(ComfyRead, ReadsStatsQueueAndHistory) {
  report::Comfy got = ReadAt(At(0));
  EXPECT_TRUE(got.Reachable);
  EXPECT_EQ(got.Error, std::nullopt);
  EXPECT_EQ(got.Version, "0.3.10");
  EXPECT_EQ(got.VRAMBytes, 32000000000u);  // the two "cuda" devices, not the "cpu"
  // The first look cannot know when the running jobs started.
  EXPECT_EQ(RunningOf(got), (Jobs{{kA, std::nullopt}, {kB, std::nullopt}}));
  EXPECT_EQ(got.Pending, 2);

  ASSERT_TRUE(got.Recent.has_value());
  struct Want {
    std::string id;
    std::optional<std::string> at;
    bool ok;
    std::int64_t outputs;
  };
  // The rows stand in report order: latest end first, equal ends by id, entries without a time
  // last. Ends are compared in milliseconds but shown in seconds, so the first row leads the next
  // two although the three show 22:13:25.
  const std::vector<Want> want = {
      // 1,700,000,005,999.9 ms is cut to ...999: still 22:13:25, and later than E1 and E2.
      {"e5f6a7b8-c9d0-4e1f-a2b3-c4d5e6f7a8b9", "2023-11-14T22:13:25Z", true, 1},
      // Same end time: the smaller id first. Two images and a node of texts count 2.
      {"1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "2023-11-14T22:13:25Z", true, 2},
      {"7e57d004-2b97-4e7a-b45f-5387367791cd", "2023-11-14T22:13:25Z", false, 0},
      // Only the start message: its time, and OK follows "status_str" alone.
      {"4c3b2a19-0817-4f6e-8d5c-4b3a29180716", "2023-11-14T22:13:20Z", true, 0},
      // Interrupted: the end, not the later cache message.
      {"6a5b4c3d-2e1f-4a9b-8c7d-6e5f4a3b2c1d", "2023-11-14T22:13:15Z", false, 3},
      // No usable time (messages too short, null, out of range, not text): after all
      // entries with a time, by id. An empty "filename" counts, a null one does not.
      {"2d4f6a8c-0e1b-4c3d-9e5f-7a9b1c3d5e7f", std::nullopt, true, 1},
      // No status at all.
      {"9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a", std::nullopt, false, 1},
  };
  // Stops here on a wrong count, since the loop would otherwise index past the end of a shorter
  // list.
  ASSERT_EQ(got.Recent->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const report::Finished& f = (*got.Recent)[i];
    EXPECT_EQ(f.ID, want[i].id);
    EXPECT_EQ(f.FinishedAt, want[i].at);
    EXPECT_EQ(f.OK, want[i].ok);
    EXPECT_EQ(f.Outputs, want[i].outputs);
  }

  std::vector<std::string> targets;
  for (const auto& r : server_.Requests()) targets.push_back(r.target);
  // Checks the order as well as the targets: the queue is asked for after the stats, and the
  // history comes last.
  EXPECT_EQ(targets, (std::vector<std::string>{"/system_stats", "/queue", "/history?max_items=8"}));
}

TEST_F(ComfyRead, AnEndPastTheYear9999IsTheEndButHasNoTime) {
  // 253402300800000 ms is 10000-01-01T00:00:00Z: later than every real time, so the
  // entry sorts first, and the report can't write it.
  ServeHistory(200, R"({
    "b": {"outputs": {}, "status": {"status_str": "success", "completed": true, "messages": [
      ["execution_start", {"timestamp": 1700000000000}],
      ["execution_success", {"timestamp": 253402300800000}]]}},
    "a": {"outputs": {}, "status": {"status_str": "success", "completed": true, "messages": [
      ["execution_success", {"timestamp": 1700000005000}]]}}})");
  report::Comfy got = ReadAt(At(0));
  ASSERT_TRUE(got.Recent.has_value());
  ASSERT_EQ(got.Recent->size(), 2u);
  EXPECT_EQ((*got.Recent)[0].ID, "b");
  // The start message of "b" has a time that could be written, 22:13:20, but it isn't used: once
  // an end is found, a start must not be shown in its place.
  EXPECT_EQ((*got.Recent)[0].FinishedAt, std::nullopt);
  EXPECT_EQ((*got.Recent)[1].ID, "a");
  EXPECT_EQ((*got.Recent)[1].FinishedAt, "2023-11-14T22:13:25Z");
}

TEST_F(ComfyRead, AJobKeepsTheTimeOfTheLookThatFirstSawIt) {
  EXPECT_EQ(RunningOf(ReadAt(At(0))), (Jobs{{kA, std::nullopt}, {kB, std::nullopt}}));

  ServeQueue(200, kData("comfy/queue_second.json"));
  // C was not there at 12:00:00, so it gets the time of this look. A and B stay without one: they
  // were already running at the first look, and a later look can't tell since when.
  EXPECT_EQ(RunningOf(ReadAt(At(5))),
            (Jobs{{kA, std::nullopt}, {kB, std::nullopt}, {kC, "2026-05-01T12:00:05Z"}}));

  ServeQueue(200, kData("comfy/queue_third.json"));
  report::Comfy third = ReadAt(At(10));
  // C keeps 12:00:05 although this look is at 12:00:10.
  EXPECT_EQ(RunningOf(third), (Jobs{{kC, "2026-05-01T12:00:05Z"}}));
  EXPECT_EQ(third.Pending, 0);

  // A and B were forgotten when they left the queue: back again, they are new.
  ServeQueue(200, kData("comfy/queue_second.json"));
  // The list follows the order of the queue and not of the start times, so C comes last with the
  // earliest one.
  EXPECT_EQ(RunningOf(ReadAt(At(15))), (Jobs{{kA, "2026-05-01T12:00:15Z"},
                                             {kB, "2026-05-01T12:00:15Z"},
                                             {kC, "2026-05-01T12:00:05Z"}}));
}

TEST_F(ComfyRead, AFailedQueueKeepsTheMemoryOfSeenJobs) {
  ReadAt(At(0));
  ServeQueue(200, kData("comfy/queue_second.json"));
  EXPECT_EQ(RunningOf(ReadAt(At(5))).back(), (Jobs::value_type{kC, "2026-05-01T12:00:05Z"}));

  ServeQueue(500, "500 Internal Server Error");
  // The "queue: " in front tells which request failed. An error from the stats request carries no
  // such prefix.
  ExpectUnreachable(ReadAt(At(10)), "queue: HTTP 500");
  ServeQueue(200, "<html>proxy error</html>");
  // Status 200 with a body that isn't JSON gets a text of its own, as another program may be
  // listening on that port.
  ExpectUnreachable(ReadAt(At(12)), "queue: unexpected answer: is this the right port?");
  EXPECT_EQ(server_.Requests().back().target, "/queue");  // no history after a failed queue

  ServeQueue(200, kData("comfy/queue_third.json"));
  // The time tells the possible behaviours apart. Had a failed queue cleared the memory, this
  // would be a first look and C would have no time; had it counted as an empty queue, C would be
  // new at 12:00:15.
  EXPECT_EQ(RunningOf(ReadAt(At(15))), (Jobs{{kC, "2026-05-01T12:00:05Z"}}));
}

TEST_F(ComfyRead, AFailedSystemStatsForgetsSeenJobs) {
  ReadAt(At(0));
  ServeQueue(200, kData("comfy/queue_second.json"));
  ReadAt(At(5));

  ServeStats(503, "");
  ExpectUnreachable(ReadAt(At(10)), "HTTP 503");
  // A failed stats request ends the look, so neither the queue nor the history is asked for.
  EXPECT_EQ(server_.Requests().back().target, "/system_stats");

  // The next good look is a first look again.
  ServeStats(200, kData("comfy/system_stats.json"));
  EXPECT_EQ(RunningOf(ReadAt(At(15))),
            (Jobs{{kA, std::nullopt}, {kB, std::nullopt}, {kC, std::nullopt}}));
  // One more look shows that "start unknown" is itself remembered: the jobs don't take 12:00:20 as
  // their start.
  EXPECT_EQ(RunningOf(ReadAt(At(20))),
            (Jobs{{kA, std::nullopt}, {kB, std::nullopt}, {kC, std::nullopt}}));
}

TEST_F(ComfyRead, NotRunningIsUnreachableWithEmptyLists) {
  // A port where nothing listens makes the first request fail at once. This reader is a separate
  // one, so the fixture's server plays no part.
  Comfy down{"http://127.0.0.1:" + std::to_string(fakes::ClosedPort()), NewAppClient()};
  ExpectUnreachable(down.Read(Context()), "connection refused");
}

TEST_F(ComfyRead, QueueEntriesWithoutAnIdAreLeftOutButPendingCountsAll) {
  // A first look at a queue without A is needed here. It makes A new in the next look, so that A
  // gets a time; as part of the first look it would have none.
  ServeQueue(200, kData("comfy/queue_third.json"));
  ReadAt(At(0));
  // Not an array, one element, a number or null for the id; and A twice.
  ServeQueue(200, kData("comfy/queue_odd.json"));
  report::Comfy got = ReadAt(At(7));
  // An id that stands twice in the queue is reported twice, with one start time, and not folded
  // into one job.
  EXPECT_EQ(RunningOf(got), (Jobs{{kA, "2026-05-01T12:00:07Z"}, {kA, "2026-05-01T12:00:07Z"}}));
  EXPECT_EQ(got.Pending, 5);
}

// An absent figure and a zero differ: without a number from a "cuda" device the memory is absent,
// while a device that says 0 gives 0. The device type must match in lower case, but the keys match
// in capitals too. The sum stops at the largest 64-bit value: 18446744073709551615 + 1 would
// otherwise wrap to 0 and report a big machine as one without memory.
TEST_F(ComfyRead, VersionAndCudaMemory) {
  const struct {
    const char* name;
    std::string stats;
    std::optional<std::string> version;
    std::optional<std::uint64_t> vram;
  } cases[] = {
      {"type in capitals",
       R"({"system":{"comfyui_version":"0.3.10"},"devices":[{"type":"CUDA","torch_vram_total":24000000000}]})",
       "0.3.10", std::nullopt},
      {"only a cpu",
       R"({"system":{"comfyui_version":"0.3.10"},"devices":[{"name":"cpu","type":"cpu","torch_vram_total":68560273408}]})",
       "0.3.10", std::nullopt},
      {"no devices", R"({"system":{"comfyui_version":"0.3.10"},"devices":[]})", "0.3.10",
       std::nullopt},
      {"a cuda device without the figure",
       R"({"system":{},"devices":[{"type":"cuda"},{"type":"cuda","torch_vram_total":null},{"type":"cuda","torch_vram_total":8000000000}]})",
       std::nullopt, 8000000000u},
      {"a cuda device with none", R"({"devices":[{"type":"cuda","torch_vram_total":0}]})",
       std::nullopt, 0u},
      {"sums that would wrap stop at the top",
       R"({"devices":[{"type":"cuda","torch_vram_total":18446744073709551615},{"type":"cuda","torch_vram_total":1}]})",
       std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"an empty version stays empty", R"({"system":{"comfyui_version":""}})", "", std::nullopt},
      {"a null version", R"({"system":{"comfyui_version":null}})", std::nullopt, std::nullopt},
      {"keys in other letters",
       R"({"System":{"ComfyUI_Version":"0.2.7"},"DEVICES":[{"Type":"cuda","Torch_VRAM_Total":5}]})",
       "0.2.7", 5u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeStats(200, c.stats);
    report::Comfy got = ReadAt(At(0));
    EXPECT_TRUE(got.Reachable);
    EXPECT_EQ(got.Error, std::nullopt);
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(got.VRAMBytes, c.vram);
  }
  // A negative figure makes the whole answer unusable. It is not skipped the way a null figure is,
  // and the look counts as failed.
  ServeStats(200, R"({"devices":[{"type":"cuda","torch_vram_total":-1}]})");
  ExpectUnreachable(ReadAt(At(0)), "unexpected answer: is this the right port?");
}

// The history is the last request and its failure is not reported: the report stays reachable,
// without an error, and keeps what the stats and the queue gave. One entry with bad outputs is
// enough to drop the whole history, good entries included.
TEST_F(ComfyRead, AFailedHistoryLeavesRecentEmptyAndTheRestAsRead) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"an entry whose outputs are not an object", 200, kData("comfy/history_bad_outputs.json")},
      {"an error status", 500, ""},
      {"a list for the history", 200, "[]"},
      {"a web page", 200, "<html></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeHistory(c.status, c.body);
    report::Comfy got = ReadAt(At(0));
    EXPECT_TRUE(got.Reachable);
    EXPECT_EQ(got.Error, std::nullopt);
    EXPECT_EQ(got.Version, "0.3.10");
    EXPECT_EQ(got.Pending, 2);
    EXPECT_EQ(RunningOf(got).size(), 2u);
    ASSERT_TRUE(got.Recent.has_value());
    EXPECT_TRUE(got.Recent->empty());
  }
  // An object without entries is a good answer, and it gives the same present but empty list as a
  // failed history.
  ServeHistory(200, "{}");
  report::Comfy empty = ReadAt(At(0));
  ASSERT_TRUE(empty.Recent.has_value());
  EXPECT_TRUE(empty.Recent->empty());
}

// prefix followed by n. (GCC 12 warns falsely about a short literal + a
// temporary std::string at -O3.)
std::string Named(std::string_view prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// A finished entry under id, ended s seconds after 2023-11-14T22:13:20Z.
std::string Entry(const std::string& id, int s, std::string_view outputs = "{}") {
  // Gives one member of a JSON object, without braces or comma around it, so the caller joins
  // them. The id goes in unescaped and must hold no quote or backslash. The time is in
  // milliseconds: s = 11 gives 1700000011000, which is 22:13:31, and 1000LL makes the product 64
  // bits wide.
  return "\"" + id + R"(":{"outputs":)" + std::string(outputs) +
         R"(,"status":{"status_str":"success","completed":true,"messages":[)"
         R"(["execution_success",{"timestamp":)" +
         std::to_string(1700000000000 + 1000LL * s) + "}]]}}";
}

TEST_F(ComfyRead, KeepsTheNewestTenFinishedAndTheFirstSixteenRunning) {
  std::string history = "{";
  for (int i = 0; i < 12; ++i) {
    // 5 and 12 share no factor, so this takes each value from 0 to 11 once: 0, 5, 10, 3, 8, 1 and
    // so on. The order in the answer then differs from the order of the times.
    const int n = i * 5 % 12;  // out of order
    if (i > 0) history += ',';
    history += Entry(Named("j", 100 + n), n);
  }
  ServeHistory(200, history + "}");
  std::string queue = R"({"queue_running":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) queue += ',';
    // For i = 3 this writes [3,"r103",{},{},[]]. The id is the second element of a queue entry.
    queue += Named("[", i) + Named(R"(,"r)", 100 + i) + R"(",{},{},[]])";
  }
  ServeQueue(200, queue + R"(],"queue_pending":[[1],[2],[3]]})");

  report::Comfy got = ReadAt(At(0));
  ASSERT_TRUE(got.Recent.has_value());
  std::vector<std::string> recent;
  for (const auto& f : *got.Recent) recent.push_back(f.ID);
  // Entry j100 + n ends n seconds after the base time, so j111 is the newest, and the two oldest,
  // j100 and j101, fall away.
  EXPECT_EQ(recent, (std::vector<std::string>{"j111", "j110", "j109", "j108", "j107", "j106",
                                              "j105", "j104", "j103", "j102"}));
  EXPECT_EQ(got.Recent->front().FinishedAt, "2023-11-14T22:13:31Z");
  Jobs want;
  for (int i = 0; i < 16; ++i) want.emplace_back(Named("r", 100 + i), std::nullopt);
  // The cut keeps the head of the queue as it stands, r100 to r115. r116 to r119 are dropped.
  EXPECT_EQ(RunningOf(got), want);
  // Pending entries are counted by the list's length, so these count although they hold a single
  // number and no id.
  EXPECT_EQ(got.Pending, 3);
}

// JSON text may repeat a name in one object, and the later value does not simply win. Objects
// merge into what was read before, from the id down to its status, outputs and nodes, while an
// array replaces the earlier one of its name. So in node 9, images x and y followed by images z
// count 1, but images x followed by gifs y and z count 3.
TEST_F(ComfyRead, RepeatedNamesInTheHistoryMergeIntoTheEarlierValue) {
  using Recent = std::vector<std::tuple<std::string, std::optional<std::string>, bool, int>>;
  // Ends at 22:13:25 and has no "completed" key, so OK in these cases rests on the status text.
  const std::string success5 =
      R"({"status_str":"success","messages":[["execution_success",{"timestamp":1700000005000}]]})";
  // One case has node "1" with kind "0x" and node "10" with kind "x". Run together, both pairs
  // read "10x", so a reader that stored them joined would lose both files when node 1 becomes
  // null. File y must stay, which gives 1.
  const struct {
    const char* name;
    std::string history;
    // What a null does depends on its place. For a repeated id it changes nothing; as a status it
    // takes away the time and OK; as outputs or as a node it drops the files read there so far.
    // Later values then start from nothing: images x, null, gifs y and z give 2.
    Recent want;
  } cases[] = {
      {"an id again adds its outputs to the earlier status",
       R"({"a":{"status":)" + success5 +
           R"(},"b":{},)"
           R"("a":{"outputs":{"9":{"images":[{"filename":"x"}]}}}})",
       {{"a", "2023-11-14T22:13:25Z", true, 1}, {"b", std::nullopt, false, 0}}},
      {"an id again with a null status drops it",
       R"({"a":{"status":)" + success5 +
           R"(,"outputs":{"9":{"images":[{"filename":"x"}]}}},)"
           R"("a":{"status":null}})",
       {{"a", std::nullopt, false, 1}}},
      {"an id again with other messages keeps the earlier status text",
       R"({"a":{"status":)" + success5 +
           R"(},)"
           R"("a":{"status":{"messages":[["execution_start",{"timestamp":1700000000000}]]}}})",
       {{"a", "2023-11-14T22:13:20Z", true, 0}}},
      {"a kind again replaces its files",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"},{"filename":"y"}],)"
       R"("images":[{"filename":"z"}]}}}})",
       {{"a", std::nullopt, false, 1}}},
      {"a node again adds other kinds",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"}]},)"
       R"("9":{"gifs":[{"filename":"y"},{"filename":"z"}]}}}})",
       {{"a", std::nullopt, false, 3}}},
      {"a node again as null empties it",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"}]},"8":{"images":[{"filename":"y"}]},)"
       R"("9":null}}})",
       {{"a", std::nullopt, false, 1}}},
      {"outputs again merge node by node",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"}]}},)"
       R"("outputs":{"9":{"images":[],"gifs":[{"filename":"y"}]}}}})",
       {{"a", std::nullopt, false, 1}}},
      {"an id again replaces a kind it repeats",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"},{"filename":"y"}]}}},)"
       R"("a":{"outputs":{"9":{"images":[{"filename":"z"}]}}}})",
       {{"a", std::nullopt, false, 1}}},
      {"an id again keeps the files of other nodes",
       R"({"a":{"outputs":{"8":{"images":[{"filename":"x"}]}}},)"
       R"("a":{"outputs":{"9":{"images":[{"filename":"y"}]}}}})",
       {{"a", std::nullopt, false, 2}}},
      {"an id again with null outputs drops its files",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"}]}}},"a":{"outputs":null}})",
       {{"a", std::nullopt, false, 0}}},
      {"an id again as null changes nothing",
       R"({"a":{"status":)" + success5 +
           R"(,"outputs":{"9":{"images":[{"filename":"x"}]}}},"a":null})",
       {{"a", "2023-11-14T22:13:25Z", true, 1}}},
      {"a node emptied and read again holds only its new kinds",
       R"({"a":{"outputs":{"9":{"images":[{"filename":"x"}]},"9":null,)"
       R"("9":{"gifs":[{"filename":"y"},{"filename":"z"}]}}}})",
       {{"a", std::nullopt, false, 2}}},
      {"nodes whose names run into their kinds stay apart",
       R"({"a":{"outputs":{"1":{"0x":[{"filename":"x"}]},"10":{"x":[{"filename":"y"}]},)"
       R"("1":null}}})",
       {{"a", std::nullopt, false, 1}}},
      {"messages again replace the earlier ones",
       R"({"a":{"status":{"messages":[["execution_success",{"timestamp":1700000005000}]],)"
       R"("messages":[["execution_start",{"timestamp":1700000000000}]]}}})",
       {{"a", "2023-11-14T22:13:20Z", false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeHistory(200, c.history);
    report::Comfy got = ReadAt(At(0));
    ASSERT_TRUE(got.Recent.has_value());
    Recent recent;
    for (const auto& f : *got.Recent) {
      recent.emplace_back(f.ID, f.FinishedAt, f.OK, static_cast<int>(f.Outputs));
    }
    // Compares whole lists, so an extra entry or a wrong order fails as well as a wrong field.
    EXPECT_EQ(recent, c.want);
  }
}

TEST_F(ComfyRead, AHistoryThatRepeatsAnIdAmongVeryManyIsRefused) {
  std::string history = "{";
  // Writes 50,001 different ids, x0 to x50000, each with a comma after it, so the text can take
  // one more entry and the closing brace. Both answers below are made from it.
  for (int i = 0; i <= 50'000; ++i) history += Named(R"("x)", i) + R"(":{},)";
  ServeHistory(200, history + R"("x7":{}})");
  report::Comfy got = ReadAt(At(0));
  EXPECT_TRUE(got.Reachable);
  EXPECT_EQ(got.Error, std::nullopt);
  ASSERT_TRUE(got.Recent.has_value());
  // The repeat of x7 is refused like a failed history, though a small history with a repeated id
  // is merged. The rest of the report is unaffected.
  EXPECT_TRUE(got.Recent->empty());

  // Without the repeat it reads.
  ServeHistory(200, history + R"("y":{}})");
  got = ReadAt(At(0));
  ASSERT_TRUE(got.Recent.has_value());
  // This answer has just as many entries, so the repeat and not the size caused the refusal. None
  // has a time, and the cap of ten still holds.
  EXPECT_EQ(got.Recent->size(), 10u);
}

TEST(ComfyStop, AStopWhileTheHistoryIsReadEndsTheRead) {
  std::string history = "{";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) history += ',';
    history += Entry(Named("h", i), i, R"({"9":{"images":[{"filename":"x"}]}})");
  }
  // The fake client looks answers up by full target, query included. An empty object is enough for
  // Read to count the stats and the queue as answered, although Answers would not take it for
  // ComfyUI.
  const std::map<std::string, std::string> answers = {
      {"/system_stats", "{}"}, {"/queue", "{}"}, {"/history?max_items=8", history + "}"}};
  const Context ctx = Context().WithCancel();
  // The client replies from the map, so nothing has to listen at this address. It is also told at
  // which target to stop ctx, the same context the read runs under.
  Comfy reader{"http://127.0.0.1:8188",
               std::make_shared<fakes::CancellingClient>(answers, "/history?max_items=8", ctx)};
  report::Comfy got = reader.Read(ctx);
  // The stop comes after the stats and the queue were read, so their result stands. The history is
  // given up whole, not cut to the entries read so far.
  EXPECT_TRUE(got.Reachable);
  ASSERT_TRUE(got.Recent.has_value());
  EXPECT_TRUE(got.Recent->empty());

  // Without the stop the same answers read.
  Comfy calm{"http://127.0.0.1:8188",
             std::make_shared<fakes::CancellingClient>(answers, "/none", Context())};
  got = calm.Read(Context());
  ASSERT_TRUE(got.Recent.has_value());
  EXPECT_EQ(got.Recent->size(), 10u);
}

TEST_F(ComfyRead, TheThreeRequestsShareOneTwoSecondDeadline) {
  // Either delay fits into 2 s by itself, but together they need 2.5 s. The queue can fail here
  // only if the time spent on the stats counts against it.
  server_.Route("/system_stats", Answer(200, kData("comfy/system_stats.json"), 1500ms));
  server_.Route("/queue", Answer(200, kData("comfy/queue_first.json"), 1000ms));
  // The wait is measured in real time, since the fixture's clock stands still during the read.
  const auto start = steady_clock::now();
  report::Comfy got = ReadAt(At(0));
  const auto took = steady_clock::now() - start;
  ExpectUnreachable(got, "queue: no answer in 2 s");
  // The lower bound leaves 100 ms for timer slack. The upper one is wide for slow machines, and
  // the error text is what proves the shared deadline.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ComfyRead, AnswersLeavesTheMemoryAlone) {
  ReadAt(At(0));
  EXPECT_TRUE(reader_.Answers(Context()));
  ServeStats(404, "");
  EXPECT_FALSE(reader_.Answers(Context()));  // a failure here is not a failed look

  ServeStats(200, kData("comfy/system_stats.json"));
  ServeQueue(200, kData("comfy/queue_second.json"));
  // C gets a time, so this was not a first look: the failed Answers left the memory as it was. A
  // failed stats request within Read would have cleared it and left C without a time.
  EXPECT_EQ(RunningOf(ReadAt(At(5))),
            (Jobs{{kA, std::nullopt}, {kB, std::nullopt}, {kC, "2026-05-01T12:00:05Z"}}));
}

// Answers needs a version that isn't empty or at least one device of whatever type. Valid JSON
// with neither could come from some other server, so it is not enough.
TEST(ComfyAnswers, AVersionOrADeviceIsComfyUI) {
  const struct {
    const char* name;
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {"a recorded answer", 200, kData("comfy/system_stats.json"), true},
      {"an empty object", 200, "{}", false},
      {"one device and no version", 200, R"({"devices":[{"type":"cpu"}]})", true},
      {"a version and no devices", 200, R"({"system":{"comfyui_version":"0.3.10"}})", true},
      {"an empty version and no devices", 200, R"({"system":{"comfyui_version":""},"devices":[]})",
       false},
      {"a null version", 200, R"({"system":{"comfyui_version":null},"devices":null})", false},
      {"some other JSON server", 200, R"({"status":"ok","uptime":1234})", false},
      {"a web page", 200, "<html></html>", false},
      {"not found", 404, R"({"detail":"Not Found"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list, so the count below belongs to
    // this one call.
    fakes::HttpServer srv;
    srv.Route("/system_stats", Answer(c.status, c.body));
    Comfy reader{srv.Base(), NewAppClient()};
    EXPECT_EQ(reader.Answers(Context()), c.want);
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].target, "/system_stats");
  }
  Comfy down{"http://127.0.0.1:" + std::to_string(fakes::ClosedPort()), NewAppClient()};
  EXPECT_FALSE(down.Answers(Context()));
}

}  // namespace
}  // namespace velmora::collect
