/*
 * Holds a client to its contract from both ends: by what Do returns, and by what the fake server
 * recorded of requests and connections. The type parameter supplies Make, which builds the client,
 * and Gaps, which lets a test skip where the platform falls short. A typical test scripts a route,
 * makes a client from QuickSettings with perhaps one limit changed, calls Do, and then reads the
 * result and the server's records. Tests that count connections closely use a server of their own.
 * A new test must also be named in the registration at the end, or the suite does not accept it.
 */
#pragma once

// What every http::Client must do, run against the scripted fake server. A test
// file instantiates it for one client:
//
//   using Platform = ::testing::Types<ClientFactory<&http::NewPlatformClient>>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Platform, HttpSuite, Platform);

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fakes/http_server.h"
#include "http/http.h"

namespace velmora::http::testing {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using Factory = std::unique_ptr<Client> (*)(const Settings&);

// What a client is known to fall short of where the tests run; a test that
// needs it is skipped there and says why.
struct KnownGaps {
  bool chunked_breaks = false;  // a chunked body that breaks off is not seen as such
  bool unbounded_head = false;  // the size of an answer's head is not limited
};
// The default for ClientFactory, so a client that declares no gaps has none of its tests skipped.
inline KnownGaps NoGaps() { return {}; }

// Typed tests choose by type, so this wraps a factory function in one. The gaps come from a
// function rather than a constant because they may depend on where the test runs, which is known
// only at run time.
template <Factory F, KnownGaps (*G)() = &NoGaps>
struct ClientFactory {
  static std::unique_ptr<Client> Make(const Settings& s) { return F(s); }
  static KnownGaps Gaps() { return G(); }
};

// The whole exchange may take longer than connecting or waiting for the head alone, so a single
// phase that hangs ends by its own limit, at 3 s and not at 5 s. Tests about time limits override
// these values.
inline Settings QuickSettings() {
  Settings s;
  s.connect_timeout = 3s;
  s.header_timeout = 3s;
  s.total_timeout = 5s;
  s.proxy = Proxy::kNone;  // whatever the environment of the test run says
  return s;
}

// The first header of that name, ASCII case ignored, or nullptr.
inline const Header* FindHeader(const std::vector<Header>& hs, std::string_view name) {
  // Works on ASCII only and so does not depend on the locale; std::tolower would, and it is
  // undefined for negative char values.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const Header& h : hs) {
    // The sizes must be compared first: std::equal gets no end for the second range and would read
    // past a shorter name.
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [&](char a, char b) { return low(a) == low(b); })) {
      return &h;
    }
  }
  return nullptr;
}
// A missing header and one with an empty value both give an empty string; use FindHeader where the
// difference matters.
inline std::string HeaderValue(const std::vector<Header>& hs, std::string_view name) {
  const Header* h = FindHeader(hs, name);
  return h != nullptr ? h->value : std::string();
}

// `pattern` repeated up to n bytes, as the fake server streams it.
inline std::string Repeated(std::string_view pattern, std::size_t n) {
  std::string s;
  s.reserve(n);
  // Byte i is pattern[i % size], so twelve bytes of "0123456789" are "012345678901". The pattern
  // must not be empty, or the remainder would divide by zero.
  for (std::size_t i = 0; i < n; ++i) s += pattern[i % pattern.size()];
  return s;
}

// Gives nullopt when the error holds no NetError. Comparing that with a kind is simply false, so a
// test can put the result straight into EXPECT_EQ.
inline std::optional<net::NetError::Kind> KindOf(const Error& e) {
  const net::NetError* n = e.As<net::NetError>();
  if (n == nullptr) return std::nullopt;
  return n->kind;
}
inline bool CarriesRequestError(const Error& e) { return e.As<RequestError>() != nullptr; }

// The cast drops fractions, so 290.9 ms counts as 290. The steady clock keeps a change of the
// system time out of the measurement.
inline std::chrono::milliseconds Since(steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t);
}

// A handler that tells the test when the request has arrived and then never
// answers: the call is then surely under way when the test ends it.
class Arrival {
 public:
  // The handler keeps a pointer to this object, so the Arrival must outlive the last request that
  // runs it.
  fakes::HttpServer::Handler Silent() {
    return [this](const fakes::Recorded&) {
      // Notified under the lock: the test may end, and this go, once it is free.
      std::lock_guard lock(mu_);
      arrived_ = true;
      cv_.notify_all();
      return fakes::Reply{.silent = true};
    };
  }
  // Returns false after 10 s instead of hanging the test run. The predicate also covers a request
  // that arrived before the wait began. The flag is not reset, so one Arrival reports one first
  // request.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_; });
  }

 private:
  // Guards arrived_, which a server handler writes and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
};

// An answer whose body breaks off, and the limits of the call that reads it.
struct BreakCase {
  const char* name;
  int status;
  fakes::Reply::Framing framing;
  fakes::Reply::Cut cut;
  std::chrono::milliseconds total;     // the client's limit for the whole exchange
  std::chrono::milliseconds deadline;  // the caller's, none when 0
};

// T has to offer static Make and Gaps, as ClientFactory does. GoogleTest builds a new fixture for
// each test, so server_ starts without routes or counts left over from another test.
template <class T>
class HttpSuite : public ::testing::Test {
 protected:
  static std::unique_ptr<Client> Make(const Settings& s = QuickSettings()) { return T::Make(s); }
  // The path starts with a slash and may carry a query. The method stays at the Request's default,
  // which the error texts below expect to be GET.
  Request Get(std::string path) const {
    Request r;
    r.url = server_.Base() + path;
    return r;
  }

  // One call for an answer that breaks off after its first bytes: a 200 fails,
  // any other status comes back with what came, marked cut; the connection is
  // not used again.
  static void BreakOff(const BreakCase& c) {
    SCOPED_TRACE(c.name);
    const std::string sent = "<html>no such page here</html>";
    // Of the 30 bytes in sent, the first 11 arrive: "<html>no su".
    constexpr std::size_t kCameBefore = 11;
    // A server of its own, which no connection of an earlier case reaches (Wine's
    // WinHTTP shares its idle connections between clients).
    fakes::HttpServer server;
    // The handlers refer to locals of this function. The server is declared after sent, so it is
    // destroyed first and cannot run a handler on a dead string.
    server.Route("/ok", [](const fakes::Recorded&) { return fakes::Reply{.body = "fine"}; });
    server.Route("/broken", [&](const fakes::Recorded&) {
      return fakes::Reply{.status = c.status,
                          .body = sent,
                          .framing = c.framing,
                          .cut = c.cut,
                          .cut_after = kCameBefore};
    });
    Settings s = QuickSettings();
    s.total_timeout = c.total;
    // The wait for the head never exceeds the total: 300 ms stays 300 ms, and 10 s becomes 1 s.
    // The type is spelled out because std::min cannot deduce one from milliseconds and seconds.
    s.header_timeout = std::min<std::chrono::milliseconds>(c.total, 1s);
    auto client = Make(s);
    Request req;
    req.url = server.Base() + "/broken";
    // Zero stands for no deadline, so it must not be handed to WithTimeout as a duration.
    Context ctx = c.deadline.count() > 0 ? Context().WithTimeout(c.deadline) : Context();
    auto start = steady_clock::now();
    auto r = client->Do(ctx, req);
    auto took = Since(start);
    if (c.cut == fakes::Reply::Cut::kStall) {
      // No longer than the time limit that ends the read.
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 3s);
    }
    if (c.status == 200) {
      ASSERT_FALSE(r) << "status " << r->status << ", body \"" << r->body << "\"";
      EXPECT_TRUE(r.error().Text().starts_with("GET \"" + req.url + "\": ")) << r.error().Text();
      // Only a stall has a fixed kind, the time-out. For a connection closed early the kind is
      // left open and just the failure is required.
      if (c.cut == fakes::Reply::Cut::kStall) {
        EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout) << r.error().Text();
      }
      // If the caller's deadline ended the read, the error must be recognisable as that too, not
      // only as a time-out of the network.
      if (c.deadline.count() > 0) {
        EXPECT_TRUE(r.error().Is(Context::DeadlineExceeded())) << r.error().Text();
      }
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, sent.substr(0, kCameBefore));
      EXPECT_TRUE(r->cut);
      // The header still states the full 30 bytes although the body holds 11: the client reports
      // the head as it came and does not adjust it to the cut.
      if (c.framing == fakes::Reply::Framing::kContentLength) {
        EXPECT_EQ(r->HeaderValue("content-length"), std::to_string(sent.size()));
      }
    }
    if (c.cut == fakes::Reply::Cut::kStall) {
      // The client let go of the stalled connection rather than keep it. (Wine's
      // WinHTTP closes it only when its read's own time-out ends.)
      EXPECT_EQ(server.AwaitClosedConnections(1, 10s), 1);
    }
    // The next call goes over a new connection and gets its answer.
    Request again;
    again.url = server.Base() + "/ok";
    auto next = client->Do(Context(), again);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->body, "fine");
    // One connection for the broken answer and one for this call. A count of 1 would mean that the
    // client reused a connection with the rest of a body still due on it.
    EXPECT_EQ(server.Connections(), 2);
  }

  fakes::HttpServer server_;
};

// Has to stand before the first TYPED_TEST_P and after the fixture.
TYPED_TEST_SUITE_P(HttpSuite);

TYPED_TEST_P(HttpSuite, AnswerArrivesExactly) {
  // X-Multi comes twice with another header between, and X-Second has two spaces inside its value.
  // A client that merges, sorts or tidies headers fails the comparison below.
  const std::vector<Header> scripted = {
      {"X-First", "1"}, {"X-Multi", "a"}, {"X-Second", "two  words"}, {"X-Multi", "b"}};
  struct Case {
    const char* name;
    int status;
    std::string body;
    fakes::Reply::Framing framing;
  };
  // The three framings take different ways to find the end of a body: a count, a last chunk, or
  // the close of the connection. The 204 has no body to wait for at all.
  const Case cases[] = {
      {"content-length", 200, "hello, world", fakes::Reply::Framing::kContentLength},
      {"chunked", 200, Repeated("abcdefghij", 50000), fakes::Reply::Framing::kChunked},
      {"close-delimited", 200, "until the end", fakes::Reply::Framing::kClose},
      {"server error", 500, "boom", fakes::Reply::Framing::kContentLength},
      {"no content", 204, "", fakes::Reply::Framing::kContentLength},
      {"created", 201, "{}", fakes::Reply::Framing::kChunked},
  };
  // Members of the fixture need this-> in these tests, because the base class depends on the type
  // parameter and plain names are not looked up in it.
  auto client = this->Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the same path anew for each case. The handler refers to the loop's c, which is still
    // alive because Do returns before the pass ends.
    this->server_.Route("/a", [&](const fakes::Recorded&) {
      return fakes::Reply{
          .status = c.status, .headers = scripted, .body = c.body, .framing = c.framing};
    });
    auto r = client->Do(Context(), this->Get("/a"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->cut);
    std::vector<Header> own;
    // Keeps the scripted headers apart from those the server adds for framing. The prefix test is
    // case-sensitive, so the names must also arrive in the case they were sent in.
    std::copy_if(r->headers.begin(), r->headers.end(), std::back_inserter(own),
                 [](const Header& h) { return h.name.starts_with("X-"); });
    // Fatal, because the loop below indexes scripted by the positions of own.
    ASSERT_EQ(own.size(), scripted.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(own[i].name, scripted[i].name);
      EXPECT_EQ(own[i].value, scripted[i].value);
    }
    // A lookup in another case must work and give the first of the two values.
    EXPECT_EQ(r->HeaderValue("x-multi"), "a");
  }
  // A 404 with nothing scripted: the fallback's empty answer.
  auto r = client->Do(Context(), this->Get("/nowhere"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
}

TYPED_TEST_P(HttpSuite, RequestGoesOutAsGiven) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
  };
  // The query with its %20 must reach the server unchanged, neither decoded nor encoded a second
  // time.
  const Case cases[] = {
      {"bare GET", "GET", "/api/version", {}, ""},
      {"GET with a query and a header",
       "GET",
       "/api/ps?all=1&x=%20y",
       {{"Accept", "application/json"}},
       ""},
      {"POST of JSON",
       "POST",
       "/api/agents/report",
       {{"Authorization", "Bearer tok-123"},
        {"Content-Type", "application/json"},
        {"User-Agent", "velmora-agent/0.1.0"}},
       R"({"state":"running","n":1})"},
      {"empty POST", "POST", "/api/agents/pair", {{"Content-Type", "application/json"}}, ""},
      // Large enough that a client would ask "Expect: 100-continue" first.
      {"large POST", "POST", "/big", {}, Repeated("0123456789abcdef", 100000)},
  };
  // What a transport may add on its own.
  const std::vector<Header> transport = {{"Host", ""}, {"Content-Length", ""}, {"Connection", ""}};
  auto client = this->Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = this->server_.Base() + c.target;
    req.headers = c.headers;
    req.body = c.body;
    // One server records all the cases, so its list grows. This call's request is the one past the
    // old count, and the size check also shows that nothing was sent twice.
    auto before = this->server_.Requests().size();
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    auto got = this->server_.Requests();
    ASSERT_EQ(got.size(), before + 1);
    const fakes::Recorded& rec = got.back();
    EXPECT_EQ(rec.method, c.method);
    EXPECT_EQ(rec.target, c.target);
    EXPECT_EQ(rec.body, c.body);
    // A POST states its length even when the body is empty, as "0"; a GET without a body states
    // none.
    if (c.method == "POST") {
      EXPECT_EQ(rec.HeaderValue("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(rec.HasHeader("Content-Length"));
    }
    EXPECT_FALSE(rec.HasHeader("Transfer-Encoding"));
    EXPECT_EQ(rec.HeaderValue("Host"), "127.0.0.1:" + std::to_string(this->server_.Port()));
    for (const Header& h : c.headers) EXPECT_EQ(rec.HeaderValue(h.name), h.value) << h.name;
    // Nothing behind the caller's back: no Expect, Accept, User-Agent,
    // Authorization or Content-Type that the caller did not give.
    for (const Header& h : rec.headers) {
      // For the transport's own headers only the name matters, which is why their values in that
      // list are empty.
      bool allowed =
          FindHeader(c.headers, h.name) != nullptr || FindHeader(transport, h.name) != nullptr;
      EXPECT_TRUE(allowed) << "added: " << h.name << ": " << h.value;
    }
  }
}

// The body's framing is the client's: a caller's Content-Length would desync the
// kept connection. A caller's Host goes out instead of the address's.
TYPED_TEST_P(HttpSuite, FramingIsTheClientsOwn) {
  auto client = this->Make();
  Request req = this->Get("/f");
  req.method = "POST";
  req.headers = {
      {"Host", "example.test"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}};
  req.body = "abc";
  auto r = client->Do(Context(), req);
  ASSERT_TRUE(r) << r.error().Text();
  // Shows whether the first request left the connection in step. Had 999 gone out with a body of 3
  // bytes, the server would still wait for 996 more and take this request for part of them.
  auto after = client->Do(Context(), this->Get("/after"));
  ASSERT_TRUE(after) << after.error().Text();
  auto got = this->server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_EQ(got[0].HeaderValue("Content-Length"), "3");
  EXPECT_FALSE(got[0].HasHeader("Transfer-Encoding"));
  EXPECT_EQ(got[0].HeaderValue("Host"), "example.test");
  // The caller's Host must replace the client's own, not join it. FindHeader serves here as a name
  // comparison; its pointer leads into a temporary vector and may only be tested against nullptr.
  EXPECT_EQ(std::count_if(got[0].headers.begin(), got[0].headers.end(),
                          [](const Header& h) { return FindHeader({h}, "Host") != nullptr; }),
            1);
  EXPECT_EQ(got[1].target, "/after");
}

TYPED_TEST_P(HttpSuite, RedirectIsTheAnswer) {
  fakes::HttpServer target;
  auto client = this->Make();
  // Clients that follow redirects often turn a POST into a GET on some of these and repeat the
  // body on others. Here each status has to come back as the answer itself.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    this->server_.Route("/go", [&](const fakes::Recorded&) {
      return fakes::Reply{
          .status = status, .headers = {{"Location", target.Base() + "/landed"}}, .body = "moved"};
    });
    Request req = this->Get("/go");
    req.method = "POST";
    req.body = "{}";
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->HeaderValue("location"), target.Base() + "/landed");
    EXPECT_EQ(r->body, "moved");
  }
  // One request for each of the five statuses. The second server would show a followed redirect,
  // and its connection count even one that was opened but not used.
  EXPECT_EQ(this->server_.Requests().size(), 5u);
  EXPECT_TRUE(target.Requests().empty());
  EXPECT_EQ(target.Connections(), 0);
}

TYPED_TEST_P(HttpSuite, BodyIsCutAtTheCap) {
  constexpr std::size_t k64 = 65536;
  // 16 * 1024 * 1024 + 1 = 16777217.
  constexpr std::size_t k16 = 16 * 1024 * 1024 + 1;  // 16 MiB and one byte
  using F = fakes::Reply::Framing;
  struct Case {
    const char* name;
    int status;
    std::size_t bytes;
    F framing;
    std::size_t max_body, max_other;
    std::size_t want;
    bool cut;
  };
  // max_body applies to a 200 and max_other to any other status. cut means that more came than the
  // cap allows: 70000 bytes against 65536 lose the last 4464 and are marked, while exactly 65536
  // are not. At the cap the client therefore has to find out whether another byte follows before
  // it sets the mark.
  const Case cases[] = {
      {"over the cap", 200, 70000, F::kContentLength, k64, k64, k64, true},
      {"exactly the cap", 200, k64, F::kContentLength, k64, k64, k64, false},
      {"one below the cap", 200, k64 - 1, F::kChunked, k64, k64, k64 - 1, false},
      {"over the cap, chunked", 200, 70000, F::kChunked, k64, k64, k64, true},
      {"over the cap, close-delimited", 200, 70000, F::kClose, k64, k64, k64, true},
      {"another status takes the other cap", 404, 70000, F::kContentLength, k16, k64, k64, true},
      {"200 takes max_body", 200, 70000, F::kContentLength, k16, k64, 70000, false},
      {"a cap of nothing", 200, 10, F::kContentLength, 0, 0, 0, true},
      {"16 MiB and one byte fits", 200, k16, F::kContentLength, k16, k64, k16, false},
      {"16 MiB and two bytes", 200, k16 + 1, F::kChunked, k16, k64, k16, true},
  };
  auto client = this->Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // body_bytes makes the server stream the ten digits over and over up to that size, which is
    // what Repeated rebuilds for the comparison.
    this->server_.Route("/big", [&](const fakes::Recorded&) {
      return fakes::Reply{
          .status = c.status, .body = "0123456789", .framing = c.framing, .body_bytes = c.bytes};
    });
    Request req = this->Get("/big");
    req.max_body = c.max_body;
    req.max_other_body = c.max_other;
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->cut, c.cut);
    ASSERT_EQ(r->body.size(), c.want);
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both bodies on a mismatch,
    // up to 16 MiB each.
    EXPECT_TRUE(r->body == Repeated("0123456789", c.want)) << "the body differs from what was sent";
    // The client is fine afterwards, whatever became of that connection.
    this->server_.Route("/ok", [](const fakes::Recorded&) { return fakes::Reply{.body = "fine"}; });
    auto next = client->Do(Context(), this->Get("/ok"));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->body, "fine");
  }
}

// Once the head of an answer other than 200 is in, its status is what the caller
// needs; a body that breaks off after it (cut short, stalled until a time limit)
// gives the status and what came, marked cut, and the connection is not kept. A
// 200 answer still has to arrive whole.
TYPED_TEST_P(HttpSuite, ABodyThatBreaksOffFailsOnlyA200) {
  using F = fakes::Reply::Framing;
  using C = fakes::Reply::Cut;
  // The two times are the client's total and the caller's deadline. In each stalled row just one
  // of them is 300 ms and the other is 10 s or none, so the row shows which limit ended the read.
  // The closed rows should end long before their 5 s.
  const BreakCase cases[] = {
      {"short of its length, then closed", 404, F::kContentLength, C::kClose, 5s, 0ms},
      {"stalled until the time-out", 404, F::kContentLength, C::kStall, 300ms, 0ms},
      {"close-delimited, stalled until the time-out", 500, F::kClose, C::kStall, 300ms, 0ms},
      {"stalled until the caller's deadline", 401, F::kContentLength, C::kStall, 10s, 300ms},
      {"200 short of its length, then closed", 200, F::kContentLength, C::kClose, 5s, 0ms},
      {"200 stalled until the time-out", 200, F::kContentLength, C::kStall, 300ms, 0ms},
      {"200 close-delimited, stalled until the time-out", 200, F::kClose, C::kStall, 300ms, 0ms},
      {"200 stalled until the caller's deadline", 200, F::kContentLength, C::kStall, 10s, 300ms},
  };
  // A fatal assertion inside BreakOff returns only from BreakOff, so the remaining cases still
  // run.
  for (const BreakCase& c : cases) this->BreakOff(c);
}

TYPED_TEST_P(HttpSuite, AChunkedBodyThatBreaksOffFailsOnlyA200) {
  if (TypeParam::Gaps().chunked_breaks) {
    GTEST_SKIP() << "Wine gap: WinHTTP holds a chunk back until its last byte, and takes a "
                    "connection closed inside a chunk for the end of the body";
  }
  using F = fakes::Reply::Framing;
  using C = fakes::Reply::Cut;
  // The same pairs of limits as in the test above. They stand apart so that a platform with the
  // chunked gap skips these alone.
  const BreakCase cases[] = {
      {"inside a chunk, then closed", 500, F::kChunked, C::kClose, 5s, 0ms},
      {"stalled until the time-out", 503, F::kChunked, C::kStall, 300ms, 0ms},
      {"stalled until the caller's deadline", 404, F::kChunked, C::kStall, 10s, 300ms},
      {"200 inside a chunk, then closed", 200, F::kChunked, C::kClose, 5s, 0ms},
      {"200 stalled until the time-out", 200, F::kChunked, C::kStall, 300ms, 0ms},
      {"200 stalled until the caller's deadline", 200, F::kChunked, C::kStall, 10s, 300ms},
  };
  for (const BreakCase& c : cases) this->BreakOff(c);
}

TYPED_TEST_P(HttpSuite, RefusedPortFailsFast) {
  const std::string url = "http://127.0.0.1:" + std::to_string(fakes::ClosedPort()) + "/x";
  auto client = this->Make();
  Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer s3cret-token"}};
  auto start = steady_clock::now();
  auto r = client->Do(Context(), req);
  ASSERT_FALSE(r);
  // Half of the 3 s allowed for connecting, so the refusal itself must end the call and not the
  // time-out.
  EXPECT_LT(Since(start), 1500ms);
  const Error& e = r.error();
  EXPECT_EQ(KindOf(e), net::NetError::kRefused) << e.Text();
  EXPECT_TRUE(e.Text().starts_with("GET \"" + url + "\": ")) << e.Text();
  EXPECT_NE(e.Text().find("connection refused"), std::string::npos) << e.Text();
  // The request carried a token so that this check has something to find: error texts end up in
  // logs and must not show header values.
  EXPECT_EQ(e.Text().find("s3cret"), std::string::npos) << e.Text();
  // Points into the error held by r and is valid only as long as r is.
  const RequestError* re = e.As<RequestError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->method, "GET");
  EXPECT_EQ(re->url, url);
}

TYPED_TEST_P(HttpSuite, SilenceTimesOut) {
  fakes::SilentServer mute;
  this->server_.Route("/hang", [](const fakes::Recorded&) { return fakes::Reply{.silent = true}; });
  this->server_.Route("/late", [](const fakes::Recorded&) { return fakes::Reply{.delay = 5s}; });
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds header, total;
  };
  // The first three rows leave the wait for the head at 10 s, so only the total of 300 ms can end
  // them in time. The last row swaps the two and tests the head's limit alone.
  const Case cases[] = {
      {"connection never read", mute.Base() + "/x", 10s, 300ms},
      {"request never answered", this->server_.Base() + "/hang", 10s, 300ms},
      {"answer too late", this->server_.Base() + "/late", 10s, 300ms},
      {"headers time-out alone", this->server_.Base() + "/hang", 300ms, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = QuickSettings();
    s.header_timeout = c.header;
    s.total_timeout = c.total;
    auto client = this->Make(s);
    Request req;
    req.url = c.url;
    auto start = steady_clock::now();
    auto r = client->Do(Context(), req);
    auto took = Since(start);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout) << r.error().Text();
    // The 10 ms below the limit allow for timer rounding. The upper bound stays well under the
    // other limit of 10 s, so a call that ended by the wrong one fails here.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(r.error().Text().starts_with("GET \"" + c.url + "\": ")) << r.error().Text();
  }
}

TYPED_TEST_P(HttpSuite, CancelReturnsAtOnce) {
  Arrival arrival;
  this->server_.Route("/hang", arrival.Silent());
  auto client = this->Make();
  Context ctx = Context().WithCancel();
  const Request req = this->Get("/hang");
  // launch::async is needed: a deferred call would not start before get(), and the wait for its
  // arrival would run out.
  auto call = std::async(std::launch::async, [&] { return client->Do(ctx, req); });
  // Cancelling before the request has arrived would test a call that is not yet under way, which
  // EndedContextSendsNothing covers.
  ASSERT_TRUE(arrival.Wait());
  auto start = steady_clock::now();
  ctx.Cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  // Well below the 3 s that the client waits for a head, so it is the cancel that ended the call.
  EXPECT_LT(Since(start), 500ms);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), net::NetError::kCancelled) << r.error().Text();
  EXPECT_TRUE(r.error().Is(Context::Canceled()));
  // The whole text is compared: the request, then the context's own message, with nothing of the
  // transport in between.
  EXPECT_EQ(r.error().Text(), "GET \"" + req.url + "\": context canceled");
  // The client goes on serving.
  auto next = client->Do(Context(), this->Get("/ok"));
  ASSERT_TRUE(next) << next.error().Text();
  // Nothing is scripted for /ok, so 404 is the proper answer and proves that the client still
  // works.
  EXPECT_EQ(next->status, 404);
}

TYPED_TEST_P(HttpSuite, EndedContextSendsNothing) {
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  // Already over by 1 ms when Do is called, so no timer has to fire.
  Context passed = Context().WithDeadline(steady_clock::now() - 1ms);
  struct Case {
    const char* name;
    Context ctx;
    const Error& sentinel;
    net::NetError::Kind kind;
  };
  const Case cases[] = {
      {"cancelled", cancelled, Context::Canceled(), net::NetError::kCancelled},
      {"deadline passed", passed, Context::DeadlineExceeded(), net::NetError::kTimeout},
  };
  auto client = this->Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->Do(c.ctx, this->Get("/x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.sentinel)) << r.error().Text();
    EXPECT_EQ(KindOf(r.error()), c.kind);
    EXPECT_TRUE(r.error().Text().starts_with("GET \"" + this->server_.Base() + "/x\": "));
    EXPECT_TRUE(CarriesRequestError(r.error()));
  }
  EXPECT_TRUE(this->server_.Requests().empty());
  // Stricter than having no request: the context must be looked at before a connection is even
  // opened.
  EXPECT_EQ(this->server_.Connections(), 0);
}

TYPED_TEST_P(HttpSuite, ContextDeadlineComesFirst) {
  this->server_.Route("/hang", [](const fakes::Recorded&) { return fakes::Reply{.silent = true}; });
  Settings s = QuickSettings();
  // Both limits of the client are far above the caller's 300 ms, so only the context can end the
  // call within the 3 s checked below.
  s.header_timeout = 10s;
  s.total_timeout = 10s;
  auto client = this->Make(s);
  auto start = steady_clock::now();
  auto r = client->Do(Context().WithTimeout(300ms), this->Get("/hang"));
  auto took = Since(start);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Context::DeadlineExceeded())) << r.error().Text();
  EXPECT_EQ(KindOf(r.error()), net::NetError::kTimeout);
  EXPECT_TRUE(CarriesRequestError(r.error()));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TYPED_TEST_P(HttpSuite, IdleConnectionIsReused) {
  this->server_.Route(
      "/v", [](const fakes::Recorded&) { return fakes::Reply{.body = "{\"version\":\"1\"}"}; });
  auto client = this->Make();
  for (int i = 0; i < 3; ++i) {
    auto r = client->Do(Context(), this->Get("/v"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "{\"version\":\"1\"}");
  }
  // The calls run one after another, so a client that keeps its connection needs only one. It can
  // do so only if it has read each answer to its end.
  EXPECT_EQ(this->server_.Connections(), 1);
}

TYPED_TEST_P(HttpSuite, ConcurrentCallsRunSideBySide) {
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each answer waits until all calls have arrived, so calls that a client ran
  // one after another would show as "alone".
  this->server_.Route("/c", [&](const fakes::Recorded& rec) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    bool together = cv.wait_for(lock, 5s, [&] { return arrived >= kCalls; });
    return fakes::Reply{.body = (together ? "together " : "alone ") + rec.target};
  });
  auto client = this->Make();
  // Declared after the client and so destroyed before it. The destructor of a future from
  // std::async waits for its call, so even an early return leaves no call running on a dead
  // client.
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop changes it while the calls run.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return client->Do(Context(), this->Get("/c?n=" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    // The number in the target ties each answer to its call, so answers handed to the wrong caller
    // show up as well.
    EXPECT_EQ(r->body, "together /c?n=" + std::to_string(i));
  }
}

TYPED_TEST_P(HttpSuite, HttpsToAPlainServerIsNoAnswer) {
  Settings s = QuickSettings();
  s.connect_timeout = 500ms;  // the fake server waits for a request head that never comes
  auto client = this->Make(s);
  Request req;
  // The port speaks plain HTTP, so the client's TLS greeting gets no TLS reply and the handshake
  // cannot complete.
  req.url = "https://127.0.0.1:" + std::to_string(this->server_.Port()) + "/x";
  auto r = client->Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("GET \"" + req.url + "\": ")) << r.error().Text();
  EXPECT_TRUE(CarriesRequestError(r.error()));
  // Which kind it is remains open, as it may depend on how the handshake ends; there must only be
  // one.
  EXPECT_TRUE(KindOf(r.error()).has_value());
  EXPECT_TRUE(this->server_.Requests().empty());
}

// A head that never ends fails the call once it passes the client's bound, and
// the client lets go of the connection instead of reading on.
TYPED_TEST_P(HttpSuite, AnEndlessHeadFails) {
  if (TypeParam::Gaps().unbounded_head) {
    GTEST_SKIP() << "Wine gap: WinHTTP's limits on the size of an answer's head are stubs";
  }
  using F = fakes::Reply::Flood;
  // One flood consists of many lines and the other of a single line without end, so a bound on the
  // number of lines or on the length of one line is not enough by itself.
  for (F flood : {F::kLines, F::kOneLine}) {
    SCOPED_TRACE(flood == F::kLines ? "header lines" : "one header line");
    fakes::HttpServer server;
    server.Route("/flood", [&](const fakes::Recorded&) { return fakes::Reply{.flood = flood}; });
    auto client = this->Make();
    Request req;
    req.url = server.Base() + "/flood";
    auto r = client->Do(Context(), req);
    ASSERT_FALSE(r) << "status " << r->status;
    const std::string& t = r.error().Text();
    const std::string want = "GET \"" + req.url + "\": response headers exceed ";
    // Between the prefix and " bytes", which is 6 characters long, only digits may stand; the
    // number itself is left to the client. The prefix is tested first, so substr is not given a
    // start beyond the end of the text.
    EXPECT_TRUE(t.starts_with(want) && t.ends_with(" bytes") &&
                t.substr(want.size(), t.size() - want.size() - 6).find_first_not_of("0123456789") ==
                    std::string::npos)
        << t;
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
    // Only this call has used the server so far, so the one closed connection is the flooded one.
    EXPECT_EQ(server.AwaitClosedConnections(1, 10s), 1);
    Request again;
    again.url = server.Base() + "/ok";
    auto next = client->Do(Context(), again);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->status, 404);
  }
}

// Each TYPED_TEST_P above must be listed here, or GoogleTest reports it as missing. The list
// follows the last test, and a test file can instantiate the suite only after it.
REGISTER_TYPED_TEST_SUITE_P(HttpSuite, AnswerArrivesExactly, RequestGoesOutAsGiven,
                            FramingIsTheClientsOwn, RedirectIsTheAnswer, BodyIsCutAtTheCap,
                            ABodyThatBreaksOffFailsOnlyA200, AChunkedBodyThatBreaksOffFailsOnlyA200,
                            RefusedPortFailsFast, SilenceTimesOut, CancelReturnsAtOnce,
                            EndedContextSendsNothing, ContextDeadlineComesFirst,
                            IdleConnectionIsReused, ConcurrentCallsRunSideBySide,
                            HttpsToAPlainServerIsNoAnswer, AnEndlessHeadFails);

}  // namespace velmora::http::testing
