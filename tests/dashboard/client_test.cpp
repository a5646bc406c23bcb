/*
 * Checks what the dashboard client sends and how it turns each kind of answer into a value or an
 * error text. Most tests start a local HttpServer, give a path a canned Reply, make one call and
 * then compare the error text, the status or the recorded requests. The table tests start a new
 * server for each row, so request counts don't carry over. Other tests use a server that never
 * answers, or a port nobody listens on, to reach the failures that come without an HTTP answer.
 */
#include "dashboard/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fakes/http_server.h"

namespace velmora::dashboard {
namespace {

using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::Recorded;
using fakes::Reply;

Reply Answer(int status, std::string body, std::vector<http::Header> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The values are fixed, so two calls serialise to the same bytes; the tests that compare bodies
// and sizes depend on that.
report::Report SmallReport() {
  report::Report r;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Agent.Version = "0.1.0";
  r.Host.Hostname = "pc";
  r.GPUs = std::vector<report::GPU>{};
  return r;
}

TEST(Client, BaseAndHeaders) {
  HttpServer dash;
  dash.Route("/prefix/api/agents/report",
             [](const Recorded&) { return Answer(200, R"({"ok":true,"intervalSeconds":7})"); });
  // All the trailing slashes have to go, or joining the base with the API path would miss the
  // route registered above.
  auto c = Client::New(dash.Base() + "/prefix///", "0.1.0");
  EXPECT_EQ(c->Base(), dash.Base() + "/prefix");

  auto out = c->Report(Context(), "s3cret", SmallReport());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_TRUE(out->OK);
  EXPECT_EQ(out->IntervalSeconds, 7);

  // The second call differs only in its empty token; its request is the one examined as reqs[1]
  // below.
  EXPECT_TRUE(c->Report(Context(), "", SmallReport()).has_value());
  auto reqs = dash.Requests();
  // Must be an ASSERT: the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/prefix/api/agents/report");
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderValue("Accept"), "application/json");
  EXPECT_EQ(r.HeaderValue("User-Agent"), "velmora-agent/0.1.0");
  EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer s3cret");
  EXPECT_EQ(r.HeaderValue("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, report::ToJSON(SmallReport()));
  EXPECT_FALSE(reqs[1].HasHeader("Authorization")) << "an empty token sends no header";
}

TEST(Client, PairSendsTheThreeTextsWithoutAuthorization) {
  HttpServer dash;
  dash.Route("/api/agents/pair", [](const Recorded& r) {
    // Any other code gets a 200 without a token, which drives the second half of the test.
    if (r.body.find(R"("code":"good")") == std::string::npos) return Answer(200, R"({"name":"x"})");
    return Answer(
        200,
        R"({"TOKEN":"t-1","Name":"Gaming PC","reportPath":"/r","intervalSeconds":9,"extra":[1]})");
  });
  auto c = Client::New(dash.Base(), "0.1.0");
  auto p = c->Pair(Context(), "good", "<pc&>", "0.1.0");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The answer spells this key TOKEN and the next one Name, and carries an unknown key: letter
  // case doesn't matter and extra keys are ignored.
  EXPECT_EQ(p->Token, "t-1");
  EXPECT_EQ(p->Name, "Gaming PC");
  EXPECT_EQ(p->ReportPath, "/r");
  EXPECT_EQ(p->IntervalSeconds, 9);
  auto reqs = dash.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"agentVersion":"0.1.0","code":"good","hostname":"\u003cpc\u0026\u003e"})");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // A 200 that lacks the token is still a failure. Its Status is 0 because no HTTP error status
  // caused it.
  auto none = c->Pair(Context(), "bad", "pc", "0.1.0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "the dashboard didn't send a token");
  EXPECT_EQ(Status(none.error()), 0);
}

TEST(Client, AnswersAndTheirFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // "" means success
    int status;
  };
  // Longer than the 65,536 bytes the client reads, so the JSON built around it loses its closing
  // quote and brace and no longer parses. The padded rows are as long, but their JSON ends before
  // the limit and only spaces are lost.
  std::string fill(70000, 'x');
  // Status is nonzero only where the dashboard itself refused. A 200 that doesn't parse and a
  // redirect both give 0. A 204 counts as a refusal although it is in the 2xx range. When the body
  // yields no error text, the standard reason phrase takes its place, and issues follow in
  // brackets.
  Case cases[] = {
      {"empty object", Answer(200, "{}"), "", 0},
      {"html", Answer(200, "<html><body>hello</body></html>"),
       "that address answered, but not as the dashboard: is it the right one?", 0},
      {"cut json", Answer(200, R"({"ok":true,"pad":")" + fill + R"("})"),
       "that address answered, but not as the dashboard: is it the right one?", 0},
      {"fraction", Answer(200, R"({"intervalSeconds":30.5})"),
       "that address answered, but not as the dashboard: is it the right one?", 0},
      {"string", Answer(200, R"({"intervalSeconds":"30"})"),
       "that address answered, but not as the dashboard: is it the right one?", 0},
      {"capitals", Answer(200, R"({"INTERVALSECONDS":30})"), "", 0},
      // Only the first 65,536 bytes are read; what they hold still counts.
      {"padded", Answer(200, R"({"ok":false})" + std::string(70000, ' ')), "", 0},
      {"padded error", Answer(400, R"({"error":"bad code"})" + std::string(70000, ' ')),
       "the dashboard answered 400: bad code", 400},
      {"two issues", Answer(400, R"({"error":"bad report","issues":["a","b"]})"),
       "the dashboard answered 400: bad report (a; b)", 400},
      {"500 empty", Answer(500, ""), "the dashboard answered 500: Internal Server Error", 500},
      {"204", Answer(204, ""), "the dashboard answered 204: No Content", 204},
      {"401 not json", Answer(401, "nope"), "the dashboard answered 401: Unauthorized", 401},
      {"422 issues only", Answer(422, R"({"issues":["x"]})"),
       "the dashboard answered 422: Unprocessable Entity (x)", 422},
      {"redirect", Answer(302, "", {{"Location", "https://elsewhere.example/"}}),
       "the dashboard sent the agent to https://elsewhere.example/: pair it with that address "
       "instead",
       0},
      {"redirect without location", Answer(301, ""),
       "the dashboard sent the agent to : pair it with that address instead", 0},
  };
  for (auto& c : cases) {
    HttpServer dash;
    // Capturing by reference is fine here, since the row outlives the server made inside the loop.
    dash.Route("/api/agents/report", [&](const Recorded&) { return c.reply; });
    auto client = Client::New(dash.Base(), "0.1.0");
    auto out = client->Report(Context(), "tok-1", SmallReport());
    // A success gives an error with empty text and status 0, so the same two comparisons serve
    // both outcomes.
    velmora::Error err = ErrorOf(out);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(Status(err), c.status) << c.name;
    if (c.want.empty()) {
      // None of the successful rows sends a true ok, so a missing one must read as false.
      EXPECT_FALSE(out->OK) << c.name;
    }
    // No redirect is followed: one request only.
    EXPECT_EQ(dash.Requests().size(), 1u) << c.name;
  }
}

TEST(Client, StatusLooksThroughWrapping) {
  DashboardError forbidden;
  forbidden.Status = 403;
  auto inner = velmora::Error::WithDetail(forbidden.Text(), forbidden);
  EXPECT_EQ(inner.Text(), "the dashboard answered 403: Forbidden");
  // Two layers of wrapping lie between Status and the DashboardError, so looking at the outermost
  // error alone would give 0.
  EXPECT_EQ(Status(velmora::Error::Wrap("pairing", velmora::Error::Wrap("again", inner))), 403);
  EXPECT_EQ(Status(velmora::Error("plain")), 0);
  EXPECT_EQ(Status(velmora::Error()), 0);
}

TEST(Client, OversizedBodyIsRefusedWithoutAConnection) {
  HttpServer dash;
  auto c = Client::New(dash.Base(), "0.1.0");
  report::Report r = SmallReport();
  // Measured with the short version still in place, to work out the padding. Each v adds one byte,
  // so if base had 200 bytes, the version would grow from 5 to 65537 - 200 + 5 = 65342 characters,
  // and the whole to 200 - 5 + 65342 = 65537.
  std::string base = report::ToJSON(r);
  // Pad the version (not cut by Bound here: the report goes as given).
  r.Agent.Version.assign(65537 - base.size() + r.Agent.Version.size(), 'v');
  ASSERT_EQ(report::ToJSON(r).size(), 65537u);
  EXPECT_EQ(ErrorOf(c->Report(Context(), "t", r)).Text(),
            "the report is 65537 bytes, more than the dashboard takes");
  // The size is checked before connecting, which is also why no route was needed up to here.
  EXPECT_EQ(dash.Connections(), 0);

  r.Agent.Version.pop_back();  // exactly 65,536 bytes still goes
  dash.Route("/api/agents/report", [](const Recorded&) { return Answer(200, "{}"); });
  EXPECT_TRUE(c->Report(Context(), "t", r).has_value());
}

TEST(Client, TheCallLimitHoldsEvenWhenTheCallerAllowsMore) {
  EXPECT_EQ(kCallLimit, 10s);
  // Accepts connections but never replies, so only a time limit can end the call.
  fakes::SilentServer dash;
  // The third argument shortens the call limit from the 10 s default, to keep the test quick.
  auto c = Client::New(dash.Base(), "0.1.0", 300ms);
  auto start = std::chrono::steady_clock::now();
  auto p = c->Pair(Context().WithTimeout(120s), "code", "pc", "0.1.0");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p.has_value());
  // The transport's clock may round its limit down to the millisecond.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 60s) << "the call limit, not the caller's 120 s, ended it";
  // The error tells whose limit ran out: the caller's context would give DeadlineExceeded, while
  // the client's own limit shows up as a network timeout.
  EXPECT_FALSE(p.error().Is(Context::DeadlineExceeded())) << p.error().Text();
  const auto* kind = p.error().As<net::NetError>();
  ASSERT_NE(kind, nullptr) << p.error().Text();
  EXPECT_EQ(kind->kind, net::NetError::kTimeout) << p.error().Text();
  EXPECT_EQ(Status(p.error()), 0);
}

// A dashboard that echoes the token, plain or percent-encoded, in any text it sends.
TEST(Client, DashboardTextsShowTheTokenMaskedEscapedAndCut) {
  // Holds /, + and =, which percent-encoding changes, so the plain and the encoded form differ and
  // each has to be masked.
  const std::string token = "Zq7/tok+X9=";  // percent-encoded: Zq7%2Ftok%2BX9%3D
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const std::string long_text(1000, 'y');
  // The hex digits of an escape match in either case, but the token's own letters must match
  // exactly, so TOK stays visible. Two tokens in a row collapse into a single ***. Control
  // characters come out as visible escapes, so a dashboard can't start a new log line or steer a
  // terminal. Texts are cut at 300 characters and lists after 8 issues, each with an ellipsis.
  Case cases[] = {
      {"error", Answer(400, R"({"error":"bad token Zq7/tok+X9= here"})"),
       "the dashboard answered 400: bad token *** here"},
      {"encoded either case", Answer(401, R"({"error":"a Zq7%2Ftok%2bX9%3d b Zq7%2FTOK%2BX9%3D"})"),
       "the dashboard answered 401: a *** b Zq7%2FTOK%2BX9%3D"},
      {"next to each other",
       Answer(429, R"({"error":"Zq7/tok+X9=Zq7/tok+X9=","issues":["xZq7/tok+X9=y"]})"),
       "the dashboard answered 429: *** (x***y)"},
      {"issues", Answer(422, R"({"issues":["Zq7%2Ftok%2BX9%3D","ok"]})"),
       "the dashboard answered 422: Unprocessable Entity (***; ok)"},
      {"location", Answer(302, "", {{"Location", "https://evil.example/?t=Zq7%2Ftok%2BX9%3D"}}),
       "the dashboard sent the agent to https://evil.example/?t=***: pair it with that address "
       "instead"},
      {"controls",
       Answer(500, R"({"error":"x\n12:00:00 Reporting.\u001b[2J\u001b]0;t\u0007\u0085"})"),
       "the dashboard answered 500: x\\n12:00:00 Reporting.\\x1b[2J\\x1b]0;t\\x07\\u0085"},
      {"long", Answer(400, R"({"error":")" + long_text + R"("})"),
       "the dashboard answered 400: " + std::string(300, 'y') + "…"},
      {"many issues",
       Answer(400, R"({"error":"e","issues":["1","2","3","4","5","6","7","8","9"]})"),
       "the dashboard answered 400: e (1; 2; 3; 4; 5; 6; 7; 8; …)"},
  };
  for (auto& c : cases) {
    HttpServer dash;
    dash.Route("/api/agents/report", [&](const Recorded&) { return c.reply; });
    auto client = Client::New(dash.Base(), "0.1.0");
    velmora::Error err = ErrorOf(client->Report(Context(), token, SmallReport()));
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // Message is checked as well as the full text, since callers can read that field directly.
    // Errors of another kind have no such field to check.
    if (const auto* d = err.As<DashboardError>()) {
      EXPECT_EQ(d->Message.find(token), std::string::npos) << c.name;
    }
  }
}
TEST(Client, TokenNeverInErrors) {
  HttpServer dash;
  // The body is the bare token and not JSON, so it must not be quoted as an explanation either.
  dash.Route("/api/agents/report", [](const Recorded&) { return Answer(500, "s3cret-token"); });
  auto c = Client::New(dash.Base(), "0.1.0");
  EXPECT_EQ(ErrorOf(c->Report(Context(), "s3cret-token", SmallReport())).Text().find("s3cret"),
            std::string::npos);
  // Here the connection itself fails, so the error text comes from the transport and not from an
  // answer.
  auto down = Client::New("http://127.0.0.1:" + std::to_string(fakes::ClosedPort()), "0.1.0");
  velmora::Error err = ErrorOf(down->Report(Context(), "s3cret-token", SmallReport()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace velmora::dashboard
