/*
 * Sets one environment variable through the wide Win32 call and reads it back with GetenvUtf8 as
 * non-ASCII text, as a long value and after removal.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "base/env.h"

namespace velmora {
namespace {

TEST(Getenv, ReadsUtf8ThroughTheWideApi) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEST_VALUE", L"C:\\D\u00e9j\u00e0 \u203a"));
  EXPECT_EQ(GetenvUtf8("VELMORA_TEST_VALUE"), "C:\\D\xC3\xA9j\xC3\xA0 \xE2\x80\xBA");
  // Longer than the first buffer.
  std::wstring long_value(1000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEST_VALUE", long_value.c_str()));
  EXPECT_EQ(GetenvUtf8("VELMORA_TEST_VALUE"), std::string(1000, 'x'));
  // A null value deletes the variable, which GetenvUtf8 then reports as an empty string.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEST_VALUE", nullptr));
  EXPECT_EQ(GetenvUtf8("VELMORA_TEST_VALUE"), "");
}

}  // namespace
}  // namespace velmora
