#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collect/probe.h"
#include "fakes/clock.h"
#include "fakes/http_server.h"
#include "fakes/log_lines.h"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::Recorded;
using fakes::Reply;

struct FakeHost : collect::Host {
  report::Host Read() override {
    report::Host h;
    h.Hostname = "gaming-pc";
    h.CPUPercent = 12.5;
    return h;
  }
};

struct FakeGPUs : collect::GPUs {
  std::vector<report::GPU> Read() override {
    report::GPU g;
    g.Index = 0;
    g.Name = "NVIDIA GeForce RTX 4090";
    return {g};
  }
  void Close() override {}
};

report::Timestamp FixedNow() {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{2026y / 5 / 1} + 12h);
}

std::shared_ptr<Collector> MakeCollector(std::shared_ptr<collect::Ollama> ollama = nullptr) {
  auto c = std::make_shared<Collector>();
  c->Version = "0.1.0";
  c->Host = std::make_shared<FakeHost>();
  c->GPUs = std::make_shared<FakeGPUs>();
  c->Ollama = std::move(ollama);
  c->Now = FixedNow;
  return c;
}

Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// An agent wired to a dashboard at base.
struct Rig {
  std::shared_ptr<fakes::LogLines> log = std::make_shared<fakes::LogLines>();
  Agent agent;
  explicit Rig(const std::string& base, std::shared_ptr<Collector> c = MakeCollector()) {
    agent.Collector = std::move(c);
    agent.Client = dashboard::Client::New(base, "0.1.0");
    agent.Token = "tok-1";
    agent.Log = log;
  }
};

TEST(Clamp, IntervalsFromTheDashboard) {
  struct Case {
    std::int64_t in;
    std::chrono::seconds want;
  };
  for (auto c : {Case{-3, 5s}, Case{0, 5s}, Case{1, 2s}, Case{2, 2s}, Case{30, 30s},
                 Case{300, 300s}, Case{301, 300s}, Case{1000, 300s}}) {
    EXPECT_EQ(clamp(c.in), c.want) << c.in;
  }
}

TEST(Send, IntervalComesFromTheAnswer) {
  HttpServer dash;
  std::atomic<int> n = 0;
  const char* answers[] = {R"({"ok":true,"intervalSeconds":30})",
                           R"({"ok":true,"intervalSeconds":1})", R"({"ok":true})",
                           R"({"OK":true,"INTERVALSECONDS":1000})"};
  dash.Route("/api/agents/report", [&](const Recorded&) { return Json(200, answers[n++ % 4]); });
  Rig rig(dash.Base() + "//");
  EXPECT_EQ(rig.agent.Send(Context()), 30s);
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Send(Context()), 300s);
  EXPECT_TRUE(rig.log->get().empty());

  auto reqs = dash.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agents/report");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(
      reqs[0].body,
      R"({"v":1,"state":"running","sentAt":"2026-05-01T12:00:00Z","agent":{"version":"0.1.0"},)"
      R"("host":{"hostname":"gaming-pc","os":null,"cpuModel":null,"cpuPercent":12.5,)"
      R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},)"
      R"("gpus":[{"index":0,"name":"NVIDIA GeForce RTX 4090","driver":null,"loadPercent":null,)"
      R"("memUsedBytes":null,"memTotalBytes":null,"temperatureC":null,"powerWatts":null,)"
      R"("powerLimitWatts":null,"fanPercent":null}],"ollama":null,"comfy":null})");
}

TEST(Send, UnreachableDashboardBacksOffAndWarnsFromTheThirdFailure) {
  HttpServer dash;
  std::atomic<bool> up = false;
  dash.Route("/api/agents/report", [&](const Recorded&) {
    return up ? Json(200, R"({"ok":true,"intervalSeconds":2})") : Json(502, "");
  });
  Rig rig(dash.Base());
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(rig.agent.Send(Context()));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  std::string warning = "warning: Can't reach the dashboard at " + dash.Base() +
                        ": the dashboard answered 502: Bad Gateway";
  EXPECT_EQ(rig.log->get(), std::vector<std::string>{warning});

  up = true;
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{warning, "Reporting to the dashboard again."}));
  EXPECT_EQ(rig.agent.failures(), 0);

  // With a 2-second interval the back-off runs 2, 4, 8, 16, 32, 60.
  up = false;
  delays.clear();
  for (int i = 0; i < 7; ++i) delays.push_back(rig.agent.Send(Context()));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST(Send, NoAnswerAtAllIsCountedLikeAnyFailure) {
  Rig rig("http://127.0.0.1:" + std::to_string(fakes::ClosedPort()));
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Send(Context()), 10s);
  EXPECT_TRUE(rig.log->get().empty());
  EXPECT_EQ(rig.agent.Send(Context()), 20s);
  auto lines = rig.log->get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: Can't reach the dashboard at http://127.0.0.1:", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("tok-1"), std::string::npos) << "the token must never be logged";
}

TEST(Send, RefusalsByStatus) {
  HttpServer dash;
  std::mutex mu;
  std::vector<Reply> script;
  dash.Route("/api/agents/report", [&](const Recorded&) {
    std::lock_guard lock(mu);
    Reply r = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return r;
  });
  auto play = [&](std::vector<Reply> s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  };
  Rig rig(dash.Base());

  play({Json(400, R"({"error":"bad report","issues":["gpus: too many","host: missing"]})")});
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  play({Json(403, "")});
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  play({Json(429, "")});
  EXPECT_EQ(rig.agent.Send(Context()), 30s);
  EXPECT_EQ(rig.agent.failures(), 0);
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: the dashboard answered 400: bad report (gpus: too many; host: missing)",
                "warning: This PC is paused on the dashboard, so its reports are refused. Turn it "
                "back on from the dashboard.",
                "warning: the dashboard answered 429: Too Many Requests"}));

  // Two failures, a 403, one more failure: the count reaches three.
  play({Json(500, ""), Json(500, ""), Json(403, ""), Json(500, "")});
  rig.log->clear();
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Send(Context()), 10s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  EXPECT_EQ(rig.agent.Send(Context()), 20s);
  auto lines = rig.log->get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "warning: Can't reach the dashboard at " + dash.Base() +
                          ": the dashboard answered 500: Internal Server Error");
}

TEST(Send, LongIntervalStillRetriesWithinAMinute) {
  HttpServer dash;
  std::atomic<int> n = 0;
  dash.Route("/api/agents/report", [&](const Recorded&) {
    return n++ == 0 ? Json(200, R"({"intervalSeconds":300})") : Json(503, "");
  });
  Rig rig(dash.Base());
  EXPECT_EQ(rig.agent.Send(Context()), 300s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
}

TEST(Send, UnknownTokenReloadsFromTheSettings) {
  HttpServer dash;
  dash.Route("/api/agents/report", [&](const Recorded& r) {
    return r.header("Authorization") == "Bearer tok-2" ? Json(200, R"({"ok":true})")
                                                       : Json(401, "not json");
  });
  Rig rig(dash.Base());
  std::string stored = "tok-1";
  rig.agent.Reload = [&] { return std::pair<std::string, Error>(stored, Error()); };

  // The settings still hold the same token: warn once, retry every minute.
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  // A failed reading counts as an unchanged token.
  rig.agent.Reload = [&] { return std::pair<std::string, Error>("", Error("unreadable")); };
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  // Paired again: the next report goes at once with the new token.
  stored = "tok-2";
  rig.agent.Reload = [&] { return std::pair<std::string, Error>(stored, Error()); };
  EXPECT_EQ(rig.agent.Send(Context()), 0s);
  EXPECT_EQ(rig.agent.Token, "tok-2");
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: The dashboard doesn't know this PC's token. Make a new pairing code on "
                "the dashboard's AI machines page, then run velmora-agent pair again.",
                "Using the token from pairing again.", "Reporting to the dashboard again."}));
}

TEST(Send, AbandonedSendReturnsZeroAndChangesNothing) {
  Reply slow = Json(500, "");
  slow.delay = 5s;
  HttpServer dash;
  dash.Route("/api/agents/report", [slow](const Recorded&) { return slow; });
  Rig rig(dash.Base());
  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    dash.AwaitRequests(1, 10s);
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_EQ(rig.agent.Send(ctx), 0s);
  canceller.join();
  EXPECT_LT(Context::Clock::now() - start, 2s);
  EXPECT_EQ(rig.agent.failures(), 0);
  EXPECT_TRUE(rig.log->get().empty());
}

// Waits, within a generous bound, until the dashboard has seen n reports.
std::vector<Recorded> AwaitReports(const HttpServer& dash, std::size_t n) {
  return dash.AwaitRequests(n, 10s);
}

std::string StateOf(const Recorded& r) {
  auto at = r.body.find(R"("state":")");
  if (at == std::string::npos) return "";
  at += 9;
  return r.body.substr(at, r.body.find('"', at) - at);
}

TEST(Run, FirstReportAtOnceThenStopSaysGoodbye) {
  HttpServer dash;
  dash.Route("/api/agents/report", [](const Recorded&) { return Json(200, R"({"ok":true})"); });
  auto ollama = std::make_shared<collect::Ollama>();
  ollama->Base = "http://127.0.0.1:" + std::to_string(fakes::ClosedPort());
  ollama->Client = collect::NewAppClient();
  Rig rig(dash.Base(), MakeCollector(ollama));
  EventQueue events(1);
  auto start = Context::Clock::now();
  std::thread loop([&] { rig.agent.Run(Context(), events); });
  auto first = AwaitReports(dash, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LT(Context::Clock::now() - start, 3s);
  EXPECT_EQ(StateOf(first[0]), "running");
  EXPECT_NE(first[0].body.find(R"("ollama":{"reachable":false,"error":"connection refused")"),
            std::string::npos)
      << first[0].body;

  events.Put(Event::Stop);
  loop.join();
  auto all = dash.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(StateOf(all[1]), "stopping");
  EXPECT_NE(all[1].body.find(R"("ollama":null,"comfy":null})"), std::string::npos) << all[1].body;
  EXPECT_TRUE(rig.log->get().empty());
}

TEST(Run, SleepAbandonsTheSendAndWaitsForWake) {
  HttpServer dash;
  std::atomic<int> running = 0;
  dash.Route("/api/agents/report", [&](const Recorded& r) {
    if (StateOf(r) == "running" && running++ == 0) {
      Reply slow = Json(200, R"({"ok":true})");
      slow.delay = 8s;  // abandoned by the Sleep below
      return slow;
    }
    return Json(200, R"({"ok":true,"intervalSeconds":300})");
  });
  Rig rig(dash.Base());
  EventQueue events(4);
  std::thread loop([&] { rig.agent.Run(Context(), events); });
  ASSERT_EQ(AwaitReports(dash, 1).size(), 1u);

  auto slept = Context::Clock::now();
  events.Put(Event::Sleep);
  auto reqs = AwaitReports(dash, 2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_LT(Context::Clock::now() - slept, 1500ms);
  EXPECT_EQ(StateOf(reqs[1]), "sleeping");

  events.Put(Event::Wake);
  reqs = AwaitReports(dash, 3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(StateOf(reqs[2]), "running");

  events.Put(Event::Stop);
  loop.join();
  reqs = dash.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(StateOf(reqs[3]), "stopping");
}

TEST(Run, StopWithASilentDashboardWarnsAfterThreeSeconds) {
  fakes::SilentServer dash;
  Rig rig(dash.Base());
  EventQueue events(1);
  events.Put(Event::Stop);  // before the loop starts: handled at once
  auto start = Context::Clock::now();
  rig.agent.Run(Context(), events);
  auto took = Context::Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  auto lines = rig.log->get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: Couldn't tell the dashboard the agent is stopping: ", 0), 0u)
      << lines[0];
}

TEST(Run, EndOfTheContextReturnsWithoutAnotherReport) {
  HttpServer dash;
  dash.Route("/api/agents/report",
             [](const Recorded&) { return Json(200, R"({"intervalSeconds":300})"); });
  Rig rig(dash.Base());
  EventQueue events(1);
  Context ctx = Context().WithCancel();
  std::thread loop([&] { rig.agent.Run(ctx, events); });
  ASSERT_EQ(AwaitReports(dash, 1).size(), 1u);
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(dash.Requests().size(), 1u);
}

TEST(EventQueue, PutUntilWaitsForRoomUntilTheDeadline) {
  fakes::ManualClock clock;
  EventQueue queue(1);
  ASSERT_TRUE(queue.TryPut(Event::Sleep));

  // Room comes before the deadline: the put goes through.
  std::thread taker([&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    EXPECT_EQ(queue.TryTake(), Event::Sleep);
  });
  EXPECT_TRUE(queue.PutUntil(Event::Stop, clock.Now() + std::chrono::seconds(5), clock));
  taker.join();

  // No room, and the clock passes the deadline: the put gives up.
  std::thread mover([&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.Advance(std::chrono::seconds(5));
  });
  EXPECT_FALSE(queue.PutUntil(Event::Wake, clock.Now() + std::chrono::seconds(5), clock));
  mover.join();
  EXPECT_EQ(queue.TryTake(), Event::Stop);
  EXPECT_EQ(queue.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace velmora::agent
