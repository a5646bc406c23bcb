#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/http_server.h"
#include "http/http.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::Recorded;
using fakes::Reply;
using Framing = fakes::Reply::Framing;

constexpr std::size_t kMiB = 1024 * 1024;

Settings Roomy() {
  Settings s;
  s.proxy = Proxy::kNone;
  return s;
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

std::string Repeat(std::string_view pattern, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += pattern[i % pattern.size()];
  return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Header>& hs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : hs) out.emplace_back(h.name, h.value);
  return out;
}

std::optional<net::NetError::Kind> KindOf(const Error& e) {
  const net::NetError* n = e.as<net::NetError>();
  return n ? std::optional(n->kind) : std::nullopt;
}

// A handler that tells the test when its request has arrived, then never answers.
struct Arrival {
  std::promise<void> arrived;
  fakes::HttpServer::Handler Silent() {
    return [this](const Recorded&) {
      arrived.set_value();
      return Reply{.silent = true};
    };
  }
};

class PlainClientTest : public ::testing::Test {
 protected:
  fakes::HttpServer server_;
  std::unique_ptr<Client> client_ = NewPlainClient(Roomy());
};

TEST_F(PlainClientTest, StatusesComeBackAsTheyAre) {
  for (int status : {200, 201, 204, 299, 301, 302, 304, 404, 418, 500, 503}) {
    SCOPED_TRACE(status);
    server_.Route("/s", [status](const Recorded&) {
      return Reply{.status = status, .headers = {{"Location", "/elsewhere"}}, .body = "b"};
    });
    auto r = client_->Do(Context(), Get(server_.Base() + "/s"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, status);
    const bool bodiless = status == 204 || status == 304;
    EXPECT_EQ(r->body, bodiless ? "" : "b");
    EXPECT_EQ(r->header("location"), "/elsewhere");
  }
  // Redirects are answers: nothing asked for /elsewhere, and every exchange went
  // over the one kept connection (bodiless answers included).
  for (const auto& req : server_.Requests()) EXPECT_EQ(req.target, "/s");
  EXPECT_EQ(server_.Requests().size(), 11u);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(PlainClientTest, SendsExactlyTheRequestItWasGiven) {
  Request get = Get(server_.Base() + "/api/tags?x=1&y=%20#fragment");
  get.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer t0k"}};
  ASSERT_TRUE(client_->Do(Context(), get));

  Request post = Get(server_.Base() + "/api/agents/report");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string("{\"a\":1}\r\n\0x", 11);
  ASSERT_TRUE(client_->Do(Context(), post));

  Request empty_post = Get(server_.Base());
  empty_post.method = "POST";
  ASSERT_TRUE(client_->Do(Context(), empty_post));

  // The framing is the client's own: a caller's Content-Length would desync the
  // kept connection. A caller's Host is sent instead of the address's.
  Request framed = Get(server_.Base() + "/f");
  framed.method = "PUT";
  framed.headers = {
      {"Host", "example.test"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}};
  framed.body = "abc";
  ASSERT_TRUE(client_->Do(Context(), framed));
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/after")));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/tags?x=1&y=%20");
  EXPECT_EQ(Pairs(reqs[0].headers),
            (P{{"Host", host}, {"Accept", "application/json"}, {"Authorization", "Bearer t0k"}}));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/agents/report");
  EXPECT_EQ(Pairs(reqs[1].headers),
            (P{{"Host", host}, {"Content-Type", "application/json"}, {"Content-Length", "11"}}));
  EXPECT_EQ(reqs[1].body, post.body);
  EXPECT_EQ(reqs[2].target, "/");
  EXPECT_EQ(Pairs(reqs[2].headers), (P{{"Host", host}, {"Content-Length", "0"}}));
  EXPECT_EQ(Pairs(reqs[3].headers), (P{{"Host", "example.test"}, {"Content-Length", "3"}}));
  EXPECT_EQ(reqs[3].body, "abc");
  EXPECT_EQ(reqs[4].target, "/after");
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(PlainClientTest, GivesTheAnswersHeadersInOrder) {
  server_.Route("/h", [](const Recorded&) {
    return Reply{.headers = {{"X-One", "1"}, {"x-two", " a, b "}, {"X-One", "again"}},
                 .body = "ok"};
  });
  auto r = client_->Do(Context(), Get(server_.Base() + "/h"));
  ASSERT_TRUE(r) << r.error().text();
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Pairs(r->headers),
            (P{{"X-One", "1"}, {"x-two", "a, b"}, {"X-One", "again"}, {"Content-Length", "2"}}));
  EXPECT_EQ(r->header("X-TWO"), "a, b");
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(r->header("X-Three"), "");
}

TEST_F(PlainClientTest, ReadsEveryFraming) {
  struct Case {
    Framing framing;
    std::string body;
    std::size_t body_bytes;
  };
  const Case cases[] = {
      {Framing::kContentLength, "hello", 0},
      {Framing::kContentLength, "", 0},
      {Framing::kChunked, "hello chunks", 0},
      {Framing::kChunked, "", 0},
      {Framing::kChunked, "0123456789abcdef", 300000},
      {Framing::kClose, "closed by the server", 0},
      {Framing::kClose, "", 0},
      {Framing::kClose, "xyz", 200001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.framing) << " " << c.body << " " << c.body_bytes);
    server_.Route("/b", [&c](const Recorded&) {
      return Reply{.body = c.body, .framing = c.framing, .body_bytes = c.body_bytes};
    });
    Request req = Get(server_.Base() + "/b");
    req.max_body = 1 * kMiB;
    auto r = client_->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.body_bytes > 0 ? Repeat(c.body, c.body_bytes) : c.body);
    EXPECT_FALSE(r->cut);
  }
}

TEST_F(PlainClientTest, ReadsNoMoreThanTheCap) {
  struct Case {
    int status;
    Framing framing;
    std::size_t sent;
    std::size_t kept;
    bool cut;
  };
  const std::size_t big = 16 * kMiB + 1;
  const Case cases[] = {
      {200, Framing::kContentLength, big, big, false},
      {200, Framing::kContentLength, big + 1, big, true},
      {200, Framing::kChunked, big, big, false},
      {200, Framing::kChunked, 20 * kMiB, big, true},
      {200, Framing::kClose, big, big, false},
      {200, Framing::kClose, big + 1, big, true},
      {404, Framing::kContentLength, 65536, 65536, false},
      {404, Framing::kContentLength, 10 * kMiB, 65536, true},
      {302, Framing::kChunked, 65537, 65536, true},
      {500, Framing::kClose, 70000, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.status << " " << static_cast<int>(c.framing) << " " << c.sent);
    fakes::HttpServer server;
    server.Fallback([&c](const Recorded&) {
      return Reply{.status = c.status, .body = "abc", .framing = c.framing, .body_bytes = c.sent};
    });
    Request req = Get(server.Base() + "/big");
    req.max_body = big;
    auto r = client_->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->cut, c.cut);
    ASSERT_EQ(r->body.size(), c.kept);
    EXPECT_TRUE(r->body == Repeat("abc", c.kept));
    // A connection with an unread rest is dropped, a finished one is kept.
    ASSERT_TRUE(client_->Do(Context(), Get(server.Base() + "/again")));
    const bool kept = !c.cut && c.framing != Framing::kClose;
    EXPECT_EQ(server.Connections(), kept ? 1 : 2);
  }
}

TEST_F(PlainClientTest, ReusesAKeptConnection) {
  server_.Route(
      "/c", [](const Recorded&) { return Reply{.body = "chunked", .framing = Framing::kChunked}; });
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/a")));
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/c")));
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/a")));
  EXPECT_EQ(server_.Connections(), 1);

  // "Connection: close" from either side ends the connection after the answer.
  server_.Route("/bye", [](const Recorded&) {
    return Reply{.headers = {{"Connection", "close"}}, .body = "x"};
  });
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/bye")));
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/a")));
  EXPECT_EQ(server_.Connections(), 2);
  Request closing = Get(server_.Base() + "/a");
  closing.headers = {{"Connection", "close"}};
  ASSERT_TRUE(client_->Do(Context(), closing));
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/a")));
  EXPECT_EQ(server_.Connections(), 3);
}

TEST_F(PlainClientTest, ClosesIdleConnectionsPastTheirTime) {
  Settings s = Roomy();
  s.idle_timeout = 0ms;
  auto client = NewPlainClient(s);
  ASSERT_TRUE(client->Do(Context(), Get(server_.Base())));
  ASSERT_TRUE(client->Do(Context(), Get(server_.Base())));
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(PlainClientTest, RetriesOnceWhenTheServerDroppedTheIdleConnection) {
  // The answer claims keep-alive, but the server closes right after it.
  server_.Route("/once", [](const Recorded&) {
    return Reply{.headers = {{"Connection", "keep-alive"}, {"Content-Length", "4"}},
                 .body = "once",
                 .framing = Framing::kClose};
  });
  ASSERT_TRUE(client_->Do(Context(), Get(server_.Base() + "/once")));
  auto r = client_->Do(Context(), Get(server_.Base() + "/next"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(server_.Connections(), 2);
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].target, "/next");
}

// Handlers that wait until `want` requests are in the server at once, so that
// each of them holds a connection of its own.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int in = 0;
  int want = 0;
  fakes::HttpServer::Handler Handler() {
    return [this](const Recorded&) {
      std::unique_lock lock(mu);
      ++in;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return in >= want; });
      return Reply{.body = "together"};
    };
  }
};

TEST_F(PlainClientTest, KeepsAtMostTheIdleLimitPerHost) {
  Gate gate;
  server_.Route("/g", gate.Handler());
  auto round = [&](int want) {
    {
      std::lock_guard lock(gate.mu);
      gate.want = want;
    }
    std::vector<std::thread> ts;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back(
          [&] { ok += client_->Do(Context(), Get(server_.Base() + "/g")).has_value() ? 1 : 0; });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 3);
  };
  round(3);
  EXPECT_EQ(server_.Connections(), 3);
  // Two of the three were kept (the default limit), so one more is opened.
  round(6);
  EXPECT_EQ(server_.Connections(), 4);
}

// An idle connection is closed when its time is up, not when the pool is next
// used: the agent may not call again for a long while.
TEST_F(PlainClientTest, ClosesAnIdleConnectionOnTimeWithoutAnotherCall) {
  Settings s = Roomy();
  s.idle_timeout = 200ms;
  auto client = NewPlainClient(s);
  auto start = Clock::now();
  ASSERT_TRUE(client->Do(Context(), Get(server_.Base() + "/a")));
  EXPECT_EQ(server_.ClosedConnections(), 0);  // kept at first
  EXPECT_EQ(server_.AwaitClosedConnections(1, 10s), 1);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_EQ(server_.Connections(), 1);
  // The client goes on with a new connection, and closes that one in time too.
  ASSERT_TRUE(client->Do(Context(), Get(server_.Base() + "/b")));
  EXPECT_EQ(server_.Connections(), 2);
  EXPECT_EQ(server_.AwaitClosedConnections(2, 10s), 2);
}

// The idle connections of a client that goes away close with it, long before
// their time is up; the client does not wait for that time either.
TEST_F(PlainClientTest, ClosesIdleConnectionsWhenItGoesAway) {
  Settings s = Roomy();
  s.idle_timeout = 60s;
  auto client = NewPlainClient(s);
  ASSERT_TRUE(client->Do(Context(), Get(server_.Base() + "/a")));
  EXPECT_EQ(server_.ClosedConnections(), 0);
  auto start = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server_.AwaitClosedConnections(1, 10s), 1);
}

TEST_F(PlainClientTest, ServesConcurrentCallers) {
  server_.Fallback([](const Recorded& r) { return Reply{.body = r.target + "|" + r.body}; });
  std::vector<std::thread> ts;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Request req = Get(server_.Base() + "/t" + std::to_string(t) + "/" + std::to_string(i));
        req.method = "POST";
        req.body = std::string(static_cast<std::size_t>(i * 1000), static_cast<char>('a' + t));
        auto r = client_->Do(Context(), req);
        if (r && r->body == "/t" + std::to_string(t) + "/" + std::to_string(i) + "|" + req.body)
          ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 100);
}

// On Windows the speed comes from turning SYN retransmissions off for loopback.
// Wine 8 does not implement that switch (WSAEOPNOTSUPP) but refuses at once through
// the host's kernel, so under Wine this checks the texts, not the switch.
TEST(PlainClient, RefusedPortFailsAtOnce) {
  auto client = NewPlainClient(Roomy());
  const std::uint16_t port = fakes::ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
  auto start = Clock::now();
  auto r = client->Do(Context(), Get(url));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 1s);
  const std::string cause =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EXPECT_EQ(r.error().text(), "GET \"" + url + "\": " + cause);
  EXPECT_EQ(r.error().cause().text(), cause);
  EXPECT_EQ(KindOf(r.error()), net::NetError::kRefused);
  const RequestError* req = r.error().as<RequestError>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url, url);
}

TEST(PlainClient, ResolvesNamesAndBracketedAddresses) {
  fakes::HttpServer server;
  auto client = NewPlainClient(Roomy());
  const std::string port = std::to_string(server.Port());
  auto r = client->Do(Context(), Get("http://localhost:" + port + "/n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.Requests().at(0).header("Host"), "localhost:" + port);

  // Nothing listens on ::1 there; the dial names the address it tried.
  const std::string closed = std::to_string(fakes::ClosedPort());
  auto v6 = client->Do(Context(), Get("http://[::1]:" + closed + "/"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().cause().text().rfind("dial tcp [::1]:" + closed + ": connect: ", 0), 0u)
      << v6.error().text();
}

TEST(PlainClient, RefusesWhatItCannotSend) {
  struct Case {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    std::string cause;
  };
  const Case cases[] = {
      {"GET", "https://127.0.0.1:1/", {}, "https is not supported by the plain HTTP client"},
      {"GET", "ftp://127.0.0.1/", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "127.0.0.1:80/", {}, "missing protocol scheme"},
      {"GET", "http:///path", {}, "no host in the URL"},
      {"GET", "http://127.0.0.1:99999/", {}, "invalid port \":99999\" after host"},
      {"GET", "http://127.0.0.1:8x/", {}, "invalid port \":8x\" after host"},
      {"GET", "http://[::1/", {}, "missing ']' in host"},
      {"GET", "http://u:p@127.0.0.1/", {}, "user information in the URL is not supported"},
      {"GET", "http://127.0.0.1/a b", {}, "invalid character \" \" in URL"},
      {"GET", "http://127.0.0.1/\r\nX: y", {}, "invalid character \"\\r\" in URL"},
      {"GET X", "http://127.0.0.1/", {}, "invalid method \"GET X\""},
      {"GET",
       "http://127.0.0.1/",
       {{"X-Token", "a\r\nX-Evil: 1"}},
       "invalid header field value for \"X-Token\""},
      {"GET", "http://127.0.0.1/", {{"Bad Name", "v"}}, "invalid header field name \"Bad Name\""},
  };
  auto client = NewPlainClient(Roomy());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Get(c.url);
    req.method = c.method;
    req.headers = c.headers;
    auto r = client->Do(Context(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause().text(), c.cause);
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
    EXPECT_NE(r.error().as<RequestError>(), nullptr);
  }
}

TEST(PlainClient, BadFramingIsAnError) {
  fakes::HttpServer server;
  server.Route("/len", [](const Recorded&) {
    return Reply{.headers = {{"Content-Length", "12abc"}}, .body = "x"};
  });
  server.Route("/two", [](const Recorded&) {
    return Reply{.headers = {{"Content-Length", "1"}, {"Content-Length", "2"}}, .body = "x"};
  });
  server.Route("/short", [](const Recorded&) {
    return Reply{.headers = {{"Content-Length", "10"}}, .body = "four", .framing = Framing::kClose};
  });
  auto client = NewPlainClient(Roomy());
  const std::pair<const char*, const char*> cases[] = {
      {"/len", "bad Content-Length \"12abc\""},
      {"/two", "conflicting Content-Length headers"},
      {"/short", "unexpected EOF"},
  };
  for (const auto& [path, cause] : cases) {
    auto r = client->Do(Context(), Get(server.Base() + path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().cause().text(), cause);
  }
}

TEST(PlainClient, SilentServerTimesOut) {
  struct Case {
    const char* name;
    Settings settings;
  };
  Settings header_only = Roomy();
  header_only.header_timeout = 300ms;
  Settings total_only = Roomy();
  total_only.total_timeout = 300ms;
  for (const auto& c : {Case{"header", header_only}, Case{"total", total_only}}) {
    SCOPED_TRACE(c.name);
    fakes::SilentServer server;
    auto client = NewPlainClient(c.settings);
    const std::string url = server.Base() + "/api/version";
    auto start = Clock::now();
    auto r = client->Do(Context(), Get(url));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(r.error().text(), "GET \"" + url + "\": timeout awaiting response headers");
    EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout);
    EXPECT_FALSE(r.error().is(Context::DeadlineExceeded()));
  }
}

TEST(PlainClient, HonoursTheCallersDeadline) {
  fakes::SilentServer server;
  auto client = NewPlainClient(Roomy());
  Context ctx = Context().WithTimeout(300ms);
  auto start = Clock::now();
  auto r = client->Do(ctx, Get(server.Base()));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r.error().is(Context::DeadlineExceeded()));
  EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout);
  EXPECT_EQ(r.error().text(), "GET \"" + server.Base() + "\": context deadline exceeded");

  // A deadline that has passed already fails before anything is sent.
  auto late = client->Do(Context().WithTimeout(-1s), Get(server.Base()));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Context::DeadlineExceeded()));
}

TEST(PlainClient, CancellationWakesTheWaitAtOnce) {
  fakes::HttpServer server;
  Arrival arrival;
  server.Route("/wait", arrival.Silent());
  auto client = NewPlainClient(Roomy());
  Context ctx = Context().WithCancel();
  auto done =
      std::async(std::launch::async, [&] { return client->Do(ctx, Get(server.Base() + "/wait")); });
  ASSERT_EQ(arrival.arrived.get_future().wait_for(10s), std::future_status::ready);
  auto start = Clock::now();
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto took = Clock::now() - start;
  auto r = done.get();
  EXPECT_LT(took, 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::Canceled()));
  EXPECT_EQ(KindOf(r.error()), net::NetError::kCancelled);
  EXPECT_EQ(r.error().text(), "GET \"" + server.Base() + "/wait\": context canceled");

  // A context that has ended already fails the call at once.
  auto again = client->Do(ctx, Get(server.Base() + "/wait"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Context::Canceled()));
}

TEST(FakeServer, StopsAtOnceWithASilentExchangeOpen) {
  auto server = std::make_unique<fakes::HttpServer>();
  Arrival arrival;
  server->Route("/wait", arrival.Silent());
  auto client = NewPlainClient(Roomy());
  auto done = std::async(std::launch::async,
                         [&] { return client->Do(Context(), Get(server->Base() + "/wait")); });
  ASSERT_EQ(arrival.arrived.get_future().wait_for(10s), std::future_status::ready);
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause().text(), "connection closed before the answer");
}

}  // namespace
}  // namespace velmora::http
