#include "main/terminate.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace velmora::cli {
namespace {

void Throw() { throw std::runtime_error("settings \xE2\x80\x94 gone"); }
void CallNoexcept(void (*f)()) noexcept { f(); }

TEST(TerminateDeathTest, SaysWhyAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Installed in this process as in the exe: an exception that leaves a noexcept
  // function ends here.
  EXPECT_DEATH(CallNoexcept(Throw), "^terminate called: settings \xE2\x80\x94 gone\n$");
  EXPECT_DEATH(
      {
        try {
          throw 7;
        } catch (...) {
          std::terminate();
        }
      },
      "^terminate called after an exception that is not a std::exception\n$");
  EXPECT_DEATH(Terminate(), "^terminate called\n$");
}

}  // namespace
}  // namespace velmora::cli
