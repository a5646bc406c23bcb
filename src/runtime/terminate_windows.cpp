// How the static exe ends when the C++ library gives up. Definitions here come
// first in the link, so the library's own never join it.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <exception>

#include "runtime/terminate.h"

// The library starts with this handler, and restores it when set_terminate is
// given none. Its own writes the exception's demangled type, which brings the
// whole C++ demangler (45 KiB) along.
namespace __gnu_cxx {
void __verbose_terminate_handler() { velmora::runtime::Terminate(); }
}  // namespace __gnu_cxx

namespace {

// The library's what() of an out-of-range error: its format knows %s, %zu and %%.
[[noreturn]] void TerminateWithFormat(const char* format, va_list args) {
  char text[512];
  std::size_t n = 0;
  const auto put = [&](char c) {
    if (n + 1 < sizeof text) text[n++] = c;
  };
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      for (const char* s = va_arg(args, const char*); *s != '\0'; ++s) put(*s);
      p += 1;
    } else if (p[0] == '%' && p[1] == 'z' && p[2] == 'u') {
      char digits[24];
      int k = 0;
      for (std::size_t v = va_arg(args, std::size_t); k == 0 || v != 0; v /= 10) {
        digits[k++] = static_cast<char>('0' + v % 10);
      }
      while (k > 0) put(digits[--k]);
      p += 2;
    } else if (p[0] == '%' && p[1] == '%') {
      put('%');
      p += 1;
    } else {
      put(*p);
    }
  }
  text[n] = '\0';
  velmora::runtime::TerminateWith(text);
}

}  // namespace

// The library throws through these; with nothing of ours built to catch, each
// ends the process at once with the text the exception would have carried. The
// exception classes they build (and the copy-on-write strings those hold) stay
// out of the exe. One left out here would bring the library's object with all of
// them, and the link would fail on the doubles. (__throw_system_error is in
// system_error_windows.cpp.)
namespace std {
void __throw_bad_alloc() { velmora::runtime::TerminateWith("std::bad_alloc"); }
void __throw_bad_array_new_length() {
  velmora::runtime::TerminateWith("std::bad_array_new_length");
}
void __throw_bad_cast() { velmora::runtime::TerminateWith("std::bad_cast"); }
void __throw_bad_typeid() { velmora::runtime::TerminateWith("std::bad_typeid"); }
void __throw_bad_exception() { velmora::runtime::TerminateWith("std::bad_exception"); }
void __throw_logic_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_domain_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_invalid_argument(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_length_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_out_of_range(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_runtime_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_range_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_overflow_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_underflow_error(const char* what) { velmora::runtime::TerminateWith(what); }
void __throw_out_of_range_fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TerminateWithFormat(format, args);
}
}  // namespace std
