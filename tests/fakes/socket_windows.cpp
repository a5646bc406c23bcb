/*
 * Gives the same socket functions over Winsock. Every socket not obtained from accept comes from
 * NewTcp, which starts Winsock first. There is no socketpair to call, so the wake pair is a TCP
 * connection over loopback, made through a listener that lives just for that one call. The sockets
 * handed out are non-blocking, so Recv and Send report kWouldBlock and Wait does the waiting, on
 * the socket and the wake end at once.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include "fakes/socket.h"

namespace velmora::fakes::sock {

namespace {

SOCKET S(const Socket& s) { return static_cast<SOCKET>(s.get()); }
Handle H(SOCKET s) { return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s); }

void Startup() {
  // A local static is initialised once even when several threads arrive together, so concurrent
  // first sockets share one WSAStartup.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

Socket NewTcp() {
  Startup();
  return Socket(H(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

void NonBlocking(const Socket& s) {
  u_long on = 1;
  ioctlsocket(S(s), static_cast<long>(FIONBIO), &on);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A blocking listener, so the wake pair can be made without waits.
Socket ListenBlocking(std::uint16_t* port) {
  Socket s = NewTcp();
  if (!s) return s;
  sockaddr_in a = Loopback(0);
  if (bind(S(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  if (listen(S(s), 64) != 0) return Socket();
  int len = sizeof a;
  if (getsockname(S(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Socket();
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

void SocketTraits::Close(Handle h) noexcept { closesocket(static_cast<SOCKET>(h)); }

Socket Listen(std::uint16_t* port) {
  Socket s = ListenBlocking(port);
  if (s) NonBlocking(s);
  return s;
}

Socket Accept(const Socket& listener) {
  Socket s(H(accept(S(listener), nullptr, nullptr)));
  if (!s) return s;
  NonBlocking(s);
  // An answer goes out in several writes; Nagle would hold each later one back
  // until the client's delayed acknowledgement.
  BOOL on = TRUE;
  setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

WakePair MakeWakePair() {
  std::uint16_t port = 0;
  Socket l = ListenBlocking(&port);
  if (!l) return {};
  Socket a = NewTcp();
  sockaddr_in addr = Loopback(port);
  // One thread can make both ends: the system completes the connection from the listener's
  // backlog, so connect returns before accept is called.
  if (!a || connect(S(a), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  Socket b(H(accept(S(l), nullptr, nullptr)));
  if (!b) return {};
  // Switched only now, because a non-blocking connect would return at once with WSAEWOULDBLOCK and
  // count as a failure above.
  NonBlocking(a);
  NonBlocking(b);
  return {std::move(a), std::move(b)};
}

void Signal(const WakePair& w) {
  char b = 1;
  (void)send(S(w.signal), &b, 1, 0);
}

Io Wait(const Socket& s, bool write, const Socket& wake, int timeout_ms) {
  WSAPOLLFD p[2] = {};
  p[0].fd = S(wake);
  p[0].events = POLLRDNORM;
  // With no socket to watch, only the wake entry is passed; the zeroed second entry would name
  // socket 0.
  ULONG n = 1;
  if (s) {
    p[1].fd = S(s);
    p[1].events = static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM);
    n = 2;
  }
  int r = WSAPoll(p, n, timeout_ms);
  if (r == 0) return Io::kTimeout;
  if (r < 0 || p[0].revents != 0) return Io::kWoken;
  return Io::kReady;
}

long Recv(const Socket& s, char* buf, std::size_t len) {
  // Winsock takes the length as an int, so len must fit in one.
  int n = recv(S(s), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long Send(const Socket& s, const char* buf, std::size_t len) {
  int n = send(S(s), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void Shutdown(const Socket& s) {
  if (s) shutdown(S(s), SD_BOTH);
}

}  // namespace velmora::fakes::sock
