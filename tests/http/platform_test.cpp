#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

// A proxy environment that points at a fake server, with every other proxy
// variable cleared for the test. The clearing comes first: on Windows the names
// are one variable whatever their case.
struct ProxyEnv {
  explicit ProxyEnv(const std::string& http, const std::string& https = "",
                    const char* no_proxy = nullptr)
      : http_proxy("http_proxy", http.empty() ? nullptr : http.c_str()),
        https_proxy("https_proxy", https.empty() ? nullptr : https.c_str()),
        no_proxy_lower("no_proxy", no_proxy) {}
  ScopedEnv http_upper{"HTTP_PROXY", nullptr}, https_upper{"HTTPS_PROXY", nullptr},
      no_upper{"NO_PROXY", nullptr}, all{"all_proxy", nullptr}, all_upper{"ALL_PROXY", nullptr};
  ScopedEnv http_proxy, https_proxy, no_proxy_lower;
};

#if defined(_WIN32)
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool UnderWine() { return false; }
#endif

KnownGaps PlatformGaps() { return {.chunked_breaks = UnderWine()}; }

using PlatformClient = ::testing::Types<ClientFactory<&NewPlatformClient, &PlatformGaps>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Platform, HttpSuite, PlatformClient);

Settings WithProxy(Proxy p) {
  Settings s = QuickSettings();
  s.proxy = p;
  return s;
}

TEST(PlatformClient, ProxyFromTheEnvironmentCarriesPlainRequests) {
  fakes::HttpServer proxy, origin;
  ProxyEnv env(proxy.Base());
  auto client = NewPlatformClient(WithProxy(Proxy::kFromEnvironment));
  Request req;
  // By name: Wine sends the origin form when the address and the proxy have the
  // same host.
  const std::string url = "http://localhost:" + std::to_string(origin.Port()) + "/api/version?x=1";
  req.url = url;
  auto r = client->Do(Context(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, url);
  EXPECT_EQ(got[0].header("Host"), "localhost:" + std::to_string(origin.Port()));
  EXPECT_TRUE(origin.Requests().empty());
}

TEST(PlatformClient, ProxyFromTheEnvironmentTunnelsHttps) {
  fakes::HttpServer proxy;
  ProxyEnv env("", proxy.Base());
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
  ProxyEnv env("", proxy.Base());
  auto client = NewPlatformClient(WithProxy(Proxy::kFromEnvironment));
  Request req;
  req.method = "POST";
  req.url = "https://dashboard.velmora.invalid/api/agents/report";
  req.headers = {{"Authorization", "Bearer s3cret-token"}, {"X-Probe", "1"}};
  req.body = "{}";
  auto r = client->Do(Context(), req);
  if (!r) {
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_FALSE(got[0].has_header("Authorization"));
  EXPECT_FALSE(got[0].has_header("X-Probe"));
  EXPECT_EQ(got[0].body, "");
}

TEST(PlatformClient, NoProxyAndProxyNoneGoStraight) {
  struct Case {
    const char* name;
    Proxy proxy;
    const char* no_proxy;
  };
  const Case cases[] = {
      {"Proxy::kNone ignores the environment", Proxy::kNone, nullptr},
      {"no_proxy names the host", Proxy::kFromEnvironment, "example.invalid, 127.0.0.1"},
      {"no_proxy is *", Proxy::kFromEnvironment, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer proxy, origin;
    ProxyEnv env(proxy.Base(), proxy.Base(), c.no_proxy);
    auto client = NewPlatformClient(WithProxy(c.proxy));
    Request req;
    req.url = origin.Base() + "/p";
    auto r = client->Do(Context(), req);
    ASSERT_TRUE(r) << r.error().text();
    auto got = origin.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/p");
    EXPECT_TRUE(proxy.Requests().empty());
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
    EXPECT_EQ(r.error().text().find("Bearer"), std::string::npos) << r.error().text();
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
    EXPECT_TRUE(r.error().text().starts_with("GET \"" + url + "\": ")) << r.error().text();
    EXPECT_EQ(KindOf(r.error()), net::NetError::kOther);
  }
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace velmora::http::testing
