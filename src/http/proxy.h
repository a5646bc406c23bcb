#pragma once

// Which way a request goes when the proxy comes from the environment: the
// variables each build reads, no_proxy, and loopback, which never goes through a
// proxy (a report to a dashboard on this machine would hand its bearer token to
// whoever runs the proxy). Pure functions, so both builds' rules are tested
// natively. Not for use outside src/http.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace velmora::http::proxy {

// The variables a build reads, each list in the order tried; the first one that
// is set and not empty counts.
struct Names {
  std::vector<std::string_view> http;   // for http:// addresses
  std::vector<std::string_view> https;  // for https:// addresses
  std::vector<std::string_view> all;    // for both, when the scheme's own is not set
  std::vector<std::string_view> no_proxy;
};
// As libcurl reads them: http_proxy (never HTTP_PROXY, which a CGI server fills
// from a request's "Proxy" header), https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY, no_proxy, NO_PROXY.
const Names& CurlNames();
// As the Windows build reads them: http_proxy, HTTP_PROXY, https_proxy,
// HTTPS_PROXY, no_proxy, NO_PROXY (Windows ignores the case of the names).
const Names& WindowsNames();

struct Environment {
  std::string http, https, all, no_proxy;
  // Whether it names a proxy for any scheme.
  bool Any() const { return !http.empty() || !https.empty() || !all.empty(); }
};
Environment Read(const Names& names, const Getenv& getenv);

// localhost (ASCII case ignored, a final dot allowed), 127.0.0.0/8 in any form
// that an address parser takes ("127.0.0.1", "127.1", "0x7f.1", "2130706433"),
// and ::1 (also as ::ffff:127.0.0.1 and the like); brackets around an IPv6
// address are allowed.
bool IsLoopback(std::string_view host);

// Whether no_proxy exempts host. Entries are separated by commas or white space;
// "*" exempts every host; a name matches itself and its subdomains (ASCII case
// and a leading or final dot ignored); an IP address matches the same address,
// or with "/bits" every address in that range.
bool Exempt(std::string_view no_proxy, std::string_view host);

enum class Via {
  kDirect,  // straight to the address
  kProxy,   // through Route::proxy
  kSystem,  // as the platform's own proxy setting says (WinHTTP's)
};
struct Route {
  Via via = Via::kDirect;
  std::string proxy;  // for kProxy: the variable's value as set
  auto operator<=>(const Route&) const = default;
};

// The way to host for an http:// (secure false) or https:// address: direct to
// loopback and to what no_proxy exempts; else through the environment's proxy for
// that scheme (its own, else the one for all); direct when the environment
// names a proxy, only not for this scheme; else kSystem when the platform has a
// setting of its own (`system`), direct when it has none.
Route Choose(const Environment& env, bool secure, std::string_view host, bool system);

// The server part of a proxy address, as WinHTTP takes it:
// "http://user:pw@proxy:3128/" gives "proxy:3128".
std::string Server(std::string_view proxy);

}  // namespace velmora::http::proxy
