/*
 * Drives the agent's reporting code against scripted HTTP transports and a manual clock, checking
 * the delays, requests, log lines and threads that result. Rig joins an Agent to a fake dashboard,
 * and Running puts that agent's loop in a second thread, which the tests steer through its event
 * queue. The Send and Collect tests call those methods directly, without the loop. In the loop
 * tests the answers are set before the loop starts, and the clock is moved only once the loop is
 * known to be waiting on it. The few limits that run in real time are cut to 20 ms.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/clock.h"
#include "fakes/log_lines.h"
#include "fakes/transport.h"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using fakes::ManualClock;
using fakes::Transport;
using Step = Transport::Step;

constexpr const char* kDash = "https://dash.test";
// Script and Route go by the full URL, so this has to stay equal to kDash plus the path the client
// posts to.
constexpr const char* kReportURL = "https://dash.test/api/agents/report";

// Counts the readings, so that a test can tell their order.
struct Order {
  // Handed out by post-increment: the first reader gets 0 and the second 1.
  std::atomic<int> next = 0;
};

// Gives a fixed reading. What it leaves unset shows up as null in the body that the first Send
// test compares.
struct FakeHost : collect::Host {
  explicit FakeHost(Order* o = nullptr) : order(o) {}
  report::Host Read() override {
    if (order) at = order->next++;
    report::Host h;
    h.Hostname = "gaming-pc";
    h.CPUPercent = 12.5;
    return h;
  }
  // Not owned, and may be null; a given Order has to outlive the fake.
  Order* order;
  // Stays -1 until a Read with an Order, so an unread host can't pass for the first one.
  int at = -1;
};

struct FakeGPUs : collect::GPUs {
  explicit FakeGPUs(Order* o = nullptr) : order(o) {}
  std::vector<report::GPU> Read() override {
    if (order) at = order->next++;
    report::GPU g;
    g.Index = 0;
    g.Name = "NVIDIA GeForce RTX 4090";
    return {g};
  }
  void Close() override {}
  Order* order;
  int at = -1;
};

// Dates every report and job 2026-05-01T12:00:00Z; the rigs' clocks move apart
// from it.
const ManualClock kFixed;

// Sets no application readers, so "ollama" and "comfy" are null in its reports unless a test adds
// them with WatchBoth or by hand.
std::shared_ptr<Collector> MakeCollector() {
  auto c = std::make_shared<Collector>();
  c->Version = "0.1.0";
  c->Host = std::make_shared<FakeHost>();
  c->GPUs = std::make_shared<FakeGPUs>();
  // Only the address is kept here; kFixed lives at namespace scope and so outlasts the collectors.
  c->clock = &kFixed;
  return c;
}

// Local applications behind one scripted client, as the assembly shares one.
constexpr const char* kOllama = "http://127.0.0.1:11434";
constexpr const char* kComfy = "http://127.0.0.1:8188";

// Answers the three addresses the Ollama reader asks. A test may route one of them again
// afterwards, and its handler then takes the place of this one.
void ServeOllama(Transport& apps) {
  apps.Route(std::string(kOllama) + "/api/version",
             [](const http::Request&) { return Transport::Json(200, R"({"version":"0.5.7"})"); });
  apps.Route(std::string(kOllama) + "/api/ps",
             [](const http::Request&) { return Transport::Json(200, R"({"models":[]})"); });
  // The single empty entry is enough to be counted: the Collect test expects Installed to be 1.
  apps.Route(std::string(kOllama) + "/api/tags",
             [](const http::Request&) { return Transport::Json(200, R"({"models":[{}]})"); });
}

void ServeComfy(Transport& apps) {
  apps.Route(std::string(kComfy) + "/system_stats", [](const http::Request&) {
    return Transport::Json(200, R"({"system":{"comfyui_version":"0.3.10"},"devices":[]})");
  });
  apps.Route(std::string(kComfy) + "/queue", [](const http::Request&) {
    return Transport::Json(200, R"({"queue_running":[],"queue_pending":[]})");
  });
  // The query is part of the route's address, so a different max_items in the reader needs the
  // same change here.
  apps.Route(std::string(kComfy) + "/history?max_items=64",
             [](const http::Request&) { return Transport::Json(200, "{}"); });
}

// Adds readers for both applications, talking to apps.
void WatchBoth(Collector& c, const std::shared_ptr<Transport>& apps) {
  auto o = std::make_shared<collect::Ollama>();
  o->Base = kOllama;
  o->Client = apps;
  c.Ollama = std::move(o);
  c.Comfy = std::make_shared<collect::Comfy>(kComfy, apps, kFixed);
}

// An agent reporting to a scripted dashboard, on a manual clock.
struct Rig {
  // Declared ahead of dash and agent, which both refer to it: it is built before them and
  // destroyed after them.
  ManualClock clock;
  // Stamps its calls with the rig's clock, which lets tests compare a call's time with t0.
  Transport dash{clock};
  std::shared_ptr<fakes::LogLines> log = std::make_shared<fakes::LogLines>();
  Agent agent;
  explicit Rig(std::shared_ptr<Collector> c = MakeCollector()) {
    agent.Collector = std::move(c);
    agent.Client = dashboard::Client::New(kDash, "0.1.0", dash.Handle());
    agent.Token = "tok-1";
    agent.Log = log;
    // The loop waits on this clock while the collector dates reports by kFixed, so sentAt stays
    // the same however far a test advances.
    agent.clock = &clock;
  }
  // Replaces the earlier script. The last step repeats once the others are used up: a single
  // refused step serves seven sends in a row.
  void Answer(std::vector<Step> steps) { dash.Script(kReportURL, std::move(steps)); }
};

// The loop of a rig, in a thread of its own.
struct Running {
  // The rig is held by reference and has to outlive this object, so tests declare it first. The
  // context is copied into the thread.
  Running(Rig& rig, std::size_t queued = 4, Context ctx = Context())
      : events(queued), thread([&rig, this, ctx] {
          loop_id = std::this_thread::get_id();
          rig.agent.Run(ctx, events);
        }) {}
  // A test that failed half-way still ends its loop.
  ~Running() {
    // Only asks the loop to end; the join follows when the thread member is destroyed. After a
    // test's own join there is nothing left to stop.
    if (thread.joinable()) (void)events.TryPut(Event::kStop);
  }
  EventQueue events;
  // Written by the loop's thread, so read it only after joining.
  std::thread::id loop_id;
  // Has to stay the last member: the thread starts once the queue and loop_id exist, and it is
  // joined before either is destroyed.
  std::jthread thread;
};

// Cuts the state out of the raw JSON, so it relies on the body having no space after the colon. A
// body without the key gives an empty string.
std::string StateOf(const Transport::Call& c) {
  const std::string& body = c.request.body;
  auto at = body.find(R"("state":")");
  if (at == std::string::npos) return "";
  // Skips the nine characters of "state":" to land on the value, which runs to the next quote.
  at += 9;
  return body.substr(at, body.find('"', at) - at);
}

std::string Authorization(const Transport::Call& c) {
  for (const auto& h : c.request.headers) {
    if (h.name == "Authorization") return h.value;
  }
  return "";
}

// Names no interval, so the agent falls back to 5 s after it.
const std::string kStepsOK = R"({"ok":true})";

// Zero and negative values mean the 5 s default, not the lower bound: 0 gives 5 s while 1 is
// raised to 2 s. At the top, 300 passes and 301 is cut to 300.
TEST(Clamp, IntervalsFromTheDashboard) {
  struct Case {
    std::int64_t in;
    std::chrono::seconds want;
  };
  for (auto c : {Case{-3, 5s}, Case{0, 5s}, Case{1, 2s}, Case{2, 2s}, Case{30, 30s},
                 Case{300, 300s}, Case{301, 300s}, Case{1000, 300s}}) {
    EXPECT_EQ(Clamp(c.in), c.want) << c.in;
  }
}

TEST(Send, IntervalComesFromTheAnswer) {
  Rig rig;
  rig.Answer({Transport::Json(200, R"({"ok":true,"intervalSeconds":30})"),
              Transport::Json(200, R"({"ok":true,"intervalSeconds":1})"),
              Transport::Json(200, kStepsOK),
              Transport::Json(200, R"({"OK":true,"INTERVALSECONDS":1000})")});
  EXPECT_EQ(rig.agent.Send(Context()), 30s);
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  // An answer without an interval goes back to the default of 5 s; the 2 s from the answer before
  // isn't kept.
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  // Key names match whatever their case, and 1000 is cut to 300.
  EXPECT_EQ(rig.agent.Send(Context()), 300s);
  EXPECT_TRUE(rig.log->get().empty());

  auto calls = rig.dash.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request.method, "POST");
  EXPECT_EQ(Authorization(calls[0]), "Bearer tok-1");
  // The whole body is compared, which pins down the order of the fields and that unset readings
  // are sent as null, not left out.
  EXPECT_EQ(
      calls[0].request.body,
      R"({"v":1,"state":"running","sentAt":"2026-05-01T12:00:00Z","agent":{"version":"0.1.0"},)"
      R"("host":{"hostname":"gaming-pc","os":null,"cpuModel":null,"cpuPercent":12.5,)"
      R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},)"
      R"("gpus":[{"index":0,"name":"NVIDIA GeForce RTX 4090","driver":null,"loadPercent":null,)"
      R"("memUsedBytes":null,"memTotalBytes":null,"temperatureC":null,"powerWatts":null,)"
      R"("powerLimitWatts":null,"fanPercent":null}],"ollama":null,"comfy":null})");
}

TEST(Send, UnreachableDashboardBacksOffAndWarnsFromTheThirdFailure) {
  Rig rig;
  const Step refused =
      Transport::Fails(net::NetError::kRefused, "connect to 203.0.113.7:443: connection refused");
  rig.Answer({refused});
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(rig.agent.Send(Context()));
  // Doubling from the 5 s default gives 5, 10, 20 and 40; the next step would be 80 and is held at
  // 60.
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  const std::string warning =
      "warning: Can't reach the dashboard at https://dash.test: POST "
      "\"https://dash.test/api/agents/report\": connect to 203.0.113.7:443: connection refused";
  // Seven failures leave one line: the first two are silent, the third warns and the later ones
  // add nothing.
  EXPECT_EQ(rig.log->get(), std::vector<std::string>{warning});
  EXPECT_EQ(rig.log->get()[0].find("tok-1"), std::string::npos) << "the token is never logged";

  rig.Answer({Transport::Json(200, R"({"ok":true,"intervalSeconds":2})")});
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  EXPECT_EQ(rig.agent.Send(Context()), 2s);
  // The first success after a warning says so once; the second adds no line.
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{warning, "Reporting to the dashboard again."}));
  EXPECT_EQ(rig.agent.Failures(), 0);

  // With a 2-second interval the back-off runs 2, 4, 8, 16, 32, 60; a status that
  // is no refusal counts like no answer.
  rig.Answer({Transport::Json(502, "")});
  delays.clear();
  for (int i = 0; i < 7; ++i) delays.push_back(rig.agent.Send(Context()));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  // The success in between ended the first run of failures, so this new run warns again.
  EXPECT_EQ(rig.log->get().back(),
            "warning: Can't reach the dashboard at https://dash.test: the dashboard answered 502: "
            "Bad Gateway");
}

// A refusal is an answer, so it leaves the failure count alone and has its own delay: the normal
// interval for 400, 60 s for 403 and 30 s for 429.
TEST(Send, RefusalsByStatus) {
  Rig rig;
  rig.Answer({Transport::Json(
      400, R"({"error":"bad report","issues":["gpus: too many","host: missing"]})")});
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  // The same refusal again adds no second line to the log, as the list below shows.
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  rig.Answer({Transport::Json(403, "")});
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  rig.Answer({Transport::Json(429, "")});
  EXPECT_EQ(rig.agent.Send(Context()), 30s);
  EXPECT_EQ(rig.agent.Failures(), 0);
  // The issues of a 400 are joined with semicolons in brackets after its error; an empty body
  // falls back to the status's standard text.
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: the dashboard answered 400: bad report (gpus: too many; host: missing)",
                "warning: This PC is paused on the dashboard, so its reports are refused. Turn it "
                "back on from the dashboard.",
                "warning: the dashboard answered 429: Too Many Requests"}));

  // Two failures, a 403, one more failure: the count reaches three.
  rig.Answer({Transport::Json(500, ""), Transport::Json(500, ""), Transport::Json(403, ""),
              Transport::Json(500, "")});
  // Emptied so that the list below shows only this sequence. The 403 warning appears in it again,
  // because other outcomes came since it was last logged.
  rig.log->clear();
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Send(Context()), 10s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  // The 403 neither cleared nor raised the count, so this is the third failure: 5 s doubled twice
  // is 20 s, and the warning is due.
  EXPECT_EQ(rig.agent.Send(Context()), 20s);
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: This PC is paused on the dashboard, so its reports are refused. Turn it "
                "back on from the dashboard.",
                "warning: Can't reach the dashboard at https://dash.test: the dashboard answered "
                "500: Internal Server Error"}));
}

// The service manager's status line: how the last report went, told when it
// changes, never with the token.
TEST(Send, OutcomeTellsHowTheReportsGo) {
  Rig rig;
  std::vector<std::string> told;
  rig.agent.on_outcome = [&told](const std::string& text) { told.push_back(text); };
  rig.Answer({Transport::Json(200, R"({"ok":true,"intervalSeconds":30})"),
              Transport::Json(200, R"({"ok":true,"intervalSeconds":30})"),
              Transport::Fails(net::NetError::kRefused, "connection refused"),
              Transport::Fails(net::NetError::kRefused, "connection refused"),
              Transport::Json(403, ""), Transport::Json(200, R"({"ok":true})")});
  // Six sends lead to four texts, since the second 200 and the second refused connection repeat
  // what was told before them.
  for (int i = 0; i < 6; ++i) (void)rig.agent.Send(Context());
  const std::string unreachable =
      "Can't reach the dashboard at https://dash.test: POST "
      "\"https://dash.test/api/agents/report\": connection refused";
  // An unreachable dashboard is told at its first failure, and the interval is part of the text,
  // so 30 s and 5 s make different lines.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Reporting to https://dash.test every 30 s.", unreachable,
                      "This PC is paused on the dashboard, so its reports are refused. Turn it "
                      "back on from the dashboard.",
                      "Reporting to https://dash.test every 5 s."}));
  for (const std::string& t : told) EXPECT_EQ(t.find("tok-1"), std::string::npos) << t;
  // Nothing logged for the first two failures: the log still warns from the third.
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: This PC is paused on the dashboard, so its reports are refused. Turn it "
                "back on from the dashboard.",
                "Reporting to the dashboard again."}));
}

// The 60 s ceiling holds for the first failure too, so a failed report is retried sooner than the
// 300 s interval would allow.
TEST(Send, LongIntervalStillRetriesWithinAMinute) {
  Rig rig;
  rig.Answer({Transport::Json(200, R"({"intervalSeconds":300})"), Transport::Json(503, "")});
  EXPECT_EQ(rig.agent.Send(Context()), 300s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
}

TEST(Send, UnknownTokenReloadsFromTheSettings) {
  Rig rig;
  // A route, not a script, because the answer depends on which token the request carries.
  rig.dash.Route(kReportURL, [](const http::Request& r) {
    for (const auto& h : r.headers) {
      if (h.name == "Authorization" && h.value == "Bearer tok-2") {
        return Transport::Json(200, R"({"ok":true})");
      }
    }
    // The body isn't JSON, to show that the status alone decides how a 401 is handled.
    return Transport::Json(401, "not json");
  });
  std::string stored = "tok-1";
  // Captures stored by reference, so changing the variable stands for a change in the settings.
  rig.agent.Reload = [&]() -> Result<std::string> { return stored; };

  // The settings still hold the same token: warn once, retry every minute.
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  // A failed reading counts as an unchanged token.
  rig.agent.Reload = []() -> Result<std::string> { return Fail("unreadable"); };
  EXPECT_EQ(rig.agent.Send(Context()), 60s);
  // Paired again: the next report goes at once with the new token.
  stored = "tok-2";
  rig.agent.Reload = [&]() -> Result<std::string> { return stored; };
  // Zero means send again without waiting. The token has already been replaced by the time Send
  // returns.
  EXPECT_EQ(rig.agent.Send(Context()), 0s);
  EXPECT_EQ(rig.agent.Token, "tok-2");
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  // Three sends with the old token leave a single warning.
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: The dashboard doesn't know this PC's token. Make a new pairing code on "
                "the dashboard's AI machines page, then run velmora-agent pair again.",
                "Using the token from pairing again.", "Reporting to the dashboard again."}));
}

TEST(Send, AbandonedSendReturnsZeroAndChangesNothing) {
  Rig rig;
  rig.Answer({Transport::Hang()});
  Context ctx = Context().WithCancel();
  // Cancels only once the request is in flight; an earlier cancel would test a context that had
  // ended before the send. Declared after ctx, so it is joined before ctx goes away.
  std::jthread canceller([&] {
    rig.dash.AwaitInFlight(1);
    ctx.Cancel();
  });
  // A reloaded token gives 0 s as well, so the value alone doesn't tell the two cases apart.
  EXPECT_EQ(rig.agent.Send(ctx), 0s);
  EXPECT_EQ(rig.agent.Failures(), 0);
  EXPECT_EQ(rig.agent.Interval(), 5s);
  EXPECT_TRUE(rig.log->get().empty());
}

// Nothing advances the rig's clock here, so the limit runs in real time. Unlike a cancelled
// context, running out of it counts as a failure.
TEST(Send, TheReportIsBoundedByTheSendLimit) {
  Rig rig;
  rig.agent.Limits.send = 20ms;
  rig.Answer({Transport::Hang()});
  EXPECT_EQ(rig.agent.Send(Context()), 5s);
  EXPECT_EQ(rig.agent.Failures(), 1);
}

// The loop on the manual clock: what it waits for is read off the clock, so the
// test never waits out an interval.

TEST(Run, FirstReportAtOnceThenOnTheDashboardsInterval) {
  Rig rig;
  rig.Answer({Transport::Json(200, R"({"ok":true,"intervalSeconds":30})"),
              Transport::Json(200, R"({"ok":true,"intervalSeconds":1})"),
              Transport::Json(200, R"({"ok":true,"intervalSeconds":1000})"),
              Transport::Json(200, R"({"ok":true})")});
  // Read before the loop starts, so that the first call can be compared with it.
  const auto t0 = rig.clock.Now();
  Running loop(rig);

  ASSERT_EQ(rig.dash.AwaitCalls(1).size(), 1u);
  EXPECT_EQ(rig.dash.Calls()[0].at, t0);  // at once, without any time passing
  // AwaitWaiters gives the times being waited for. It also shows that the loop has settled into
  // its wait, so the next Advance can't come too early.
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 30s});
  rig.clock.Advance(29s);
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 30s});  // seen at 29 s, not yet due
  rig.clock.Advance(1s);
  ASSERT_EQ(rig.dash.AwaitCalls(2).size(), 2u);
  // Due times add up from the moment of each report: the second went at 30 s and its answer gives
  // 2 s, hence 32 s.
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 32s});  // 1 s gives 2 s
  rig.clock.Advance(2s);
  ASSERT_EQ(rig.dash.AwaitCalls(3).size(), 3u);
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 332s});  // 1000 s gives 300 s
  rig.clock.Advance(300s);
  ASSERT_EQ(rig.dash.AwaitCalls(4).size(), 4u);
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 337s});  // none gives 5 s

  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
  loop.thread.join();
  auto calls = rig.dash.Calls();
  // The script has four steps; the fifth call, the "stopping" report, gets the last one again.
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(StateOf(calls[i]), "running");
  EXPECT_EQ(StateOf(calls[4]), "stopping");
  EXPECT_TRUE(rig.log->get().empty());
}

TEST(Run, BackOffDoublesToAMinuteAndWakeStartsAfresh) {
  Rig rig;
  rig.Answer({Transport::Fails(net::NetError::kTimeout, "no answer")});
  const auto t0 = rig.clock.Now();
  Running loop(rig);

  // Running total of the delays: the waits end 5, 15, 35, 75, 135 and 195 s after t0.
  auto at = t0;
  for (auto delay : {5s, 10s, 20s, 40s, 60s, 60s}) {
    EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{at + delay});
    at += delay;
    rig.clock.Advance(delay);
  }
  // One report at the start and one after each of the six waits.
  ASSERT_EQ(rig.dash.AwaitCalls(7).size(), 7u);
  ASSERT_EQ(rig.clock.AwaitWaiters(), std::vector{at + 60s});
  EXPECT_EQ(rig.log->get(), std::vector<std::string>{
                                "warning: Can't reach the dashboard at https://dash.test: POST "
                                "\"https://dash.test/api/agents/report\": no answer"});

  // Wake clears the count: the next failure waits the first interval again.
  ASSERT_TRUE(loop.events.TryPut(Event::kWake));
  ASSERT_EQ(rig.dash.AwaitCalls(8).size(), 8u);
  // The clock hasn't moved since the last wait began, so Wake cut that wait short.
  EXPECT_EQ(rig.dash.Calls()[7].at, at);
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{at + 5s});
  // Running's destructor joins the loop.
  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
}

TEST(Run, RefusalsWaitTheirOwnDelaysAndAReloadedTokenGoesAtOnce) {
  Rig rig;
  rig.Answer({Transport::Json(429, ""), Transport::Json(403, ""), Transport::Json(401, ""),
              Transport::Json(200, kStepsOK)});
  // Asked for only after the 401; the 429 and 403 before it leave the token as it is.
  rig.agent.Reload = []() -> Result<std::string> { return "tok-2"; };
  const auto t0 = rig.clock.Now();
  Running loop(rig);

  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 30s});  // 429
  rig.clock.Advance(30s);
  ASSERT_EQ(rig.dash.AwaitCalls(2).size(), 2u);
  // 30 s for the 429 plus 60 s for the 403.
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 90s});  // 403
  rig.clock.Advance(60s);
  // 401 with a new token in the settings: the next report goes at once with it.
  auto calls = rig.dash.AwaitCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].at, t0 + 90s);
  EXPECT_EQ(Authorization(calls[2]), "Bearer tok-1");
  EXPECT_EQ(Authorization(calls[3]), "Bearer tok-2");
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{t0 + 95s});
  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
  loop.thread.join();
  // A 401 that finds a new token isn't logged as an unknown token; only the switch is mentioned.
  EXPECT_EQ(rig.log->get(),
            (std::vector<std::string>{
                "warning: the dashboard answered 429: Too Many Requests",
                "warning: This PC is paused on the dashboard, so its reports are refused. Turn it "
                "back on from the dashboard.",
                "Using the token from pairing again.", "Reporting to the dashboard again."}));
}

TEST(Run, SleepAbandonsTheSendAndWaitsForWake) {
  Rig rig;
  // Real time, so the unanswered "sleeping" report ends without the clock being moved.
  rig.agent.Limits.sleeping = 20ms;
  std::atomic<int> running = 0;
  std::atomic<int> sleeping = 0;
  rig.dash.Route(kReportURL, [&](const http::Request& r) {
    // The counter is raised only for bodies in this state, so just the first "running" report
    // hangs.
    if (r.body.find(R"("state":"running")") != std::string::npos && running++ == 0) {
      return Transport::Hang();  // abandoned by the Sleep below
    }
    // The first "sleeping" report gets no answer within its limit, which is not
    // mentioned.
    if (r.body.find(R"("state":"sleeping")") != std::string::npos && sleeping++ == 0) {
      return Transport::Hang();
    }
    return Transport::Json(200, R"({"ok":true,"intervalSeconds":300})");
  });
  auto c = MakeCollector();
  auto apps = std::make_shared<Transport>();
  ServeOllama(*apps);
  ServeComfy(*apps);
  // The applications are watched and would answer, so their nulls in the "sleeping" report come
  // from the state and not from a missing reader.
  WatchBoth(*c, apps);
  rig.agent.Collector = c;
  Running loop(rig);
  // The first report has to be under way, or Sleep would have nothing to abandon.
  ASSERT_EQ(rig.dash.AwaitInFlight(1), 1);

  ASSERT_TRUE(loop.events.TryPut(Event::kSleep));
  auto calls = rig.dash.AwaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(StateOf(calls[1]), "sleeping");
  EXPECT_NE(calls[1].request.body.find(R"("ollama":null,"comfy":null})"), std::string::npos)
      << calls[1].request.body;

  // A second Sleep sends another "sleeping" report; time passing sends nothing.
  ASSERT_TRUE(loop.events.TryPut(Event::kSleep));
  ASSERT_EQ(rig.dash.AwaitCalls(3).size(), 3u);
  // A timer left over from before the sleep would fire here and add a call, and the count of five
  // at the end would be wrong.
  rig.clock.Advance(1h);
  ASSERT_TRUE(loop.events.TryPut(Event::kWake));
  calls = rig.dash.AwaitCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(StateOf(calls[3]), "running");
  // Wake reports at the current time, an hour on, without first waiting out an interval.
  EXPECT_EQ(calls[3].at, rig.clock.Now());
  EXPECT_EQ(rig.clock.AwaitWaiters(), std::vector{rig.clock.Now() + 300s});

  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
  loop.thread.join();
  calls = rig.dash.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(StateOf(calls[2]), "sleeping");
  EXPECT_EQ(StateOf(calls[4]), "stopping");
  // Neither the abandoned report nor the "sleeping" one that ran out of time leaves a line.
  EXPECT_TRUE(rig.log->get().empty());
}

TEST(Run, StopAbandonsTheSendAndWarnsWhenTheDashboardIsSilent) {
  Rig rig;
  rig.agent.Limits.stopping = 20ms;
  // The one step repeats, so the "stopping" report hangs as well and only its own limit ends it.
  rig.Answer({Transport::Hang()});
  Running loop(rig, 1);
  ASSERT_EQ(rig.dash.AwaitInFlight(1), 1);
  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
  loop.thread.join();

  auto calls = rig.dash.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(StateOf(calls[0]), "running");
  EXPECT_EQ(StateOf(calls[1]), "stopping");
  // A "stopping" report that fails is logged at once, without waiting for a third failure as for a
  // "running" one.
  EXPECT_EQ(rig.log->get(),
            std::vector<std::string>{
                "warning: Couldn't tell the dashboard the agent is stopping: POST "
                "\"https://dash.test/api/agents/report\": context deadline exceeded"});
}

TEST(Run, StopBeforeTheLoopStartsSendsOnlyTheLastReport) {
  Rig rig;
  rig.Answer({Transport::Json(200, kStepsOK)});
  // The stop is queued before Run is called, so the loop can run in the test's own thread and
  // return by itself.
  EventQueue events(1);
  ASSERT_TRUE(events.TryPut(Event::kStop));
  rig.agent.Run(Context(), events);
  auto calls = rig.dash.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(StateOf(calls[0]), "stopping");
}

TEST(Run, TheStoppingReportHoldsWhenTheContextEndsMeanwhile) {
  Rig rig;
  Context ctx = Context().WithCancel();
  rig.dash.Route(kReportURL, [&](const http::Request&) {
    // The context ends before the answer is returned. Had the last report been tied to it, the
    // report would have been abandoned.
    ctx.Cancel();  // while the "stopping" report is under way
    return Transport::Json(200, kStepsOK);
  });
  EventQueue events(1);
  ASSERT_TRUE(events.TryPut(Event::kStop));
  rig.agent.Run(ctx, events);
  auto calls = rig.dash.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(StateOf(calls[0]), "stopping");
  EXPECT_TRUE(rig.log->get().empty());  // it got its answer
}

TEST(Run, EndOfTheContextAbandonsTheSendWithoutAnotherReport) {
  Rig rig;
  rig.Answer({Transport::Hang()});
  Context ctx = Context().WithCancel();
  Running loop(rig, 1, ctx);
  ASSERT_EQ(rig.dash.AwaitInFlight(1), 1);
  // Ending the context differs from kStop: the loop returns without a "stopping" report, so the
  // hanging call stays the only one.
  ctx.Cancel();
  loop.thread.join();
  EXPECT_EQ(rig.dash.Calls().size(), 1u);
  EXPECT_TRUE(rig.log->get().empty());
}

TEST(Run, EndOfTheContextWhileIdleReturns) {
  Rig rig;
  rig.Answer({Transport::Json(200, kStepsOK)});
  Context ctx = Context().WithCancel();
  Running loop(rig, 1, ctx);
  // Makes sure the loop is idle in its wait, so that the cancel has to wake it from there.
  rig.clock.AwaitWaiters();
  ctx.Cancel();
  loop.thread.join();
  EXPECT_EQ(rig.dash.Calls().size(), 1u);
}

// No thread is made per report: the sends run in the loop's own thread, ComfyUI
// is read there too, and Ollama in one worker thread that serves every cycle.
TEST(Run, ReportsRunInTheLoopsThreadAndOllamaInOneWorker) {
  Rig rig;
  rig.Answer({Transport::Json(200, R"({"ok":true,"intervalSeconds":2})")});
  auto apps = std::make_shared<Transport>();
  ServeOllama(*apps);
  ServeComfy(*apps);
  // A fresh thread has a fresh count; the worker's grows with every cycle.
  std::mutex mu;
  std::vector<int> ollama_counts;
  // Takes the place of the version route from ServeOllama. The handler runs in the thread that
  // makes the request, which is what the thread_local count relies on.
  apps->Route(std::string(kOllama) + "/api/version", [&](const http::Request&) {
    thread_local int seen = 0;
    std::lock_guard lock(mu);
    ollama_counts.push_back(++seen);
    return Transport::Json(200, R"({"version":"0.5.7"})");
  });
  auto c = MakeCollector();
  WatchBoth(*c, apps);
  rig.agent.Collector = c;
  Running loop(rig);
  // Two advances after the report at the start make three cycles.
  for (int i = 1; i < 3; ++i) {
    rig.clock.AwaitWaiters();
    rig.clock.Advance(2s);
  }
  ASSERT_EQ(rig.dash.AwaitCalls(3).size(), 3u);
  ASSERT_TRUE(loop.events.TryPut(Event::kStop));
  loop.thread.join();

  // Read after the join above, when loop_id can no longer be in the middle of being written.
  for (const auto& call : rig.dash.Calls()) EXPECT_EQ(call.thread, loop.loop_id);
  std::thread::id worker;
  for (const auto& call : apps->Calls()) {
    if (call.request.url.starts_with(kComfy)) {
      EXPECT_EQ(call.thread, loop.loop_id) << call.request.url;
    } else {
      EXPECT_NE(call.thread, loop.loop_id) << call.request.url;
      // A default id means no Ollama call has been seen yet; the first one sets the thread that
      // the others must match.
      if (worker == std::thread::id()) worker = call.thread;
      EXPECT_EQ(call.thread, worker) << call.request.url;
    }
  }
  // A new thread for each cycle would give 1, 1, 1. The "stopping" report adds nothing, as it asks
  // no application.
  EXPECT_EQ(ollama_counts, (std::vector<int>{1, 2, 3}));
  for (const auto& call : rig.dash.Calls()) {
    if (StateOf(call) != "running") continue;
    EXPECT_NE(call.request.body.find(R"("ollama":{"reachable":true,)"), std::string::npos);
    EXPECT_NE(call.request.body.find(R"("comfy":{"reachable":true,)"), std::string::npos);
  }
}

TEST(Collect, HostAndGPUsInTurnThenBothApplicationsAtOnce) {
  Order order;
  auto host = std::make_shared<FakeHost>(&order);
  auto gpus = std::make_shared<FakeGPUs>(&order);
  auto apps = std::make_shared<Transport>();
  ServeOllama(*apps);
  ServeComfy(*apps);
  // Each first request answers only once the other application's has come too.
  const std::string version = std::string(kOllama) + "/api/version";
  const std::string stats = std::string(kComfy) + "/system_stats";
  std::atomic<int> together = 0;
  auto after = [&](std::string other, std::string body) {
    // The address and body are copied because the handler runs after this call has returned; apps
    // and together outlive it and stay references.
    return [&, other, body](const http::Request&) {
      // Each handler holds its answer back for the other's request. Read one after the other, the
      // first application would wait for a request that can't come yet, and together would not
      // reach 2.
      if (apps->AwaitCall(other)) ++together;
      return Transport::Json(200, body);
    };
  };
  apps->Route(version, after(stats, R"({"version":"0.5.7"})"));
  apps->Route(stats, after(version, R"({"system":{"comfyui_version":"0.3.10"},"devices":[]})"));
  Collector c;
  c.Version = "0.1.0";
  c.Host = host;
  c.GPUs = gpus;
  c.clock = &kFixed;
  WatchBoth(c, apps);

  report::Report r = c.Collect(Context(), report::State::kRunning);
  // The host took number 0 and the GPUs number 1, so the host was read first.
  EXPECT_EQ(host->at, 0);
  EXPECT_EQ(gpus->at, 1);
  EXPECT_EQ(together, 2);
  ASSERT_TRUE(r.Ollama.has_value());
  EXPECT_TRUE(r.Ollama->Reachable);
  EXPECT_EQ(r.Ollama->Installed, 1);
  ASSERT_TRUE(r.Comfy.has_value());
  EXPECT_TRUE(r.Comfy->Reachable);
  EXPECT_EQ(r.SentAt, "2026-05-01T12:00:00Z");
  EXPECT_EQ(r.State, report::State::kRunning);
}

TEST(Collect, BothApplicationsAreBounded) {
  auto apps = std::make_shared<Transport>();
  for (const char* url :
       {"http://127.0.0.1:11434/api/version", "http://127.0.0.1:8188/system_stats"}) {
    apps->Route(url, [](const http::Request&) { return Transport::Hang(); });
  }
  auto c = MakeCollector();
  c->AppLimit = 20ms;
  WatchBoth(*c, apps);
  report::Report r = c->Collect(Context(), report::State::kRunning);
  ASSERT_TRUE(r.Ollama.has_value());
  EXPECT_FALSE(r.Ollama->Reachable);
  // The wording is fixed: it names 2 s even with AppLimit set to 20 ms.
  EXPECT_EQ(r.Ollama->Error, "no answer in 2 s");
  ASSERT_TRUE(r.Comfy.has_value());
  EXPECT_FALSE(r.Comfy->Reachable);
  EXPECT_EQ(r.Comfy->Error, "no answer in 2 s");
  // One call for each application: after a first request without an answer, the reader doesn't go
  // on to its other addresses.
  EXPECT_EQ(apps->Calls().size(), 2u);
}

TEST(Collect, OneApplicationIsReadWithoutTheWorker) {
  auto apps = std::make_shared<Transport>();
  ServeComfy(*apps);
  auto c = MakeCollector();
  // With Comfy alone there is nothing to read alongside it, so the requests come from the thread
  // that called Collect.
  c->Comfy = std::make_shared<collect::Comfy>(kComfy, apps, kFixed);
  report::Report r = c->Collect(Context(), report::State::kRunning);
  EXPECT_FALSE(r.Ollama.has_value());
  ASSERT_TRUE(r.Comfy.has_value());
  EXPECT_TRUE(r.Comfy->Reachable);
  for (const auto& call : apps->Calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
}

// The transport has no routes, and its empty call list at the end shows that the readers weren't
// used. Host and GPUs are still read in both states.
TEST(Collect, SleepingAndStoppingAskNoApplication) {
  auto apps = std::make_shared<Transport>();
  auto c = MakeCollector();
  WatchBoth(*c, apps);
  for (auto state : {report::State::kSleeping, report::State::kStopping}) {
    report::Report r = c->Collect(Context(), state);
    EXPECT_EQ(r.State, state);
    EXPECT_FALSE(r.Ollama.has_value());
    EXPECT_FALSE(r.Comfy.has_value());
    EXPECT_EQ(r.Host.Hostname, "gaming-pc");
    ASSERT_TRUE(r.GPUs.has_value());
    EXPECT_EQ(r.GPUs->size(), 1u);
  }
  EXPECT_TRUE(apps->Calls().empty());
}

TEST(Collect, ConcurrentCallsEachGetBothApplications) {
  auto apps = std::make_shared<Transport>();
  ServeOllama(*apps);
  ServeComfy(*apps);
  auto c = MakeCollector();
  WatchBoth(*c, apps);
  // Sized before the threads start, so the references they write through stay valid. Each thread
  // has an element of its own and needs no lock.
  std::vector<report::Report> got(4);
  {
    // The inner scope joins the threads before the results are read.
    std::vector<std::jthread> threads;
    for (auto& r : got) {
      threads.emplace_back([&] { r = c->Collect(Context(), report::State::kRunning); });
    }
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r.Ollama.has_value());
    EXPECT_TRUE(r.Ollama->Reachable);
    ASSERT_TRUE(r.Comfy.has_value());
    EXPECT_TRUE(r.Comfy->Reachable);
  }
}

TEST(EventQueue, HoldsItsCapacityInOrder) {
  EventQueue queue(2);
  int heard = 0;
  // Told of puts that succeed, not of takes: three of the four puts below get in, so the count
  // ends at 3.
  queue.SetListener([&] { ++heard; });
  EXPECT_TRUE(queue.TryPut(Event::kSleep));
  EXPECT_TRUE(queue.TryPut(Event::kWake));
  EXPECT_FALSE(queue.TryPut(Event::kStop));  // full: dropped, nobody told
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(queue.TryTake(), Event::kSleep);
  EXPECT_TRUE(queue.TryPut(Event::kStop));
  EXPECT_EQ(queue.TryTake(), Event::kWake);
  EXPECT_EQ(queue.TryTake(), Event::kStop);
  EXPECT_EQ(queue.TryTake(), std::nullopt);
  EXPECT_EQ(heard, 3);
}

TEST(EventQueue, PutUntilWaitsForRoomUntilTheDeadline) {
  ManualClock clock;
  EventQueue queue(1);
  ASSERT_TRUE(queue.TryPut(Event::kSleep));

  // Room comes before the deadline: the put goes through.
  std::thread taker([&] {
    // Takes only once PutUntil is waiting on the clock, so the put is sure to have met a full
    // queue first.
    clock.AwaitWaiters();
    EXPECT_EQ(queue.TryTake(), Event::kSleep);
  });
  // The clock stands still here, so only the take can let this put through.
  EXPECT_TRUE(queue.PutUntil(Event::kStop, clock.Now() + std::chrono::seconds(5), clock));
  taker.join();

  // No room, and the clock passes the deadline: the put gives up.
  std::thread mover([&] {
    // The wait is for the deadline itself, and moving the clock exactly that far is enough to end
    // it.
    EXPECT_EQ(clock.AwaitWaiters(), std::vector{clock.Now() + std::chrono::seconds(5)});
    clock.Advance(std::chrono::seconds(5));
  });
  // The kStop from the first half still fills the queue. The kWake given up here is not added
  // later, as the takes below show.
  EXPECT_FALSE(queue.PutUntil(Event::kWake, clock.Now() + std::chrono::seconds(5), clock));
  mover.join();
  EXPECT_EQ(queue.TryTake(), Event::kStop);
  EXPECT_EQ(queue.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace velmora::agent
