#pragma once

namespace velmora::runtime {

// Exceptions for the terminate handler to meet, thrown from a file built with
// them (the Windows build has none elsewhere).
void ThrowFromNoexcept(const char* what) noexcept;
void ThrowIntAndTerminate();
// Runs f where nothing can catch: what escapes ends in std::terminate with the
// exception current. (Out of line: where GCC inlines a noexcept function it may
// call std::terminate without it.)
void Uncaught(void (*f)()) noexcept;

}  // namespace velmora::runtime
