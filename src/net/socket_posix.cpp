/*
 * Makes TCP connections over non-blocking POSIX sockets and looks names up with getaddrinfo.
 * Connect and Write try their system call first and wait only when it cannot finish at once; Read
 * does too, unless the socket is most likely empty. These waits go through WaitFor, which polls
 * the socket together with the waker's pipe, so that another thread can end them. A ready socket
 * is only a reason to try again: the repeated call, or SO_ERROR for a connect, tells the outcome.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fd_posix.h"
#include "base/os_error.h"
#include "net/net_error.h"
#include "net/sockaddr.h"
#include "net/socket.h"
#include "net/socket_internal.h"

namespace velmora::net {

namespace {

// The same words on both builds for the failures a caller may show.
std::string Describe(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ECONNABORTED:
      return "connection aborted";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "connection timed out";
    case EHOSTUNREACH:
      return "no route to host";
    case ENETUNREACH:
      return "network is unreachable";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return SystemMessage(static_cast<unsigned long>(err));
  }
}

Error SocketError(std::string words, int err) {
  auto kind = err == ECONNREFUSED ? net::NetError::kRefused : net::NetError::kOther;
  return Error::WithDetail(std::move(words) + ": " + Describe(err), net::NetError(kind));
}

// Fired means that the pipe holds a byte. Nothing reads it back, so every later poll sees it too
// and the waker stays fired.
class PipeWaker : public Waker {
 public:
  PipeWaker(Fd r, Fd w) : r_(std::move(r)), w_(std::move(w)) {}
  void Wake() override {
    char b = 1;
    // A full pipe is already fired.
    (void)!::write(w_.get(), &b, 1);
  }
  int ReadEnd() const { return r_.get(); }

 private:
  Fd r_, w_;
};

// Waits until fd is ready for events, the waker fires or the deadline passes.
Error WaitFor(int fd, short events, Deadline deadline, Waker& waker) {
  pollfd p[2] = {};
  // The cast is unchecked: the waker must come from this network's NewWaker.
  p[0].fd = static_cast<PipeWaker&>(waker).ReadEnd();
  p[0].events = POLLIN;
  p[1].fd = fd;
  p[1].events = events;
  for (;;) {
    std::optional<int> ms = detail::WaitMillis(deadline);
    if (!ms) return TimedOut();
    int n = ::poll(p, 2, *ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SocketError("poll", errno);
    }
    // Looked at before the socket, so a cancel wins when both are ready. When n is 0 the loop goes
    // round, and WaitMillis decides whether the deadline has passed.
    if (p[0].revents != 0) return Woken();
    // This can also be an error or hang-up, which poll reports unasked; the caller's next call on
    // fd finds out which.
    if (n > 0) return {};
  }
}

class PosixConn : public Conn {
 public:
  PosixConn(Fd fd, std::string text) : fd_(std::move(fd)), text_(std::move(text)) {}

  Error Write(std::string_view data, Deadline deadline, Waker& waker) override {
    drained_ = true;  // the answer to what is sent now is not here yet
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would end the process by
      // default. A send may take only part: of 10 bytes it may take 4, and the loop goes on with
      // the other 6.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketError("write tcp " + text_, errno);
      if (Error e = WaitFor(fd_.get(), POLLOUT, deadline, waker)) return e;
    }
    return {};
  }

  Result<std::size_t> Read(char* buf, std::size_t len, Deadline deadline, Waker& waker) override {
    // After a send or a read that left room, the socket is most likely empty: waiting
    // first saves a read that would only say so.
    if (drained_) {
      if (Error e = WaitFor(fd_.get(), POLLIN, deadline, waker)) return Fail(e);
    }
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n >= 0) {
        // With len 4096, a read of 1000 bytes emptied the socket, so the next Read waits first; a
        // full 4096 may have left more, so the next one reads at once.
        drained_ = static_cast<std::size_t>(n) < len;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(SocketError("read tcp " + text_, errno));
      if (Error e = WaitFor(fd_.get(), POLLIN, deadline, waker)) return Fail(e);
    }
  }

  bool Idle() override {
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Data, the peer's close, or a reset: none of them leaves room for a request.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  Fd fd_;
  std::string text_;
  bool drained_ = false;
};

class PosixNetwork : public Network {
 public:
  Result<std::unique_ptr<Waker>> NewWaker() override {
    int fds[2];
    // Non-blocking, so that Wake returns even when the pipe is full.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SocketError("pipe", errno));
    return std::make_unique<PipeWaker>(Fd(fds[0]), Fd(fds[1]));
  }

  Result<std::vector<Endpoint>> Resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without one socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME   ? "no such host"
                        : rc == EAI_SYSTEM ? Describe(errno)
                                           : ::gai_strerror(rc);
      return Fail(detail::LookupFailure(host, why));
    }
    // Frees the list on every return below; it is taken over only after success, when there is a
    // list to free.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
    std::vector<Endpoint> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      out.push_back(detail::ToEndpoint(ai->ai_addr));
    }
    if (out.empty()) return Fail(detail::LookupFailure(host, "no such host"));
    return out;
  }

  Result<std::unique_ptr<Conn>> Connect(const Endpoint& to, Deadline deadline,
                                        Waker& waker) override {
    sockaddr_storage ss;
    const auto len = static_cast<socklen_t>(detail::ToSockaddr(to, &ss));
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    const std::string text = to.Text();
    const std::string words = "dial tcp " + text;
    Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) return Fail(SocketError(words + ": socket", errno));
    if (::connect(fd.get(), sa, len) != 0) {
      // An interrupted connect goes on in the background, so it is waited for like one in progress
      // and not called again.
      if (errno != EINPROGRESS && errno != EINTR)
        return Fail(SocketError(words + ": connect", errno));
      if (Error e = WaitFor(fd.get(), POLLOUT, deadline, waker)) return Fail(e);
      // Writable only means that the attempt has ended; SO_ERROR says how. A refusal shows up here
      // as ECONNREFUSED and becomes kRefused.
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err != 0) return Fail(SocketError(words + ": connect", err));
    }
    return std::make_unique<PosixConn>(std::move(fd), text);
  }
};

}  // namespace

std::shared_ptr<Network> SystemNetwork() {
  // Made on the first call, which the language keeps to one thread. PosixNetwork has no fields, so
  // all callers can share it.
  static const std::shared_ptr<Network> net = std::make_shared<PosixNetwork>();
  return net;
}

}  // namespace velmora::net
