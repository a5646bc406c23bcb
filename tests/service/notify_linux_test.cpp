/*
 * Checks how a notify target is read from the environment and what a notifier then sends. The
 * first test feeds made-up variables through a lookup function, so the real environment plays no
 * part. The other two bind a real datagram socket, point a Notifier at it and compare the messages
 * that arrive. The socket must be bound before the first send.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "base/fd_posix.h"
#include "service/notify.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;

std::optional<NotifyTarget> From(std::map<std::string, std::string> env, long pid = 42) {
  // operator[] adds a missing name with an empty value, so an unset variable and an empty one look
  // alike to the code under test. The map is this call's own copy.
  return NotifyTargetFrom([&env](std::string_view name) { return env[std::string(name)]; }, pid);
}

TEST(NotifyTarget, FromWhatSystemdSets) {
  EXPECT_FALSE(From({}));
  EXPECT_FALSE(From({{"NOTIFY_SOCKET", "run/notify"}}));  // neither a path nor abstract
  EXPECT_FALSE(From({{"NOTIFY_SOCKET", "@"}}));
  EXPECT_FALSE(From({{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}}));  // too long for an address

  auto t = From({{"NOTIFY_SOCKET", "/run/systemd/notify"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->socket, "/run/systemd/notify");
  EXPECT_FALSE(t->watchdog);
  t = From(
      {{"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/1"}, {"WATCHDOG_USEC", "60000000"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->watchdog, std::chrono::microseconds(60000000));

  struct Case {
    std::string usec, pid;
    bool watchdog;
  } cases[] = {{"30000000", "42", true}, {"30000000", "41", false}, {"0", "", false},
               {"-5", "", false},        {"30s", "", false},        {"", "42", false}};
  // A bad or foreign watchdog setting costs the watchdog but not the target: with pid 42,
  // WATCHDOG_PID 41 still gives a socket.
  for (const Case& c : cases) {
    t = From({{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->watchdog.has_value(), c.watchdog) << c.usec << " " << c.pid;
  }
}

// A datagram socket bound where systemd's would be, reading what arrives.
class Listener {
 public:
  explicit Listener(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length stops at the name's last byte. For an abstract name each byte within the length
    // counts, so passing the whole struct would bind a different, zero-padded name.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0)
        << std::strerror(errno);
    timeval bound{30, 0};  // a datagram that never comes fails the test, not hangs it
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  Fd fd_;
};

TEST(Notifier, SendsEachNotificationAsOneDatagram) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "notify").string();
  const std::string abstract = "@velmora-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    Listener systemd(name);
    Notifier n(NotifyTarget{name, std::nullopt});
    // Sends and reads share one thread: the three datagrams wait in the socket's queue until
    // Next() takes them, in the order sent.
    n.Ready();
    // A newline separates assignments in the notify protocol, so the text must stay on one line:
    // "\n" and "\r" each arrive as a space.
    n.Status("Reporting to https://d every 5 s.\nsecond line\r");
    n.Stopping();
    EXPECT_EQ(systemd.Next(), "READY=1") << name;
    EXPECT_EQ(systemd.Next(), "STATUS=Reporting to https://d every 5 s. second line ") << name;
    EXPECT_EQ(systemd.Next(), "STOPPING=1") << name;
    n.StartWatchdog();  // no watchdog asked for: nothing
  }
  std::filesystem::remove_all(dir);
  // Without a target nothing is sent, and nothing fails.
  Notifier none(std::nullopt);
  none.Ready();
  none.StartWatchdog();
}

TEST(Notifier, AnswersTheWatchdogUntilItGoes) {
  const std::string name = "@velmora-watchdog-test-" + std::to_string(::getpid());
  Listener systemd(name);
  {
    // 20000 is in microseconds, so 20 ms. Three messages show that the answer repeats, and the
    // inner scope ends the notifier while the socket is still bound.
    Notifier n(NotifyTarget{name, std::chrono::microseconds(20000)});
    n.StartWatchdog();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(systemd.Next(), "WATCHDOG=1") << i;
  }
}

}  // namespace
}  // namespace velmora::service
