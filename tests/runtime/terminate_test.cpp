// The process's end when the C++ runtime gives up: src/runtime installs its handler
// in every program that links it, the test executables as the exe.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "terminate_throw.h"

namespace velmora::runtime {
namespace {

volatile std::size_t at = 5;
volatile std::size_t huge = std::size_t{1} << 62;

class TerminateDeathTest : public testing::Test {
 protected:
  TerminateDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Installed in this process as in the exe.
TEST_F(TerminateDeathTest, SaysWhichExceptionEndedTheProcess) {
  EXPECT_DEATH(ThrowFromNoexcept("settings \xE2\x80\x94 gone"),
               "^terminate called: settings \xE2\x80\x94 gone\n$");
  EXPECT_DEATH(ThrowIntAndTerminate(),
               "^terminate called after an exception that is not a std::exception\n$");
  EXPECT_DEATH(std::terminate(), "^terminate called\n$");
}

// The C++ library's own failures end the same way in both builds, whether it
// throws (natively) or stops at once (the Windows exe).
TEST_F(TerminateDeathTest, LibraryFailuresSayWhat) {
  EXPECT_DEATH(Uncaught([] { (void)std::string("abc").substr(at); }),
               "^terminate called: basic_string::substr: __pos \\(which is 5\\) > "
               "this->size\\(\\) \\(which is 3\\)\n$");
  EXPECT_DEATH(Uncaught([] { (void)std::vector<int>(2).at(at); }),
               "^terminate called: vector::_M_range_check: __n \\(which is 5\\) >= "
               "this->size\\(\\) \\(which is 2\\)\n$");
  EXPECT_DEATH(Uncaught([] {
                 std::string s;
                 s.reserve(s.max_size() + at);
               }),
               "^terminate called: basic_string::_M_create\n$");
  // These two throw in both builds: the library's own code does.
  EXPECT_DEATH(Uncaught([] { std::function<void()>()(); }),
               "^terminate called: bad_function_call\n$");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's operator new ends the process itself on a size it can't give.
  EXPECT_DEATH(Uncaught([] { ::operator delete(::operator new(huge)); }),
               "^terminate called: std::bad_alloc\n$");
#endif
}

}  // namespace
}  // namespace velmora::runtime
