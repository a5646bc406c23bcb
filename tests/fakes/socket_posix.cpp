/*
 * Runs the fake servers' sockets on POSIX calls: a loopback listener, non-blocking reads and
 * writes, and a pair of connected sockets for waking a waiter. Recv and Send do not wait
 * themselves; kWouldBlock is the cue to call Wait, which polls the socket and the wake end
 * together. Signal, from another thread, ends such a wait by sending one byte. Failures come back
 * as empty sockets, kFailed or kWoken.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fakes/socket.h"

namespace velmora::fakes::sock {

namespace {

int Fd(const Socket& s) { return static_cast<int>(s.get()); }

void NonBlocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void SocketTraits::Close(Handle h) noexcept { ::close(static_cast<int>(h)); }

Socket Listen(std::uint16_t* port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port, so tests running side by side do not collide;
  // getsockname then reads back which one it was.
  a.sin_port = 0;
  if (::bind(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  if (::listen(Fd(s), 64) != 0) return Socket();
  socklen_t len = sizeof a;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Socket();
  *port = ntohs(a.sin_port);
  NonBlocking(Fd(s));
  return s;
}

Socket Accept(const Socket& listener) {
  int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return Socket();
  // An answer goes out in several writes; Nagle would hold each later one back
  // until the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Socket(fd);
}

WakePair MakeWakePair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  NonBlocking(fds[0]);
  NonBlocking(fds[1]);
  return {Socket(fds[0]), Socket(fds[1])};
}

void Signal(const WakePair& w) {
  char b = 1;
  (void)::send(Fd(w.signal), &b, 1, MSG_NOSIGNAL);
}

Io Wait(const Socket& s, bool write, const Socket& wake, int timeout_ms) {
  pollfd p[2] = {};
  p[0].fd = Fd(wake);
  p[0].events = POLLIN;
  p[1].fd = s ? Fd(s) : -1;  // poll skips negative descriptors
  p[1].events = static_cast<short>(write ? POLLOUT : POLLIN);
  for (;;) {
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Io::kTimeout;
    // The wake end is looked at before the socket, so kWoken wins when both are ready.
    if (n < 0 || p[0].revents != 0) return Io::kWoken;
    return Io::kReady;
  }
}

long Recv(const Socket& s, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(Fd(s), buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

long Send(const Socket& s, const char* buf, std::size_t len) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the test process.
    ssize_t n = ::send(Fd(s), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

void Shutdown(const Socket& s) {
  if (s) ::shutdown(Fd(s), SHUT_RDWR);
}

}  // namespace velmora::fakes::sock
