// The plain HTTP client against a loopback server that answers every request with
// the input's bytes and then closes: two requests, so that a kept connection and
// whatever followed the first answer's framing are read as well.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/socket.h"
#include "http/http.h"
#include "support.h"

namespace {

namespace sock = velmora::fakes::sock;

class Server {
 public:
  Server() : listener_(sock::Listen(&port_)), wake_(sock::MakeWakePair()) {
    if (!listener_) std::abort();
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }
  std::uint16_t Port() const { return port_; }
  void Answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void Serve() {
    for (;;) {
      if (sock::Wait(listener_, false, wake_.wait, -1) != sock::Io::kReady) continue;
      sock::Socket conn = sock::Accept(listener_);
      if (!conn) continue;
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      // The request's head, then the answer in full, then the end of the stream.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (sock::Wait(conn, false, wake_.wait, 2000) != sock::Io::kReady) break;
        long n = sock::Recv(conn, buf, sizeof buf);
        if (n == sock::kWouldBlock) continue;
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view left = answer;
      while (!left.empty()) {
        if (sock::Wait(conn, true, wake_.wait, 2000) != sock::Io::kReady) break;
        long n = sock::Send(conn, left.data(), left.size());
        if (n == sock::kWouldBlock) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      sock::Shutdown(conn);
    }
  }

  std::uint16_t port_ = 0;
  sock::Socket listener_;
  sock::WakePair wake_;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server;
  static velmora::http::Client* client = [] {
    velmora::http::Settings s;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.header_timeout = std::chrono::milliseconds(2000);
    s.total_timeout = std::chrono::milliseconds(2000);
    s.proxy = velmora::http::Proxy::kNone;
    return velmora::http::NewPlainClient(s).release();
  }();
  server->Answer(std::string(reinterpret_cast<const char*>(data), size));
  velmora::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/version";
  req.max_body = 4096;
  req.max_other_body = 512;
  for (int i = 0; i < 2; ++i) {
    auto got = client->Do(velmora::Context(), req);
    if (!got) continue;
    const std::size_t cap = got->status == 200 ? req.max_body : req.max_other_body;
    if (got->body.size() > cap) velmora::fuzz::Violated("a body beyond its cap");
    if (got->status < 0 || got->status > 999)
      velmora::fuzz::Violated("a status of more than three digits");
  }
  return 0;
}
