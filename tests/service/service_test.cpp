#include "service/service.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::service {
namespace {

TEST(IsServiceManager, WantsServicesExeInSessionZero) {
  struct {
    const char* name;
    std::optional<std::uint32_t> session;
    bool want;
  } cases[] = {
      {"services.exe", 0, true},
      {"SERVICES.EXE", 0, true},
      {"Services.Exe", 0, true},
      {"services.exe", 1, false},             // a user's session
      {"services.exe", std::nullopt, false},  // the session could not be read
      {"services", 0, false},
      {"services.exe ", 0, false},
      {"xservices.exe", 0, false},
      {"svchost.exe", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isServiceManager(c.name, c.session), c.want)
        << c.name << " in session " << (c.session ? std::to_string(*c.session) : "?");
  }
}

TEST(ParentOf, FindsTheParentEntry) {
  const std::vector<ProcessEntry> list{
      {4, 0, "System"},
      {700, 4, "services.exe"},
      {1200, 700, "velmora-agent.exe"},
      {1300, 900, "orphan.exe"},  // its parent is gone
  };
  auto parent = parentOf(list, 1200);
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->pid, 700u);
  EXPECT_EQ(parent->exeName, "services.exe");

  EXPECT_FALSE(parentOf(list, 1300).has_value());
  EXPECT_FALSE(parentOf(list, 4242).has_value());  // not in the list at all
  EXPECT_FALSE(parentOf({}, 1200).has_value());
}

TEST(IsService, NoForATestProcess) {
  // Natively there is no service mode; on Windows the test runner is not
  // services.exe (and under Wine the parent of a process started from Linux is
  // not in the process list at all).
  EXPECT_FALSE(IsService());
}

}  // namespace
}  // namespace velmora::service
