#include "collect/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fakes/answers.h"
#include "fakes/http_server.h"
#include "fakes/transport.h"

namespace velmora::collect {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct Version {
  std::string Version;
};

void Bind(json::Fields& f, Version* r) { f.Add("version", &r->Version); }

struct Count {
  std::int64_t N = 0;
};

void Bind(json::Fields& f, Count* r) { f.Add("n", &r->N); }

using fakes::Answer;

// Answers that should come are given all the time a loaded machine may need;
// answers that should not come are given up on quickly. Neither waits on the
// product's own 2 s.
constexpr AppLimits kPatient{.answer = 60s};
constexpr AppLimits kImpatient{.answer = 100ms};

class Probe : public ::testing::Test {
 protected:
  std::shared_ptr<http::Client> client_ = NewAppClient(kPatient);
  std::shared_ptr<http::Client> impatient_ = NewAppClient(kImpatient);
  fakes::HttpServer server_;
};

TEST_F(Probe, JoinsBaseAndPathWithOneSlashAndAsksForJSON) {
  server_.Route("/api/version", Answer(200, R"({"version":"0.5.7"})"));
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base with \"" + suffix + "\"");
    Version v;
    Error err = GetInto(Context(), *client_, server_.Base() + suffix, "/api/version", &v);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.Version, "0.5.7");
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/version");
    EXPECT_EQ(r.HeaderValue("Accept"), "application/json");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(Probe, ExtraMembersAndOtherLetterCasesDecode) {
  server_.Route(
      "/api/version",
      Answer(200,
             R"( {"build":{"go":"1.23","tags":[null,1]},"VERSION":"0.1.0","Version":"0.5.7"} )"));
  Version v;
  Error err = GetInto(Context(), *client_, server_.Base(), "/api/version", &v);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.Version, "0.5.7");  // the later of the two members wins
}

TEST_F(Probe, AnyStatusButOKIsAStatusErrorAndRedirectsAreNotFollowed) {
  server_.Route("/elsewhere", Answer(200, R"({"version":"wrong"})"));
  for (int status : {204, 302, 301, 404, 500}) {
    SCOPED_TRACE(status);
    server_.Route("/api/version", [status, base = server_.Base()](const fakes::Recorded&) {
      fakes::Reply r;
      r.status = status;
      r.headers = {{"Location", base + "/elsewhere"}};
      if (status != 204) r.body = "<html>moved or missing</html>";
      return r;
    });
    const auto before = server_.Requests().size();
    Version v;
    Error err = GetInto(Context(), *client_, server_.Base(), "/api/version", &v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "HTTP " + std::to_string(status));
    ASSERT_NE(err.As<StatusError>(), nullptr);
    EXPECT_EQ(err.As<StatusError>()->code, status);
    EXPECT_EQ(Describe(err), "HTTP " + std::to_string(status));
    EXPECT_EQ(server_.Requests().size(), before + 1);  // no second request for the redirect
  }
}

// The status is what counts of an unwanted answer, even when its body breaks off.
TEST_F(Probe, AnUnwantedAnswerCutShortStillGivesItsStatus) {
  server_.Route("/api/version", [](const fakes::Recorded&) {
    fakes::Reply r;
    r.status = 404;
    r.body = "404 page not found";
    r.cut = fakes::Reply::Cut::kClose;  // after 3 of the 18 bytes announced
    r.cut_after = 3;
    return r;
  });
  Version v;
  Error err = GetInto(Context(), *client_, server_.Base(), "/api/version", &v);
  EXPECT_EQ(err.Text(), "HTTP 404");
  ASSERT_NE(err.As<StatusError>(), nullptr);
  EXPECT_EQ(err.As<StatusError>()->code, 404);
  EXPECT_EQ(Describe(err), "HTTP 404");
}

// The cap as the client reads, at a size that takes no time on any machine.
TEST_F(Probe, AnswersUpToTheCapAreReadOneByteMoreIsTooLarge) {
  constexpr std::size_t kCap = 4096;
  // A JSON text of exactly the cap: a string padded to fill it.
  std::string body = "\"" + std::string(kCap - 2, 'a') + "\"";
  ASSERT_EQ(body.size(), kCap);
  server_.Route("/exact", Answer(200, body));
  server_.Route("/over", [&](const fakes::Recorded&) {
    fakes::Reply r;
    r.body = "x";
    r.body_bytes = kCap + 1;
    return r;
  });
  server_.Route("/far-over", [&](const fakes::Recorded&) {
    fakes::Reply r;
    r.body = "[1,";
    r.body_bytes = 3 * kCap;
    r.framing = fakes::Reply::Framing::kChunked;
    return r;
  });

  std::string text;
  Error err = GetJson(
      Context(), *client_, server_.Base(), "/exact",
      [&](const json::Value& v) { return json::Decode(v, &text); }, kCap);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text.size(), kCap - 2);

  for (const char* path : {"/over", "/far-over"}) {
    SCOPED_TRACE(path);
    bool decoded = false;
    err = GetJson(
        Context(), *client_, server_.Base(), path,
        [&](const json::Value&) {
          decoded = true;
          return true;
        },
        kCap);
    EXPECT_EQ(err.Text(), "answer too large");
    EXPECT_EQ(Describe(err), "answer too large");
    EXPECT_FALSE(decoded);
  }
}

// The product's cap: 16 MiB are asked for and one byte more, 64 KiB of an unwanted
// answer; a body of exactly 16 MiB decodes, a cut one is too large.
TEST(ProbeCap, SixteenMebibytesAreReadOneByteMoreIsTooLarge) {
  constexpr std::size_t kCap = 16777216;
  fakes::Transport app;
  const std::string exact = "\"" + std::string(kCap - 2, 'a') + "\"";
  app.Route("http://app.test/exact",
            [&](const http::Request&) { return fakes::Transport::Json(200, exact); });
  app.Route("http://app.test/over",
            [&](const http::Request&) { return fakes::Transport::Json(200, exact + " "); });
  app.Route("http://app.test/far-over", [&](const http::Request&) {
    return fakes::Transport::Json(200, exact + exact);  // cut by the transport at the cap
  });

  std::string text;
  Error err = GetJson(Context(), app, "http://app.test", "/exact",
                      [&](const json::Value& v) { return json::Decode(v, &text); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text.size(), kCap - 2);

  for (const char* path : {"/over", "/far-over"}) {
    SCOPED_TRACE(path);
    bool decoded = false;
    err = GetJson(Context(), app, "http://app.test", path, [&](const json::Value&) {
      decoded = true;
      return true;
    });
    EXPECT_EQ(err.Text(), "answer too large");
    EXPECT_FALSE(decoded);
  }

  auto calls = app.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.request.max_body, kCap + 1);
    EXPECT_EQ(c.request.max_other_body, 65536u);
  }
}

TEST_F(Probe, AnswersThatAreNotTheExpectedJSONAreUnexpected) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a web page",
       "<!DOCTYPE html>\n<html><head><title>Router</title></head><body></body></html>"},
      {"an empty body", ""},
      {"only white space", " \r\n\t"},
      {"a text for a number", R"({"n":"5"})"},
      {"a fraction for an integer", R"({"n":5.5})"},
      {"an exponent for an integer", R"({"n":1e3})"},
      {"two values", R"({"n":1} {"n":2})"},
      {"cut short", R"({"n":1)"},
      {"an array for the record", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("/count", Answer(200, c.body));
    Count n;
    Error err = GetInto(Context(), *client_, server_.Base(), "/count", &n);
    // The one shared value itself, so callers can tell it by identity.
    EXPECT_TRUE(err.Is(UnexpectedAnswer()));
    EXPECT_EQ(err.Text(), "unexpected answer");
    EXPECT_EQ(err.Cause().Text(), "");
    EXPECT_EQ(Describe(err), "unexpected answer: is this the right port?");
  }
  server_.Route("/count", Answer(200, R"({"N":-12})"));
  Count n;
  EXPECT_FALSE(GetInto(Context(), *client_, server_.Base(), "/count", &n));
  EXPECT_EQ(n.N, -12);
}

TEST_F(Probe, ASilentServerGivesNoAnswerWhenTheLimitPasses) {
  fakes::SilentServer silent;
  const auto start = steady_clock::now();
  Version v;
  Error err = GetInto(Context(), *impatient_, silent.Base(), "/api/version", &v);
  const auto took = steady_clock::now() - start;
  // The text names the product's bound, whatever this client's was.
  EXPECT_EQ(Describe(err), "no answer in 2 s") << err.Text();
  EXPECT_GE(took, 90ms);
}

TEST_F(Probe, AServerThatReadsButNeverAnswersGivesNoAnswer) {
  server_.Route("/api/version", [](const fakes::Recorded&) {
    fakes::Reply r;
    r.silent = true;
    return r;
  });
  Version v;
  Error err = GetInto(Context(), *impatient_, server_.Base(), "/api/version", &v);
  EXPECT_EQ(Describe(err), "no answer in 2 s") << err.Text();
}

TEST_F(Probe, TheCallersNearerDeadlineCounts) {
  server_.Route("/api/version", [](const fakes::Recorded&) {
    fakes::Reply r;
    r.silent = true;
    return r;
  });
  const auto start = steady_clock::now();
  Version v;
  Error err = GetInto(Context().WithTimeout(100ms), *client_, server_.Base(), "/api/version", &v);
  EXPECT_EQ(Describe(err), "no answer in 2 s") << err.Text();
  EXPECT_LT(steady_clock::now() - start, 30s);  // well before the client's own 60 s
}

TEST_F(Probe, AClosedLoopbackPortIsRefusedAtOnce) {
  const std::string base = "http://127.0.0.1:" + std::to_string(fakes::ClosedPort());
  const auto start = steady_clock::now();
  Version v;
  Error err = GetInto(Context(), *client_, base, "/api/version", &v);
  EXPECT_EQ(Describe(err), "connection refused") << err.Text();
  EXPECT_LT(steady_clock::now() - start, 1500ms);
  // The client's own error comes back as it was.
  ASSERT_NE(err.As<net::NetError>(), nullptr);
  EXPECT_EQ(err.As<net::NetError>()->kind, net::NetError::kRefused);
  EXPECT_NE(err.As<http::RequestError>(), nullptr);
}

TEST_F(Probe, OneClientServesSeveralThreadsAndKeepsItsConnections) {
  server_.Route("/api/version", Answer(200, R"({"version":"0.5.7"})"));
  for (int i = 0; i < 3; ++i) {
    Version v;
    ASSERT_FALSE(GetInto(Context(), *client_, server_.Base(), "/api/version", &v));
  }
  EXPECT_EQ(server_.Connections(), 1);  // one kept-alive connection for requests in turn

  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&] {
        Version v;
        Error err = GetInto(Context(), *client_, server_.Base(), "/api/version", &v);
        out = err ? err.Text() : v.Version;
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "0.5.7");
}

TEST_F(Probe, HttpsAddressesGoToTheTLSClient) {
  server_.Route("/system_stats", Answer(200, "{}"));
  // The own plain client would turn https:// down without connecting; the TLS
  // client connects and then fails its handshake against a plain-HTTP server.
  // The handshake never ends; the test ends it once the connection is there.
  const std::string base = "HTTPS://127.0.0.1:" + std::to_string(server_.Port());
  Context ctx = Context().WithCancel();
  std::jthread canceller([&] {
    const auto give_up = steady_clock::now() + 20s;
    while (server_.Connections() == 0 && steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  bool decoded = false;
  Error err = GetJson(ctx, *client_, base, "/system_stats", [&](const json::Value&) {
    decoded = true;
    return true;
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(err.As<StatusError>(), nullptr) << err.Text();
  EXPECT_FALSE(decoded);
  EXPECT_GE(server_.Connections(), 1);
}

TEST(Describe, GivesTheFirstTextThatApplies) {
  const Error request_failed = Error::WithDetail(
      R"(GET "http://127.0.0.1:1/x": )" + std::string(200, 'c'),
      http::RequestError("GET", "http://127.0.0.1:1/x"), Error(std::string(200, 'c')));
  const Error timed_out = Error::WithDetail("operation timed out after 2001 ms",
                                            net::NetError(net::NetError::kTimeout));
  const Error not_found = Error::WithDetail("HTTP 404", StatusError(404));
  const struct {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"no error", Error(), ""},
      {"a status", not_found, "HTTP 404"},
      {"a wrapped status", Error::Wrap("api/ps", not_found), "HTTP 404"},
      {"a status beats the unexpected answer",
       Error::WithDetail("HTTP 500", StatusError(500), UnexpectedAnswer()), "HTTP 500"},
      {"the unexpected answer", UnexpectedAnswer(), "unexpected answer: is this the right port?"},
      {"a wrapped unexpected answer", Error::Wrap("queue", UnexpectedAnswer()),
       "unexpected answer: is this the right port?"},
      {"the same words are not the unexpected answer", Error("unexpected answer"),
       "unexpected answer"},
      {"a passed deadline", Error::Wrap("GET \"x\"", Context::DeadlineExceeded()),
       "no answer in 2 s"},
      {"a network time-out deep in the chain", Error::Wrap("a", Error::Wrap("b", timed_out)),
       "no answer in 2 s"},
      {"a time-out beats a refusal",
       Error::WithDetail("connection refused", net::NetError(net::NetError::kRefused), timed_out),
       "no answer in 2 s"},
      {"a network error of another kind",
       Error::WithDetail("name not resolved", net::NetError(net::NetError::kOther)),
       "name not resolved"},
      {"a refused connection",
       Error::WithDetail("connect: No connection could be made because the target machine "
                         "actively refused it.",
                         net::NetError(net::NetError::kRefused)),
       "connection refused"},
      {"a wrapped refused connection",
       Error::Wrap("api/ps", Error::WithDetail("x", net::NetError(net::NetError::kRefused))),
       "connection refused"},
      {"refused in the words alone is no refusal", Error("proxy: connection refused by policy"),
       "proxy: connection refused by policy"},
      {"a request error gives its cause", request_failed, std::string(120, 'c')},
      {"a wrapped request error gives its cause", Error::Wrap("api/tags", request_failed),
       std::string(120, 'c')},
      {"refused beats the request error",
       Error::WithDetail("GET \"x\": connect: Connection refused", http::RequestError("GET", "x"),
                         Error::WithDetail("connect: Connection refused",
                                           net::NetError(net::NetError::kRefused))),
       "connection refused"},
      {"a time-out below another network error",
       Error::WithDetail("transfer failed", net::NetError(net::NetError::kOther), timed_out),
       "no answer in 2 s"},
      {"anything else is cut", Error(std::string(130, 'z')), std::string(120, 'z')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.err), c.want) << c.name;
  }
}

TEST(Shorten, CutsBytesNotCharacters) {
  EXPECT_EQ(Shorten(""), "");
  EXPECT_EQ(Shorten(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(Shorten(std::string(121, 'a')), std::string(120, 'a'));
  // 119 bytes and then a two-byte character: only its first byte is kept.
  const std::string s = std::string(119, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(Shorten(s), std::string(119, 'a') + "\xC3");
}

}  // namespace
}  // namespace velmora::collect
