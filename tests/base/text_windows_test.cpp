/*
 * Checks that ToWide and FromWide undo each other for well-formed text, surrogate pairs included,
 * and put U+FFFD for a bad byte or a lone surrogate.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace velmora::text {
namespace {

TEST(Wide, RoundTripsThroughWin32Strings) {
  const std::string utf8 = "C:\\Users\\J\xC3\xB6rg \xE2\x80\x94 \xF0\x9F\x98\x80";
  const std::wstring wide = L"C:\\Users\\J\u00f6rg \u2014 \U0001F600";
  EXPECT_EQ(ToWide(utf8), wide);
  EXPECT_EQ(FromWide(wide), utf8);
  EXPECT_EQ(ToWide("a\xFF"), L"a\uFFFD");
  EXPECT_EQ(FromWide(std::wstring{L'a', static_cast<wchar_t>(0xD800)}), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora::text
