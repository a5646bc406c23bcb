// systemd's notification protocol: one datagram of "KEY=value" lines to the unix
// socket named by NOTIFY_SOCKET.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_posix.h"
#include "service/notify.h"

namespace velmora::service {

namespace {

// Takes digits only: a sign, a blank, an empty text and "0" all give nothing. The limit of 18
// digits keeps the largest value, 999999999999999999, inside a long long, so the multiplication
// below can't overflow.
std::optional<long long> WholePositive(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<NotifyTarget> NotifyTargetFrom(const Getenv& getenv, long pid) {
  NotifyTarget t;
  t.socket = getenv("NOTIFY_SOCKET");
  // An abstract name is at most the address's room less its leading zero.
  if (t.socket.size() < 2 || t.socket.size() > sizeof(sockaddr_un::sun_path) - 1)
    return std::nullopt;
  if (t.socket[0] != '/' && t.socket[0] != '@') return std::nullopt;
  // A zero byte within a path would end it early and name another socket.
  if (t.socket.find('\0') != std::string::npos) return std::nullopt;
  if (auto usec = WholePositive(getenv("WATCHDOG_USEC"))) {
    const std::string owner = getenv("WATCHDOG_PID");
    // An owner that isn't a whole positive number parses to nothing, which never equals pid, so it
    // leaves the watchdog unset just as another process's id does.
    if (owner.empty() || WholePositive(owner) == pid) t.watchdog = std::chrono::microseconds(*usec);
  }
  return t;
}

std::optional<NotifyTarget> NotifyTargetFromEnvironment() {
  return NotifyTargetFrom(GetenvUtf8, static_cast<long>(::getpid()));
}

Notifier::Notifier(std::optional<NotifyTarget> target) : target_(std::move(target)) {}

// stop_ is set under mu_ so that the watchdog's thread can't miss it between its check and its
// wait. The lock is released before the join, as that thread needs mu_ to wake and return.
Notifier::~Notifier() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void Notifier::Status(std::string_view text) {
  std::string line = "STATUS=";
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  Send(line);
}

void Notifier::StartWatchdog() {
  if (!target_ || !target_->watchdog) return;
  Send("WATCHDOG=1");
  // Half the interval leaves room for a late wake-up: WATCHDOG_USEC=30000000 gives a message every
  // 15 s.
  const auto every = *target_->watchdog / 2;
  // Without a thread the watchdog isn't answered, and systemd restarts the service.
  (void)watchdog_.Start([this, every] {
    MutexLock lock(mu_);
    for (;;) {
      // Fixed once for each round, so a wake-up without cause goes back to waiting for the same
      // moment and doesn't lengthen the interval.
      const auto at = std::chrono::steady_clock::now() + every;
      while (!stop_) {
        if (cv_.wait_until(lock, at) == std::cv_status::timeout) break;
      }
      if (stop_) return;
      // Sending without the lock lets the destructor set stop_ meanwhile. The inner loop checks
      // stop_ before it waits again, so a stop that arrives during the send ends the thread at
      // once.
      lock.Unlock();
      Send("WATCHDOG=1");
      lock.Lock();
    }
  });
}

// Opens a socket for each message and changes no member, which is why threads may call it without
// a lock.
void Notifier::Send(std::string_view message) {
  if (!target_) return;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = target_->socket;
  // Relies on the length limit in NotifyTargetFrom. The address was zeroed above, so a path is
  // already followed by its terminating zero.
  std::memcpy(addr.sun_path, name.data(), name.size());
  // "@" stands for the abstract namespace's leading zero.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // A path counts its terminating zero, an abstract name doesn't, since there each counted byte is
  // part of the name: "/ab" adds 4 to the offset, "@ab" adds 3.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                           (name[0] == '@' ? 0 : 1));
  while (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), size) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace velmora::service
