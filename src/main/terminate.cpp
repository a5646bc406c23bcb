#include "main/terminate.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmora::cli {

// Nothing here allocates: the reason may be that memory ran out.
void Terminate() noexcept {
  std::fputs("terminate called", stderr);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fputs(": ", stderr);
      std::fputs(e.what(), stderr);
    } catch (...) {
      std::fputs(" after an exception that is not a std::exception", stderr);
    }
  }
  std::fputs("\n", stderr);
  std::abort();
}

}  // namespace velmora::cli
