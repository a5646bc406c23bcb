#include <system_error>

#include "runtime/terminate.h"

// A thread, mutex or condition variable that the system refused ends the process
// as terminate_windows.cpp's failures do. Without it the library's definition
// brings std::system_error, its categories and copy-on-write strings (38 KiB).
// Only in the exe: a program that uses error codes or iostreams (the tests) takes
// the library's system_error in full, and the two definitions would clash.
namespace std {
void __throw_system_error(int) { velmora::runtime::TerminateWith("std::system_error"); }
}  // namespace std
