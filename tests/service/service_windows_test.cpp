// The Win32 side of the service mode, as far as it runs outside the service
// control manager.

#include <gtest/gtest.h>

#include <atomic>

#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"

namespace velmora::service {
namespace {

TEST(OpenEventLog, RegistersTheSourceAndWrites) {
  auto log = OpenEventLog();
  ASSERT_TRUE(log.has_value()) << log.error().text();
  // Wine stores no events (ReportEvent succeeds and keeps nothing), so only the
  // calls themselves are checked here; the types and IDs are in event_log_test.
  (*log)->Info("velmora-agent service_test: an information event");
  (*log)->Warning("velmora-agent service_test: a warning event");
  (*log)->Error("velmora-agent service_test: an error event");
}

TEST(Run, FailsOutsideTheServiceManager) {
  // Windows refuses at once; Wine's dispatcher tries to connect for about 10 s.
  std::atomic<bool> ran{false};
  Error err = service::Run([&](const Context&, agent::EventQueue&) { ran = true; });
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(ran.load());
}

TEST(InstalledPath, FollowsProgramFiles) {
  // The test's prefix and Windows both set ProgramFiles for a 64-bit process.
  std::string path = InstalledPath();
  EXPECT_TRUE(path.ends_with("\\VelmoraAgent\\velmora-agent.exe")) << path;
}

}  // namespace
}  // namespace velmora::service
