#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "fakes/http_server.h"
#include "http/http.h"
#include "http/suite.h"

namespace velmora::http::testing {
namespace {

// Sets (or, with nullptr, removes) an environment variable for one test and
// puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Every proxy variable cleared for one test, then the given ones set. The clearing
// comes first: on Windows the names are one variable whatever their case.
class ProxyEnv {
 public:
  ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> set) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      vars_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    for (const auto& [name, value] : set) {
      vars_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }
  }
  ~ProxyEnv() {
    while (!vars_.empty()) vars_.pop_back();  // the last set is the first put back
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

#if defined(_WIN32)
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool UnderWine() { return false; }
#endif

KnownGaps PlatformGaps() { return {.chunked_breaks = UnderWine(), .unbounded_head = UnderWine()}; }

using PlatformClient = ::testing::Types<ClientFactory<&NewPlatformClient, &PlatformGaps>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Platform, HttpSuite, PlatformClient);

Settings WithProxy(Proxy p) {
  Settings s = QuickSettings();
  s.proxy = p;
  return s;
}

TEST(PlatformClient, ProxyFromTheEnvironmentCarriesPlainRequests) {
  fakes::HttpServer proxy;
  ProxyEnv env({{"http_proxy", proxy.Base()}});
  auto client = NewPlatformClient(WithProxy(Proxy::kFromEnvironment));
  Request req;
  // A name only the proxy knows: the client asks it, not the resolver.
  const std::string url = "http://origin.velmora.invalid:8080/api/version?x=1";
  req.url = url;
  auto r = client->Do(Context(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, url);
  EXPECT_EQ(got[0].HeaderValue("Host"), "origin.velmora.invalid:8080");
}

// A dashboard on this machine is reached straight: through a proxy, its bearer
// token would go to whoever runs the proxy, in clear.
TEST(PlatformClient, LoopbackNeverGoesThroughAProxy) {
  struct Case {
    const char* variable;
    const char* host;
  };
  const Case cases[] = {
#if defined(_WIN32)
    {"HTTP_PROXY", "127.0.0.1"},
    {"http_proxy", "localhost"},
#else
    {"http_proxy", "127.0.0.1"},
    {"ALL_PROXY", "127.0.0.1"},
    {"all_proxy", "localhost"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " for " + c.host);
    fakes::HttpServer proxy, dashboard;
    ProxyEnv env({{c.variable, proxy.Base()}});
    auto client = NewPlatformClient(WithProxy(Proxy::kFromEnvironment));
    Request req;
    req.method = "POST";
    req.url = "http://" + std::string(c.host) + ":" + std::to_string(dashboard.Port()) +
              "/api/agents/report";
    req.headers = {{"Authorization", "Bearer s3cret-token"}};
    req.body = "{}";
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    auto got = dashboard.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/agents/report");
    EXPECT_EQ(got[0].HeaderValue("Authorization"), "Bearer s3cret-token");
    EXPECT_EQ(proxy.Connections(), 0);
  }
}

TEST(PlatformClient, ProxyFromTheEnvironmentTunnelsHttps) {
  fakes::HttpServer proxy;
  ProxyEnv env({{"https_proxy", proxy.Base()}});
  Settings s = WithProxy(Proxy::kFromEnvironment);
  s.connect_timeout = 500ms;  // Wine waits on after the refusal, until this ends
  auto client = NewPlatformClient(s);
  Request req;
  req.url = "https://dashboard.velmora.invalid/api/agents/report";
  // The fake proxy refuses the tunnel (404); what matters is that it was asked.
  auto r = client->Do(Context(), req);
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "dashboard.velmora.invalid:443");
  if (r) {
    EXPECT_NE(r->status, 200);
  }
}

TEST(PlatformClient, TunnelRequestCarriesNothingOfTheRequest) {
  if (UnderWine()) {
    // Wine's WinHTTP builds the CONNECT from the request's own headers, so the
    // token and a Content-Length without a body go to the proxy. Windows does not.
    GTEST_SKIP() << "Wine gap: CONNECT carries the request's headers";
  }
  fakes::HttpServer proxy;
  ProxyEnv env({{"https_proxy", proxy.Base()}});
  auto client = NewPlatformClient(WithProxy(Proxy::kFromEnvironment));
  Request req;
  req.method = "POST";
  req.url = "https://dashboard.velmora.invalid/api/agents/report";
  req.headers = {{"Authorization", "Bearer s3cret-token"}, {"X-Probe", "1"}};
  req.body = "{}";
  auto r = client->Do(Context(), req);
  if (!r) {
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
  }
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_FALSE(got[0].HasHeader("X-Probe"));
  EXPECT_EQ(got[0].body, "");
}

// 0.0.0.0 is not loopback to the proxy rules, but Linux (and so Wine) connects
// it to this machine, so going straight reaches the fake origin.
TEST(PlatformClient, NoProxyAndProxyNoneGoStraight) {
  struct Case {
    const char* name;
    Proxy proxy;
    const char* no_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {"Proxy::kNone ignores the environment", Proxy::kNone, "", false},
      {"no_proxy names the host", Proxy::kFromEnvironment, "example.invalid, 0.0.0.0", false},
      {"no_proxy is *", Proxy::kFromEnvironment, "*", false},
      {"no_proxy names another host", Proxy::kFromEnvironment, "example.invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer proxy, origin;
    ProxyEnv env({{"http_proxy", proxy.Base()}, {"no_proxy", c.no_proxy}});
    auto client = NewPlatformClient(WithProxy(c.proxy));
    Request req;
    req.url = "http://0.0.0.0:" + std::to_string(origin.Port()) + "/p";
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(proxy.Requests().size(), c.proxied ? 1u : 0u);
    EXPECT_EQ(origin.Requests().size(), c.proxied ? 0u : 1u);
  }
}

// A value with a line break would start a header (or a request) of its own.
TEST(PlatformClient, HeaderWithALineBreakIsNotSent) {
  fakes::HttpServer server;
  auto client = NewPlatformClient(QuickSettings());
  const std::vector<Header> bad[] = {
      {{"Authorization", "Bearer t\r\nX-Evil: 1"}},
      {{"X-Token", "a\nb"}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    Request req;
    req.method = "POST";
    req.url = server.Base() + "/api/agents/report";
    req.headers = headers;
    auto r = client->Do(Context(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
    EXPECT_TRUE(CarriesRequestError(r.error()));
    EXPECT_EQ(r.error().Text().find("Bearer"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(PlatformClient, OnlyHttpAndHttpsAddresses) {
  fakes::HttpServer server;
  auto client = NewPlatformClient(QuickSettings());
  for (const std::string& url :
       std::vector<std::string>{"ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x",
                                "file:///etc/hostname", "not an address"}) {
    SCOPED_TRACE(url);
    Request req;
    req.url = url;
    auto r = client->Do(Context(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("GET \"" + url + "\": ")) << r.error().Text();
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
  }
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace velmora::http::testing
