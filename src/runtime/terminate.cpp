/*
 * Turns the exception in flight, if there is one, into a line on standard error and aborts.
 */
#include "runtime/terminate.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmora::runtime {

// Nothing here allocates: the reason may be that memory ran out.
void Terminate() noexcept {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // An exception_ptr hides its type, so the exception is thrown again to sort it; both
      // handlers end in an abort.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      TerminateWith(e.what());
    } catch (...) {
      std::fputs("terminate called after an exception that is not a std::exception\n", stderr);
      std::abort();
    }
  }
  std::fputs("terminate called\n", stderr);
  std::abort();
}

void TerminateWith(const char* what) noexcept {
  std::fputs("terminate called: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

}  // namespace velmora::runtime
