#include <exception>

#include "main/terminate.h"

// The C++ library starts with this handler, and restores it when set_terminate is
// given none. Its own definition writes the exception's demangled type, which
// brings the whole C++ demangler (45 KiB) into the static exe; this one, found
// first, keeps the library's out of the link.
namespace __gnu_cxx {
void __verbose_terminate_handler() { velmora::cli::Terminate(); }
}  // namespace __gnu_cxx
