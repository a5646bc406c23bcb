// What the plain client promises beyond the shared suite (tests/http/suite.h):
// its own texts, which answers leave a connection for the next call, the idle
// pool's limits without a thread of its own, name lookups, wakers, and that a
// kept connection never carries bytes from an earlier answer. The pieces of its
// wire form are tested on their own first.

#include "http/plain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/clock.h"
#include "fakes/http_server.h"
#include "fakes/socket_network.h"
#include "http/http.h"
#include "http/plain_pool.h"
#include "http/plain_request.h"
#include "http/plain_url.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::Recorded;
using fakes::Reply;
using Framing = fakes::Reply::Framing;
using SteadyTime = std::chrono::steady_clock;

// The proxy is off so that each test reaches its own server directly. The other settings stay at
// their defaults, and a test that needs a tighter limit changes the copy it gets.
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

// Finds the network error behind the wrapping request error. Without one the result is nullopt,
// which equals no kind, so a comparison fails cleanly instead of reading through a null pointer.
std::optional<net::NetError::Kind> KindOf(const Error& e) {
  const net::NetError* n = e.As<net::NetError>();
  return n ? std::optional(n->kind) : std::nullopt;
}

// An answer as a server writes it, framed by its length.
std::string Answer(std::string_view body, int status = 200) {
  // For the body "one" this gives a status line with 200, Content-Length: 3, an empty line and the
  // three bytes. The length is computed from the body, so the framing is right and the connection
  // may be kept.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// ---- The pieces --------------------------------------------------------------

TEST(PlainUrl, TakesAnAddressApart) {
  struct Case {
    std::string url, host, authority;
    std::uint16_t port;
    std::string target, key;
  };
  // The authority keeps the spelling of the URL, while the key is lower case and has its port
  // filled in, so LocalHost and localhost:80 come to the same key. A missing path becomes "/",
  // also in front of a bare query: host?q asks for /?q. An empty port after the colon means 80.
  const Case cases[] = {
      {"http://127.0.0.1:11434/api/version", "127.0.0.1", "127.0.0.1:11434", 11434, "/api/version",
       "127.0.0.1:11434"},
      {"http://127.0.0.1:8188", "127.0.0.1", "127.0.0.1:8188", 8188, "/", "127.0.0.1:8188"},
      {"HTTP://LocalHost/a?b=1#frag", "LocalHost", "LocalHost", 80, "/a?b=1", "localhost:80"},
      {"http://host?q", "host", "host", 80, "/?q", "host:80"},
      {"http://host:/x", "host", "host:", 80, "/x", "host:80"},
      {"http://[::1]:8080/p", "::1", "[::1]:8080", 8080, "/p", "[::1]:8080"},
      {"http://[FE80::1]/", "FE80::1", "[FE80::1]", 80, "/", "[fe80::1]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = plain::ParseUrl(c.url);
    // Fatal, because the checks below read through u; a row that does not parse ends the whole
    // test.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->key, c.key);
  }
}

TEST(PlainRequest, BytesAreExactlyTheRequest) {
  struct Case {
    const char* name;
    Request req;
    std::string bytes;
  };
  // Each row shares a URL with a query and a fragment, so each also shows that ?x=1 is sent and
  // #fragment is not.
  auto make = [](std::string method, std::vector<Header> headers, std::string body) {
    Request r = Get("http://127.0.0.1:11434/api/tags?x=1#fragment");
    r.method = std::move(method);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  // The s suffix keeps the zero byte in the body; a plain literal would end there. The body is
  // then six bytes: two braces, CR, LF, zero and x. An empty POST still states a length of 0,
  // while the GET states none.
  const Case cases[] = {
      {"GET, headers in order, no fragment",
       make("GET", {{"Accept", "application/json"}, {"Authorization", "Bearer t0k"}}, ""),
       "GET /api/tags?x=1 HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nAccept: application/json\r\n"
       "Authorization: Bearer t0k\r\n\r\n"},
      {"POST with a body of any bytes", make("POST", {}, "{}\r\n\0x"s),
       "POST /api/tags?x=1 HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nContent-Length: 6\r\n\r\n"
       "{}\r\n\0x"s},
      {"empty POST", make("POST", {}, ""),
       "POST /api/tags?x=1 HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nContent-Length: 0\r\n\r\n"},
      {"the caller's Host, not the caller's framing",
       make("PUT",
            {{"Host", "example.test"}, {"Content-Length", "999"}, {"Transfer-Encoding", "x"}},
            "abc"),
       "PUT /api/tags?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = plain::ParseUrl(c.req.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(plain::RequestBytes(c.req, *url), c.bytes);
  }
}

// A connection of the pool's tests: idle or not, as the test says.
class StubConn : public net::Conn {
 public:
  // A null idle means always idle. Otherwise the flag stays with the test, which can change it
  // while the pool owns the connection, so it must live as long as the pool may still ask.
  explicit StubConn(int id, std::atomic<bool>* idle = nullptr) : id_(id), idle_(idle) {}
  Error Write(std::string_view, net::Deadline, net::Waker&) override { return {}; }
  Result<std::size_t> Read(char*, std::size_t, net::Deadline, net::Waker&) override { return 0; }
  bool Idle() override { return idle_ == nullptr || *idle_; }
  int Id() const { return id_; }

 private:
  int id_;
  std::atomic<bool>* idle_;
};

// 0 stands for no connection, so the ids in these tests start at 1. The cast holds because the
// tests put nothing but StubConn into the pool.
int IdOf(const std::unique_ptr<net::Conn>& c) {
  return c ? static_cast<const StubConn&>(*c).Id() : 0;
}

TEST(ConnPool, KeepsTheNewestUpToTheLimitAndNoneTooOld) {
  fakes::ManualClock clock;
  // At most two connections for each key, each for less than 30 s. The limit counts per key: b:80
  // still takes one after a:80 is full.
  plain::ConnPool pool(2, 30s, clock);
  pool.Put("a:80", std::make_unique<StubConn>(1));
  clock.Advance(10s);
  pool.Put("a:80", std::make_unique<StubConn>(2));
  pool.Put("a:80", std::make_unique<StubConn>(3));  // over the limit: closed
  pool.Put("b:80", std::make_unique<StubConn>(4));
  EXPECT_EQ(IdOf(pool.Take("c:80")), 0);
  EXPECT_EQ(IdOf(pool.Take("a:80")), 2);  // the newest first
  pool.Put("a:80", std::make_unique<StubConn>(5));
  // 30 s after it was kept, 1 is too old; 5 is not.
  clock.Advance(20s);
  EXPECT_EQ(IdOf(pool.Take("a:80")), 5);
  // Reaching the limit exactly is enough to be too old: 1 was kept at 0 s and it is now 30 s. Both
  // 5 and 4 were kept at 10 s, so they are 20 s old and still good.
  EXPECT_EQ(IdOf(pool.Take("a:80")), 0);
  EXPECT_EQ(IdOf(pool.Take("b:80")), 4);
}

TEST(ConnPool, NeverKeepsOrGivesAConnectionWithSomethingUnread) {
  fakes::ManualClock clock;
  plain::ConnPool pool(2, 30s, clock);
  std::atomic<bool> quiet = false;
  pool.Put("a:80", std::make_unique<StubConn>(1, &quiet));  // not idle: closed at once
  EXPECT_EQ(IdOf(pool.Take("a:80")), 0);

  std::atomic<bool> first = true;
  std::atomic<bool> second = true;
  pool.Put("a:80", std::make_unique<StubConn>(2, &first));
  pool.Put("a:80", std::make_unique<StubConn>(3, &second));
  second = false;  // something arrived while it was kept
  // 3 is the newer one and would come first, but it is no longer idle, so Take passes over it and
  // gives 2. The next Take shows that 3 is not given later either.
  EXPECT_EQ(IdOf(pool.Take("a:80")), 2);
  EXPECT_EQ(IdOf(pool.Take("a:80")), 0);
}

// ---- Over the system's sockets ------------------------------------------------

// Which answers leave their connection for the next call: only one read whole
// whose framing ends it and that neither side asked to close.
TEST(PlainClient, KeepsTheConnectionOnlyAfterAWholeAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<Header> request_headers;
    std::string body;  // what comes back
    bool cut;
    bool kept;
  };
  const std::string k1000(1000, 'x');
  // The rows over a cap are over by one byte, 1001 against 1000 or 101 against 100, so they return
  // exactly the cap with cut set, and the unread rest makes the connection useless. The
  // close-delimited row of exactly 1000 must not be marked cut: only the end of the stream, after
  // the last byte, shows that nothing is missing. 204 and 304 carry no body by the protocol, so
  // their answer ends with the head.
  const Case cases[] = {
      {"length", {.body = "hello"}, {}, "hello", false, true},
      {"empty length", {.body = ""}, {}, "", false, true},
      {"chunked",
       {.body = "hello chunks", .framing = Framing::kChunked},
       {},
       "hello chunks",
       false,
       true},
      {"empty chunked", {.body = "", .framing = Framing::kChunked}, {}, "", false, true},
      {"204", {.status = 204, .body = "b"}, {}, "", false, true},
      {"304", {.status = 304, .body = "b"}, {}, "", false, true},
      {"418", {.status = 418, .body = "tea"}, {}, "tea", false, true},
      {"302 is an answer",
       {.status = 302, .headers = {{"Location", "/x"}}, .body = "b"},
       {},
       "b",
       false,
       true},
      {"close-delimited",
       {.body = "until the end", .framing = Framing::kClose},
       {},
       "until the end",
       false,
       false},
      {"empty close-delimited", {.body = "", .framing = Framing::kClose}, {}, "", false, false},
      {"close-delimited, exactly the cap",
       {.body = k1000, .framing = Framing::kClose},
       {},
       k1000,
       false,
       false},
      {"length over the cap", {.body = "x", .body_bytes = 1001}, {}, k1000, true, false},
      {"chunked over the cap",
       {.body = "x", .framing = Framing::kChunked, .body_bytes = 1001},
       {},
       k1000,
       true,
       false},
      {"404 over its cap",
       {.status = 404, .body = "x", .body_bytes = 101},
       {},
       std::string(100, 'x'),
       true,
       false},
      {"the server says close",
       {.headers = {{"Connection", "close"}}, .body = "x"},
       {},
       "x",
       false,
       false},
      {"the caller says close", {.body = "x"}, {{"Connection", "close"}}, "x", false, false},
  };
  auto client = NewPlainClient(Roomy());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its connection count starts at zero although the client is
    // shared.
    fakes::HttpServer server;
    server.Route("/a", [&](const Recorded&) { return c.reply; });
    Request req = Get(server.Base() + "/a");
    req.headers = c.request_headers;
    req.max_body = 1000;
    req.max_other_body = 100;
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.reply.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->cut, c.cut);
    // This path has no route of its own and its answer is not looked at; the call is made only to
    // see whether it needs a second connection.
    ASSERT_TRUE(client->Do(Context(), Get(server.Base() + "/again")));
    EXPECT_EQ(server.Connections(), c.kept ? 1 : 2);
  }
}

// There is no thread that closes idle connections on time: the next call does,
// for every host, and a connection past its age is never used again.
TEST(PlainClient, ClosesIdleConnectionsPastTheirAgeAtTheNextCall) {
  fakes::ManualClock clock;
  Settings s = Roomy();
  s.idle_timeout = 30s;
  auto client = NewPlainClient(s, net::SystemNetwork(), clock);
  fakes::HttpServer ollama;
  fakes::HttpServer comfy;
  ASSERT_TRUE(client->Do(Context(), Get(ollama.Base() + "/a")));
  clock.Advance(29s);
  ASSERT_TRUE(client->Do(Context(), Get(ollama.Base() + "/b")));
  EXPECT_EQ(ollama.Connections(), 1);
  // The call at 29 s put the connection back with a new age. It is now 59 s on the clock, so the
  // connection has been idle for exactly 30 s, which is the limit.
  clock.Advance(30s);
  EXPECT_EQ(ollama.ClosedConnections(), 0);  // nobody called meanwhile
  ASSERT_TRUE(client->Do(Context(), Get(comfy.Base() + "/c")));
  // The close travels over a real socket, so the server sees it a little later; reading the count
  // at once would be a race.
  EXPECT_EQ(ollama.AwaitClosedConnections(1, 10s), 1);
  ASSERT_TRUE(client->Do(Context(), Get(ollama.Base() + "/d")));
  EXPECT_EQ(ollama.Connections(), 2);
}

// The idle connections of a client that goes away close with it, long before
// their time is up; the client does not wait for that time either.
TEST(PlainClient, ClosesIdleConnectionsWhenItGoesAway) {
  fakes::HttpServer server;
  Settings s = Roomy();
  // Far more than the 10 s the test waits below, so a close by age could not pass for a close by
  // the destructor.
  s.idle_timeout = 60s;
  auto client = NewPlainClient(s);
  ASSERT_TRUE(client->Do(Context(), Get(server.Base() + "/a")));
  EXPECT_EQ(server.ClosedConnections(), 0);
  client.reset();
  EXPECT_EQ(server.AwaitClosedConnections(1, 10s), 1);
}

// Handlers that wait until `want` requests are in the server at once, so that
// each of them holds a connection of its own.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset between rounds, so want is a running total: 3 for the first round of three
  // requests, 6 for the second.
  int in = 0;
  int want = 0;
  fakes::HttpServer::Handler Handler() {
    // The handler holds a pointer to this Gate, which must therefore outlive the requests; the
    // test joins its client threads before the Gate goes.
    return [this](const Recorded&) {
      std::unique_lock lock(mu);
      ++in;
      cv.notify_all();
      // The bound keeps a failing test from hanging: after 10 s the handler answers even if the
      // others have not come.
      cv.wait_for(lock, 10s, [&] { return in >= want; });
      return Reply{.body = "together"};
    };
  }
};

TEST(PlainClient, KeepsAtMostTheIdleLimitPerHost) {
  fakes::HttpServer server;
  auto client = NewPlainClient(Roomy());
  Gate gate;
  server.Route("/g", gate.Handler());
  auto round = [&](int want) {
    {
      std::lock_guard lock(gate.mu);
      gate.want = want;
    }
    std::vector<std::thread> ts;
    // Counted here and checked after the joins, because a fatal assertion inside a thread would
    // leave only that thread's function.
    std::atomic<int> ok = 0;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back(
          [&] { ok += client->Do(Context(), Get(server.Base() + "/g")).has_value() ? 1 : 0; });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 3);
  };
  round(3);
  EXPECT_EQ(server.Connections(), 3);
  // Two of the three were kept (the default limit), so one more is opened.
  round(6);
  EXPECT_EQ(server.Connections(), 4);
}

TEST(PlainClient, RefusedPortNamesTheAddress) {
  auto client = NewPlainClient(Roomy());
  // A port where nothing listens, so the connect fails by refusal and not by a time-out.
  const std::uint16_t port = fakes::ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
  auto r = client->Do(Context(), Get(url));
  ASSERT_FALSE(r);
  const std::string cause =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EXPECT_EQ(r.error().Text(), "GET \"" + url + "\": " + cause);
  // The cause can be had alone as well as inside the full text, so a caller can show it without
  // the method and URL.
  EXPECT_EQ(r.error().Cause().Text(), cause);
  EXPECT_EQ(KindOf(r.error()), net::NetError::kRefused);
}

TEST(PlainClient, ResolvesNamesAndBracketedAddresses) {
  fakes::HttpServer server;
  auto client = NewPlainClient(Roomy());
  const std::string port = std::to_string(server.Port());
  // Where localhost resolves to ::1 first and the server listens on IPv4 alone, this passes only
  // if the client goes on to the next address.
  auto r = client->Do(Context(), Get("http://localhost:" + port + "/n"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().at(0).HeaderValue("Host"), "localhost:" + port);

  // Nothing listens on ::1 there; the dial names the address it tried.
  const std::string closed = std::to_string(fakes::ClosedPort());
  auto v6 = client->Do(Context(), Get("http://[::1]:" + closed + "/"));
  ASSERT_FALSE(v6);
  // Only the beginning is compared, since the reason after "connect: " depends on whether the
  // machine has IPv6 at all.
  EXPECT_EQ(v6.error().Cause().Text().rfind("dial tcp [::1]:" + closed + ": connect: ", 0), 0u)
      << v6.error().Text();
}

TEST(PlainClient, RefusesWhatItCannotSend) {
  struct Case {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    std::string cause;
  };
  // A space or line break in the method, the URL or a header would change the lines of the request
  // itself, so such input is refused, not escaped. 99999 is a number but above 65535, the highest
  // port, and 8x must not be read as port 8.
  const Case cases[] = {
      {"GET", "https://127.0.0.1:1/", {}, "https is not supported by the plain HTTP client"},
      {"GET", "ftp://127.0.0.1/", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "127.0.0.1:80/", {}, "missing protocol scheme"},
      {"GET", "http:///path", {}, "no host in the URL"},
      {"GET", "http://127.0.0.1:99999/", {}, "invalid port \":99999\" after host"},
      {"GET", "http://127.0.0.1:8x/", {}, "invalid port \":8x\" after host"},
      {"GET", "http://[::1/", {}, "missing ']' in host"},
      {"GET", "http://[::1]x/", {}, "invalid host \"[::1]x\""},
      {"GET", "http://u:p@127.0.0.1/", {}, "user information in the URL is not supported"},
      {"GET", "http://127.0.0.1/a b", {}, "invalid character \" \" in URL"},
      {"GET", "http://127.0.0.1/\r\nX: y", {}, "invalid character \"\\r\" in URL"},
      {"GET X", "http://127.0.0.1/", {}, "invalid method \"GET X\""},
      {"GET",
       "http://127.0.0.1/",
       {{"X-Token", "a\r\nX-Evil: 1"}},
       "the header \"X-Token\" is not valid"},
      {"GET", "http://127.0.0.1/", {{"Bad Name", "v"}}, "the header \"Bad Name\" is not valid"},
  };
  auto client = NewPlainClient(Roomy());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Get(c.url);
    req.method = c.method;
    req.headers = c.headers;
    auto r = client->Do(Context(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Cause().Text(), c.cause);
    // A request that cannot be sent is neither refused nor timed out, so its kind is kOther, but
    // it still carries the RequestError that other failed requests have.
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
    EXPECT_NE(r.error().As<RequestError>(), nullptr);
  }
}

// A handler that tells the test when its request has arrived, then never answers.
struct Arrival {
  // A promise can be fulfilled once, so one Arrival serves one request; a second would make
  // set_value throw.
  std::promise<void> arrived;
  fakes::HttpServer::Handler Silent() {
    return [this](const Recorded&) {
      arrived.set_value();
      return Reply{.silent = true};
    };
  }
};

TEST(FakeServer, StopsAtOnceWithASilentExchangeOpen) {
  auto server = std::make_unique<fakes::HttpServer>();
  Arrival arrival;
  server->Route("/wait", arrival.Silent());
  auto client = NewPlainClient(Roomy());
  // On a thread of its own, because this call cannot return before the server goes away.
  auto done = std::async(std::launch::async,
                         [&] { return client->Do(Context(), Get(server->Base() + "/wait")); });
  // Without this wait the server might be stopped before the request is in its handler, and the
  // test would show nothing about an open exchange.
  ASSERT_EQ(arrival.arrived.get_future().wait_for(10s), std::future_status::ready);
  auto start = SteadyTime::now();
  server.reset();
  EXPECT_LT(SteadyTime::now() - start, 1s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  // This is the error of the first attempt: the connection was new, so the request is not sent
  // again. A second try would have met a closed port and given a dial error.
  EXPECT_EQ(r.error().Cause().Text(), "connection closed before the answer");
}

// ---- Over the fake network ----------------------------------------------------

class PlainOverFakes : public ::testing::Test {
 protected:
  // Clients made here share net_, so its counts of connects, lookups and wakers cover all clients
  // of one test. No test of this fixture moves clock_, so kept connections do not age in them.
  std::unique_ptr<Client> Make(Settings s = Roomy()) { return NewPlainClient(s, net_, clock_); }

  fakes::ManualClock clock_;
  std::shared_ptr<fakes::FakeNetwork> net_ = std::make_shared<fakes::FakeNetwork>();
};

// An answer that a server sends no request for (an application that writes after
// its answer) must never be read as the answer to the next request: a kept
// connection with anything unread, or closed by its peer, is not used again.
TEST_F(PlainOverFakes, BytesAfterAnAnswerAreNeverTheNextAnswer) {
  enum class When {
    kAfterTheCall,   // arrives while the connection is kept
    kWithTheAnswer,  // in the same piece as the answer
    kRightBehind,    // a piece of its own, already there when the answer ends
    kClosedInstead,  // no bytes: the peer closes after its answer
  };
  const std::string smuggled = Answer(R"({"version":"SMUGGLED"})");
  for (When when :
       {When::kAfterTheCall, When::kWithTheAnswer, When::kRightBehind, When::kClosedInstead}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto client = Make();
    // Peers are given to connections in the order they are queued: the first connect gets first,
    // and second is reached only if the client opens another connection. Its answer is already
    // waiting there.
    auto first = net_->QueuePeer();
    auto second = net_->QueuePeer();
    second->Send(Answer(R"({"version":"0.5.1"})"));
    if (when == When::kWithTheAnswer) {
      first->Send(Answer("{}") + smuggled);
    } else {
      first->Send(Answer("{}"));
      if (when == When::kRightBehind) first->Send(smuggled);
    }
    auto r = client->Do(Context(), Get("http://127.0.0.1:11434/api/tags"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "{}");
    // Known to be out of step at once: not kept at all.
    const bool known = when == When::kWithTheAnswer || when == When::kRightBehind;
    // In these two cases the extra bytes are there when the answer ends, so the connection must be
    // gone before Do returns. In the other two nothing is wrong yet, and it must still be kept.
    EXPECT_EQ(first->Released(), known);
    if (when == When::kAfterTheCall) first->Send(smuggled);
    if (when == When::kClosedInstead) first->Close();

    auto next = client->Do(Context(), Get("http://127.0.0.1:11434/api/version"));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->body, R"({"version":"0.5.1"})");
    EXPECT_TRUE(first->Released());
    // The second request must not even have been written to the old connection. Had it been, the
    // smuggled answer would have been read as the version.
    EXPECT_EQ(first->Received().find("/api/version"), std::string::npos);
    EXPECT_NE(second->Received().find("GET /api/version "), std::string::npos);
  }
}

// The server may close a kept connection just as the next request goes out; that
// request is sent once more on a new connection.
TEST_F(PlainOverFakes, SendsOnceMoreWhenAKeptConnectionClosesUnderTheRequest) {
  auto client = Make();
  auto first = net_->QueuePeer();
  first->Send(Answer("one"));
  ASSERT_TRUE(client->Do(Context(), Get("http://127.0.0.1:1/one")));
  // The size of the first request. One byte more, awaited below, proves that the second request
  // has begun on the kept connection, so the close falls under it and not in the idle time before.
  const std::size_t sent = first->Received().size();
  // Queued before the call, since the new attempt may connect as soon as first is closed.
  auto second = net_->QueuePeer();
  second->Send(Answer("two"));
  auto next = std::async(std::launch::async,
                         [&] { return client->Do(Context(), Get("http://127.0.0.1:1/two")); });
  ASSERT_TRUE(first->AwaitReceived(sent + 1, 10s));
  first->Close();
  auto r = next.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "two");
  // One connect for the first call and one for the repeat; the reuse between them adds none.
  EXPECT_EQ(net_->Connects(), 2);
}

TEST_F(PlainOverFakes, AnswersThatBreakTheRulesFail) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;  // the peer closes after the bytes
    std::string cause;
  };
  // Where close is false the peer stays open and silent, so the client has to find the fault in
  // the bytes it has. A close before any byte has its own text, while one inside the head or body
  // is an unexpected EOF. 12abc must not pass as 12, and the chunk of size 2 takes ab and then
  // finds X where its line end belongs.
  const Case cases[] = {
      {"nothing at all", "", true, "connection closed before the answer"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/2 over a plain connection", "HTTP/2 200\r\n\r\n", false,
       "malformed HTTP response \"HTTP/2 200\""},
      {"a header without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false,
       "malformed HTTP response header \"no colon\""},
      {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nx", false,
       "bad Content-Length \"12abc\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", false,
       "conflicting Content-Length headers"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour", true,
       "unexpected EOF"},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", true, "unexpected EOF"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "malformed chunked encoding"},
      {"a chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false,
       "malformed chunked encoding"},
      {"a head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       false, "response headers exceed 65536 bytes"},
  };
  auto client = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own peer although the URL stays the same: the connection of a failed
    // answer is not kept, so each call connects anew.
    auto peer = net_->QueuePeer();
    peer->Send(c.bytes);
    if (c.close) peer->Close();
    auto r = client->Do(Context(), Get("http://127.0.0.1:1/"));
    // The streamed body is evaluated only when the assertion fails, which is when r does hold a
    // response.
    ASSERT_FALSE(r) << r->body;
    EXPECT_EQ(r.error().Cause().Text(), c.cause);
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
  }
}

TEST_F(PlainOverFakes, AnInterimAnswerPrecedesTheAnswer) {
  auto client = Make();
  auto peer = net_->QueuePeer();
  // The 100 head is skipped and the 200 head after it counts. X-A has blanks around its value and
  // goes on in a line that begins with a space; trimmed and joined by one space, it reads "spaced
  // out folded".
  peer->Send(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A:  spaced out \r\n folded\r\n"
      "Content-Length: 2\r\n\r\nok");
  auto r = client->Do(Context(), Get("http://127.0.0.1:1/"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->HeaderValue("x-a"), "spaced out folded");
  EXPECT_EQ(r->body, "ok");
}

// Each time limit names itself, and the caller's deadline keeps its own error.
TEST_F(PlainOverFakes, TimeLimitsSayWhichOneEnded) {
  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends, then nothing more
    std::chrono::milliseconds header, total, deadline;
    std::string text;
    bool deadline_exceeded;
  };
  // In each row one limit is 300 ms and the others in force are 10 s, so there is no doubt which
  // one ended the call. The total limit is named after the stage it cuts: the head while that is
  // incomplete, the body afterwards.
  const Case cases[] = {
      {"the header time-out", "", 300ms, 10s, 0ms, "timeout awaiting response headers", false},
      {"the whole exchange, before the head", "HTTP/1.1 200 OK\r\n", 10s, 300ms, 0ms,
       "timeout awaiting response headers", false},
      {"the whole exchange, in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", 10s,
       300ms, 0ms, "timeout reading the response body", false},
      {"the caller's deadline", "", 10s, 10s, 300ms, "context deadline exceeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Roomy();
    s.header_timeout = c.header;
    s.total_timeout = c.total;
    auto client = Make(s);
    auto peer = net_->QueuePeer();
    peer->Send(c.bytes);
    // 0 ms stands for no deadline here; passing it to WithTimeout would give a context that is
    // over before the call starts.
    Context ctx = c.deadline.count() > 0 ? Context().WithTimeout(c.deadline) : Context();
    const std::string url = "http://127.0.0.1:1/api/version";
    auto r = client->Do(ctx, Get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "GET \"" + url + "\": " + c.text);
    EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout);
    // The kind is kTimeout in each row, so the chain is what lets a caller tell its own deadline
    // from a limit of the client.
    EXPECT_EQ(r.error().Is(Context::DeadlineExceeded()), c.deadline_exceeded);
  }
}

// Calls that come one after another share one waker; a call that overlaps another
// adds one; a waker that fired is not used again.
TEST_F(PlainOverFakes, WakersAreKeptNotMadePerCall) {
  auto client = Make();
  for (int i = 0; i < 3; ++i) {
    net_->QueuePeer()->Send(Answer("x"));
    // Another port on each pass, so each call opens a new connection and the shared waker cannot
    // be one that belongs to a connection.
    ASSERT_TRUE(client->Do(Context(), Get("http://127.0.0.1:" + std::to_string(i + 1) + "/")));
  }
  EXPECT_EQ(net_->Wakers(), 1);

  auto a = net_->QueuePeer();
  auto b = net_->QueuePeer();
  auto both = [&](int port) {
    // port is captured by value because the call may still be running after this lambda has
    // returned and its parameter is gone.
    return std::async(std::launch::async, [&, port] {
      return client->Do(Context(), Get("http://127.0.0.1:" + std::to_string(port) + "/"));
    });
  };
  auto ra = both(10);
  auto rb = both(11);
  // Both requests must be under way before either is answered. Otherwise the calls could run one
  // after the other, share one waker and leave the count at 1. Which call got which peer does not
  // matter.
  ASSERT_TRUE(a->AwaitReceived(1, 10s));
  ASSERT_TRUE(b->AwaitReceived(1, 10s));
  a->Send(Answer("a"));
  b->Send(Answer("b"));
  ASSERT_TRUE(ra.get());
  ASSERT_TRUE(rb.get());
  EXPECT_EQ(net_->Wakers(), 2);

  auto cancelled = net_->QueuePeer();
  Context ctx = Context().WithCancel();
  auto call =
      std::async(std::launch::async, [&] { return client->Do(ctx, Get("http://127.0.0.1:20/")); });
  // Once the request has arrived the call is waiting for its answer, so the cancellation has to
  // fire the waker to end it.
  ASSERT_TRUE(cancelled->AwaitReceived(1, 10s));
  ctx.Cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Context::Canceled()));
  // The fired waker is gone; the calls after it wait as they should.
  for (int port : {21, 22}) {
    net_->QueuePeer()->Send(Answer("after"));
    auto after = client->Do(Context(), Get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->body, "after");
  }
  // Two wakers were at hand, the cancelled call used one up, and the other serves both later calls
  // in turn, so no third is made.
  EXPECT_EQ(net_->Wakers(), 2);
}

TEST_F(PlainOverFakes, IpLiteralsNeedNoLookup) {
  fakes::HttpServer server;
  net_->AddHost("ollama.test", {fakes::Loopback4()});
  auto client = Make();
  const std::string port = std::to_string(server.Port());
  // No peer is queued in this test, so the fake network connects to the real server; only the
  // lookups are made up.
  ASSERT_TRUE(client->Do(Context(), Get("http://127.0.0.1:" + port + "/")));
  EXPECT_EQ(net_->Lookups(), 0);
  auto r = client->Do(Context(), Get("http://ollama.test:" + port + "/"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(net_->Lookups(), 1);
  // The second request the server saw. Its Host is the name from the URL, not the address it
  // resolved to.
  EXPECT_EQ(server.Requests().at(1).HeaderValue("Host"), "ollama.test:" + port);

  auto unknown = client->Do(Context(), Get("http://nowhere.test/"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Cause().Text(), "lookup nowhere.test: no such host");
}

// A resolver that never answers costs one lookup per name, however many calls
// ask for it, and every call still ends on time.
TEST_F(PlainOverFakes, AHungResolverHoldsOneLookupPerName) {
  fakes::HttpServer server;
  net_->AddHost("ollama.test", {fakes::Loopback4()});
  net_->AddHost("comfy.test", {fakes::Loopback4()});
  net_->HoldLookups();
  Settings s = Roomy();
  // The connect limit covers the lookup too, so each of the six calls below gives up after about
  // 100 ms.
  s.connect_timeout = 100ms;
  auto client = Make(s);
  const std::string port = std::to_string(server.Port());
  for (int round = 0; round < 3; ++round) {
    for (const std::string host : {"ollama.test", "comfy.test"}) {
      auto r = client->Do(Context(), Get("http://" + host + ":" + port + "/"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Cause().Text(), "dial tcp: lookup " + host + ": i/o timeout");
      EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout);
    }
  }
  // Three rounds over two names make six calls, but those of the later rounds join the lookup
  // already running for their name. The two names do run side by side.
  EXPECT_EQ(net_->Lookups(), 2);
  EXPECT_EQ(net_->MostLookupsAtOnce(), 2);

  // The caller's cancellation ends its wait at once.
  Settings patient = Roomy();
  auto other = Make(patient);
  Context ctx = Context().WithCancel();
  auto call = std::async(std::launch::async,
                         [&] { return other->Do(ctx, Get("http://ollama.test:" + port + "/")); });
  // The third lookup comes from the second client, although the first client's lookup of the same
  // name is still held: lookups are shared within a client, not between clients.
  ASSERT_TRUE(net_->AwaitLookups(3, 10s));
  ctx.Cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto cancelled = call.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Context::Canceled()));

  net_->ReleaseLookups();
  ASSERT_TRUE(net_->AwaitNoLookupRunning(10s));
  // The first client again, whose calls for this name all timed out: once the held lookup has
  // ended, the name can be used as before.
  auto r = client->Do(Context(), Get("http://ollama.test:" + port + "/"));
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace
}  // namespace velmora::http
