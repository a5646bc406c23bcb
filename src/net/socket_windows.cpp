// winsock2.h goes first: the others build on it.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <optional>
#include <utility>

#include "base/handle_windows.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/thread.h"
#include "net/handle_windows.h"
#include "net/net_error.h"
#include "net/sockaddr.h"
#include "net/socket.h"
#include "net/socket_internal.h"

// Older mingw headers lack the loopback fast-fail switch.
#ifndef SIO_TCP_INITIAL_RTO
#define SIO_TCP_INITIAL_RTO _WSAIOW(IOC_VENDOR, 17)
typedef struct _TCP_INITIAL_RTO_PARAMETERS {
  USHORT Rtt;
  UCHAR MaxSynRetransmissions;
} TCP_INITIAL_RTO_PARAMETERS;
#endif
#ifndef TCP_INITIAL_RTO_UNSPECIFIED_RTT
#define TCP_INITIAL_RTO_UNSPECIFIED_RTT ((USHORT)-1)
#endif
#ifndef TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS
#define TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS ((UCHAR)-2)
#endif

namespace velmora::net {

namespace {

// The same words as the POSIX build for the failures a caller may show, so the
// texts do not depend on the system's language.
std::string Describe(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "connection aborted";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    default:
      break;
  }
  const std::string text = SystemMessage(static_cast<unsigned long>(err));
  std::string out = "winsock error " + std::to_string(err);
  if (!text.empty()) out += " (" + text + ")";
  return out;
}

Error SocketError(std::string words, int err) {
  auto kind = err == WSAECONNREFUSED ? net::NetError::kRefused : net::NetError::kOther;
  return Error::WithDetail(std::move(words) + ": " + Describe(err), net::NetError(kind));
}

class EventWaker : public Waker {
 public:
  explicit EventWaker(KernelHandle ev) : ev_(std::move(ev)) {}
  void Wake() override { SetEvent(ev_.get()); }
  HANDLE Event() const { return ev_.get(); }

 private:
  KernelHandle ev_;
};

// The socket is tied to an event by WSAEventSelect (which also makes it
// non-blocking): a wait covers the socket's event and the waker's in one call.
// Each caller retries its operation after a wait, so network events consumed by
// an earlier wait are never lost.
class WinConn : public Conn {
 public:
  WinConn(Socket s, WsaEvent ev, std::string text)
      : ev_(std::move(ev)), s_(std::move(s)), text_(std::move(text)) {}

  // The network events that happened, or the wait's failure.
  Result<WSANETWORKEVENTS> Wait(Deadline deadline, Waker& waker) {
    HANDLE events[2] = {static_cast<EventWaker&>(waker).Event(), ev_.get()};
    for (;;) {
      std::optional<int> ms = detail::WaitMillis(deadline);
      if (!ms) return Fail(TimedOut());
      DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(*ms), FALSE);
      if (r == WSA_WAIT_EVENT_0) return Fail(Woken());
      if (r == WSA_WAIT_TIMEOUT) continue;
      if (r != WSA_WAIT_EVENT_0 + 1) return Fail(SocketError("wait", WSAGetLastError()));
      WSANETWORKEVENTS ne{};
      if (WSAEnumNetworkEvents(s_.get(), ev_.get(), &ne) != 0)
        return Fail(SocketError("wait", WSAGetLastError()));
      return ne;
    }
  }

  Error Write(std::string_view data, Deadline deadline, Waker& waker) override {
    while (!data.empty()) {
      int chunk = data.size() > (1u << 30) ? 1 << 30 : static_cast<int>(data.size());
      int n = send(s_.get(), data.data(), chunk, 0);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return SocketError("write tcp " + text_, err);
      if (auto w = Wait(deadline, waker); !w) return w.error();
    }
    return {};
  }

  Result<std::size_t> Read(char* buf, std::size_t len, Deadline deadline, Waker& waker) override {
    int chunk = len > (1u << 30) ? 1 << 30 : static_cast<int>(len);
    for (;;) {
      int n = recv(s_.get(), buf, chunk, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(SocketError("read tcp " + text_, err));
      if (auto w = Wait(deadline, waker); !w) return Fail(w.error());
    }
  }

  bool Idle() override {
    char c;
    // Data, the peer's close, or a reset: none of them leaves room for a request.
    return recv(s_.get(), &c, 1, MSG_PEEK) < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  }

 private:
  WsaEvent ev_;
  Socket s_;  // after ev_, so that it closes first
  std::string text_;
};

// Waits for the end of a connect under way: its own outcome, the waker or the
// deadline, whichever comes first.
Error AwaitConnect(WinConn& conn, const std::string& words, Deadline deadline, Waker& waker) {
  for (;;) {
    auto ne = conn.Wait(deadline, waker);
    if (!ne) return ne.error();
    if ((ne->lNetworkEvents & FD_CONNECT) == 0) continue;
    if (int e = ne->iErrorCode[FD_CONNECT_BIT]; e != 0) return SocketError(words + ": connect", e);
    return {};
  }
}

// Windows retransmits a refused loopback SYN for about two seconds; with no
// retransmissions the refusal comes at once. Without the switch the connect is
// still correct, only slower, so a failure is ignored: Wine 8 answers
// WSAEOPNOTSUPP, and there the host's kernel refuses at once anyway.
void NoSynRetransmissions(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS p{};
  p.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  p.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD bytes = 0;
  (void)WSAIoctl(s, SIO_TCP_INITIAL_RTO, &p, sizeof p, nullptr, 0, &bytes, nullptr, nullptr);
}

class WinNetwork : public Network {
 public:
  WinNetwork() {
    WSADATA d;
    started_ = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  WinNetwork(const WinNetwork&) = delete;
  WinNetwork& operator=(const WinNetwork&) = delete;
  ~WinNetwork() override {
    if (started_) WSACleanup();
  }

  Result<std::unique_ptr<Waker>> NewWaker() override {
    KernelHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev) return Fail(SocketError("event", static_cast<int>(GetLastError())));
    return std::make_unique<EventWaker>(std::move(ev));
  }

  Result<std::vector<Endpoint>> Resolve(const std::string& host) override {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    int rc = GetAddrInfoW(text::ToWide(host).c_str(), nullptr, &hints, &list);
    if (rc != 0) return Fail(detail::LookupFailure(host, Describe(rc)));
    std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> owned(list, FreeAddrInfoW);
    std::vector<Endpoint> out;
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      out.push_back(detail::ToEndpoint(ai->ai_addr));
    }
    if (out.empty()) return Fail(detail::LookupFailure(host, "no such host"));
    return out;
  }

  Result<std::unique_ptr<Conn>> Connect(const Endpoint& to, Deadline deadline,
                                        Waker& waker) override {
    sockaddr_storage ss;
    const auto len = static_cast<int>(detail::ToSockaddr(to, &ss));
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    const std::string text = to.Text();
    const std::string words = "dial tcp " + text;
    Socket s(WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) return Fail(SocketError(words + ": socket", WSAGetLastError()));
    WsaEvent ev(WSACreateEvent());
    if (!ev) return Fail(SocketError(words + ": event", WSAGetLastError()));
    if (WSAEventSelect(s.get(), ev.get(), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0)
      return Fail(SocketError(words + ": event", WSAGetLastError()));
    if (to.Loopback()) NoSynRetransmissions(s.get());
    const SOCKET raw = s.get();
    auto conn = std::make_unique<WinConn>(std::move(s), std::move(ev), text);
    if (connect(raw, sa, len) != 0) {
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(SocketError(words + ": connect", err));
      if (Error e = AwaitConnect(*conn, words, deadline, waker)) return Fail(e);
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  bool started_ = false;
};

}  // namespace

std::shared_ptr<Network> SystemNetwork() {
  static constinit Lazy<const std::shared_ptr<Network>> net;
  return net.Get([] { return std::make_shared<WinNetwork>(); });
}

}  // namespace velmora::net
