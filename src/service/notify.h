#pragma once

// What a console run tells the service manager that started it: systemd's
// notification socket (NOTIFY_SOCKET), with readiness, stopping, a status line
// and the watchdog's keep-alives. notify_linux.cpp holds the real one; on Windows,
// where the SCM starts the service mode instead, there is never a socket.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/thread.h"

namespace velmora::service {

// Where the notifications go, and how often the watchdog wants one.
struct NotifyTarget {
  std::string socket;  // a path, or "@name" for an abstract socket
  std::optional<std::chrono::microseconds> watchdog;
};

// The target that systemd gave this process: NOTIFY_SOCKET when it is an absolute
// path or begins with "@"; the watchdog from WATCHDOG_USEC (a whole positive
// number) unless WATCHDOG_PID names another process than `pid`. Absent without a
// usable socket.
std::optional<NotifyTarget> NotifyTargetFrom(const Getenv& getenv, long pid);
std::optional<NotifyTarget> NotifyTargetFromEnvironment();

// Sends notifications to a target, each as one datagram; with no target it does
// nothing. A notification that can't be sent is dropped: the service manager
// then acts on its own time-outs. Any thread may call.
class Notifier {
 public:
  explicit Notifier(std::optional<NotifyTarget> target);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Ends the watchdog's thread.
  ~Notifier();

  void Ready() { Send("READY=1"); }
  void Stopping() { Send("STOPPING=1"); }
  // One line: line ends are written as blanks.
  void Status(std::string_view text);
  // "WATCHDOG=1" now, and then every half of the watchdog's interval until the
  // notifier goes. Does nothing without a watchdog.
  void StartWatchdog();

  void Send(std::string_view message);

 private:
  std::optional<NotifyTarget> target_;
  // The watchdog's thread waits on cv_ until stop_.
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  Thread watchdog_;
};

}  // namespace velmora::service
