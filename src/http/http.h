#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/net_error.h"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  std::vector<Header> headers;
  std::string body;  // sent in one piece with its Content-Length (none for an empty GET)
  // How much of the answer's body to read: at most max_body bytes when the status
  // is 200, at most max_other_body otherwise. The rest is not read (the connection
  // is then dropped instead of being kept). A 200 body must arrive whole or Do
  // fails; of any other answer the status counts, so a body that breaks off after
  // the headers (cut short, stalled until a time limit) gives the answer with
  // what came and `cut` set.
  std::size_t max_body = 65536;
  std::size_t max_other_body = 65536;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in the order received
  std::string body;             // at most the cap of Request
  bool cut = false;             // the body had more than the cap, or broke off
  // The first header of that name (ASCII case ignored), or "".
  std::string HeaderValue(std::string_view name) const;
};

// Loopback addresses (localhost, 127.0.0.0/8, ::1) always go straight.
enum class Proxy {
  kNone,             // always straight to the address
  kFromEnvironment,  // the variables of http/proxy.h, read when the client is made; on
                     // Windows, when they name none, the system's WinHTTP setting
};

struct Settings {
  std::chrono::milliseconds connect_timeout{10000};  // opening the connection (TLS included)
  std::chrono::milliseconds header_timeout{10000};   // from the end of the request to the headers
  std::chrono::milliseconds total_timeout{10000};    // the whole exchange, body included
  Proxy proxy = Proxy::kFromEnvironment;
  std::size_t max_idle_per_host = 2;
  std::chrono::milliseconds idle_timeout{30000};  // an idle connection is closed after this
};

// The outer error of every failed Do: its text is `METHOD "url": cause` and its
// cause is the transport failure (which carries a net::NetError), or the context's
// error (Context::Canceled or Context::DeadlineExceeded) when the caller's context
// ended first. Redirects are never followed: a 3xx answer is a normal Response.
struct RequestError : ErrorDetail {
  std::string method;
  std::string url;
  RequestError(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
};

// One request in, one answer out. Implementations are safe for concurrent use
// from several threads and keep idle connections for reuse. Do returns at once
// (within 100 ms) when ctx is cancelled, and honours ctx's deadline as well as
// the client's own time-outs.
class Client {
 public:
  virtual ~Client() = default;
  [[nodiscard]] virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

// The platform's HTTPS-capable client: WinHTTP on Windows, libcurl elsewhere.
// TLS certificates are verified against the system's roots; there is no switch
// to turn that off.
std::unique_ptr<Client> NewPlatformClient(const Settings& settings);

// The project's own HTTP/1.1 client over sockets, for http:// addresses only
// (an https:// address fails). No proxy is ever used. On Windows, loopback
// connects do not retransmit SYNs, so a closed port is refused at once.
std::unique_ptr<Client> NewPlainClient(const Settings& settings);

}  // namespace velmora::http
