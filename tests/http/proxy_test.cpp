/*
 * Tables of inputs and expected answers pin down how a request's way out is decided: IsLoopback
 * and Exempt judge a host, Read gathers the proxy variables, Choose turns those and the host into
 * a Route, and Server reduces a proxy address to host and port. Nothing here touches the network
 * or the real environment: Read gets its lookup as an argument, and Choose gets an Environment
 * built by hand. The tests share no state, so a row can be added to one table without regard to
 * the others.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora::http::proxy {
namespace {

TEST(Proxy, Loopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.1.", true},
      {"127.1", true},
      {"0x7f.1", true},
      {"0177.0.0.1", true},
      {"2130706433", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::ffff:7f00:2", true},
      {"localhost.example", false},
      {"my-localhost", false},
      {"127.example.com", false},
      {"127.0.0.1.example.com", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"[::ffff:10.0.0.1]", false},
      {"fe80::1%25eth0", false},
      {"127.0.0.256", false},
      {"127.0.0.1.1", false},
      {"dashboard.velmora.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopback(c.host), c.loopback) << c.host;
  }
}

TEST(Proxy, NoProxy) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"a.test, *", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {"a.test example.com", "example.com", true},
      {"a.test,,\texample.com", "example.com", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/08", "10.0.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"[2001:db8::1]", "[2001:db8::1]", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"10.0.0.0/8", "ten.example", false},
      {"10", "10.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exempt(c.no_proxy, c.host), c.exempt)
        << "no_proxy=" << c.no_proxy << " host=" << c.host;
  }
}

TEST(Proxy, EachBuildReadsItsOwnNames) {
  // no_proxy is present but empty while NO_PROXY has a value, and both reads below expect the
  // latter: an empty variable must not hide the other spelling.
  const std::map<std::string, std::string, std::less<>> vars = {
      {"http_proxy", "http://lower:1"},
      {"HTTP_PROXY", "http://upper:2"},
      {"HTTPS_PROXY", "http://tls:3"},
      {"ALL_PROXY", "socks5://all:4"},
      {"no_proxy", ""},
      {"NO_PROXY", "internal.example"},
  };
  // A missing name gives an empty string, so Read cannot tell it from a variable set to nothing.
  Getenv getenv = [&](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  Environment curl = Read(CurlNames(), getenv);
  EXPECT_EQ(curl.http, "http://lower:1");
  EXPECT_EQ(curl.https, "http://tls:3");
  EXPECT_EQ(curl.all, "socks5://all:4");
  EXPECT_EQ(curl.no_proxy, "internal.example");
  Environment win = Read(WindowsNames(), getenv);
  EXPECT_EQ(win.http, "http://lower:1");
  EXPECT_EQ(win.https, "http://tls:3");
  // ALL_PROXY is set in the map, yet the Windows names must leave it unread.
  EXPECT_EQ(win.all, "");
  EXPECT_EQ(win.no_proxy, "internal.example");

  // HTTP_PROXY alone: a CGI server's request header, which curl never takes.
  Getenv upper = [](std::string_view name) {
    return name == "HTTP_PROXY" ? std::string("http://upper:2") : std::string();
  };
  EXPECT_FALSE(Read(CurlNames(), upper).Any());
  EXPECT_EQ(Read(WindowsNames(), upper).http, "http://upper:2");
}

TEST(Proxy, Routes) {
  // The default Route is the one that goes straight, with an empty proxy address.
  const Route direct{};
  const Route system{Via::kSystem, ""};
  auto via = [](const char* p) { return Route{Via::kProxy, p}; };
  struct Case {
    const char* name;
    Environment env;
    bool secure;
    const char* host;
    bool system;
    Route want;
  };
  const Environment plain{.http = "http://p:1"};
  const Environment tls{.https = "http://t:2"};
  const Environment all{.all = "http://a:3"};
  const Environment both{.http = "http://p:1", .all = "http://a:3"};
  const Environment none{};
  // The rows fix an order: loopback and no_proxy win over any proxy, then the scheme's own
  // variable, then the one for all, and last the system's setting. That last step is taken only if
  // no proxy variable is set at all; http_proxy alone sends an https request straight.
  const Case cases[] = {
      {"http through http_proxy", plain, false, "dash.example", false, via("http://p:1")},
      {"https not through http_proxy", plain, true, "dash.example", false, direct},
      {"https through https_proxy", tls, true, "dash.example", false, via("http://t:2")},
      {"either through the one for all", all, true, "dash.example", false, via("http://a:3")},
      {"the scheme's own before all", both, false, "dash.example", false, via("http://p:1")},
      {"loopback by address", both, false, "127.0.0.1", false, direct},
      {"loopback by name", all, true, "localhost", false, direct},
      {"loopback IPv6", all, false, "[::1]", false, direct},
      {"the rest of 127/8", plain, false, "127.3.2.1", false, direct},
      {"no_proxy", Environment{.http = "http://p:1", .no_proxy = ".example"}, false, "dash.example",
       false, direct},
      {"nothing set, no system setting", none, false, "dash.example", false, direct},
      {"nothing set: the system's", none, true, "dash.example", true, system},
      {"nothing set, loopback: never the system's", none, true, "127.0.0.1", true, direct},
      {"no_proxy before the system's", Environment{.no_proxy = "*"}, false, "dash.example", true,
       direct},
      {"a proxy set, only not for this scheme: not the system's", plain, true, "dash.example", true,
       direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = Choose(c.env, c.secure, c.host, c.system);
    EXPECT_EQ(r.via, c.want.via);
    EXPECT_EQ(r.proxy, c.want.proxy);
  }
}

// Scheme, user and password, path and surrounding spaces fall away, while the brackets of an IPv6
// address stay, since they part it from the port.
TEST(Proxy, ServerOfAProxyAddress) {
  EXPECT_EQ(Server("http://proxy:3128/"), "proxy:3128");
  EXPECT_EQ(Server(" http://user:pw@proxy:3128 "), "proxy:3128");
  EXPECT_EQ(Server("proxy.example:8080"), "proxy.example:8080");
  EXPECT_EQ(Server("http://[::1]:3128/x"), "[::1]:3128");
  EXPECT_EQ(Server(""), "");
}

}  // namespace
}  // namespace velmora::http::proxy
