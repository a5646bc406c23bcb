#include "service/service.h"

#include <gtest/gtest.h>

#include <vector>

#if !defined(_WIN32)
#include "service/systemd.h"
#endif

namespace velmora::service {
namespace {

TEST(IsServiceManager, WantsServicesExeInSessionZero) {
  struct {
    const char* name;
    std::optional<std::uint32_t> session;
    bool want;
    bool want_under_wine;
  } cases[] = {
      {"services.exe", 0, true, true},
      {"SERVICES.EXE", 0, true, true},
      {"Services.Exe", 0, true, true},
      // A user's session; under Wine, where every process runs in session 1, the
      // name alone decides.
      {"services.exe", 1, false, true},
      {"services.exe", std::nullopt, false, true},  // the session could not be read
      {"services", 0, false, false},
      {"services.exe ", 0, false, false},
      {"xservices.exe", 0, false, false},
      {"svchost.exe", 0, false, false},
      {"svchost.exe", 1, false, false},
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    std::string where =
        std::string(c.name) + " in session " + (c.session ? std::to_string(*c.session) : "?");
    EXPECT_EQ(IsServiceManager(c.name, c.session, false), c.want) << where;
    EXPECT_EQ(IsServiceManager(c.name, c.session, true), c.want_under_wine) << where << " (Wine)";
  }
}

TEST(ParentOf, FindsTheParentEntry) {
  const std::vector<ProcessEntry> list{
      {4, 0, "System"},
      {700, 4, "services.exe"},
      {1200, 700, "velmora-agent.exe"},
      {1300, 900, "orphan.exe"},  // its parent is gone
  };
  auto parent = ParentOf(list, 1200);
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->pid, 700u);
  EXPECT_EQ(parent->exe_name, "services.exe");

  EXPECT_FALSE(ParentOf(list, 1300).has_value());
  EXPECT_FALSE(ParentOf(list, 4242).has_value());  // not in the list at all
  EXPECT_FALSE(ParentOf({}, 1200).has_value());
}

// Install and Uninstall change the machine: natively they run against the fake
// (systemd_linux_test) and in a booted root of the e2e test's own (test_systemd).
TEST(StandIns, WithoutSystemdNothingIsInstalled) {
#if defined(_WIN32)
  GTEST_SKIP() << "the real service manager answers on Windows (tests/e2e)";
#else
  if (systemd::SystemLinux().Booted()) GTEST_SKIP() << "systemd runs this machine";
  Restarted r = Restart();
  EXPECT_FALSE(r.installed);
  EXPECT_TRUE(r.err.Ok());
  EXPECT_EQ(State(), "not installed");
#endif
}

TEST(IsService, NoForATestProcess) {
  // Natively there is no service mode; on Windows the test runner is not
  // services.exe (and under Wine the parent of a process started from Linux is
  // not in the process list at all).
  EXPECT_FALSE(IsService());
}

}  // namespace
}  // namespace velmora::service
