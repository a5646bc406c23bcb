/*
 * Checks that the default settings path stays the same whatever the environment lookup returns.
 */
#include <gtest/gtest.h>

#include "main/cli.h"

namespace velmora::cli {
namespace {

TEST(DefaultPath, IsUnderEtc) {
  EXPECT_EQ(defaultPath([](std::string_view) { return std::string("/ignored"); }),
            "/etc/velmora-agent/config.json");
}

}  // namespace
}  // namespace velmora::cli
