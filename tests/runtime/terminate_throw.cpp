#include "terminate_throw.h"

#include <exception>
#include <stdexcept>

namespace velmora::runtime {
namespace {

void Throw(const char* what) { throw std::runtime_error(what); }

}  // namespace

void ThrowFromNoexcept(const char* what) noexcept {
  void (*volatile f)(const char*) = Throw;  // not seen through: no warning that this terminates
  f(what);
}

void Uncaught(void (*f)()) noexcept { f(); }

void ThrowIntAndTerminate() {
  try {
    throw 7;
  } catch (...) {
    std::terminate();
  }
}

}  // namespace velmora::runtime
