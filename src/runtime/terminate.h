#pragma once

// Only for the files of this folder: nothing else names the runtime's pieces.

namespace velmora::runtime {

// The process's terminate handler: writes "terminate called", with the current
// exception's what() when there is one, to standard error and aborts. Installed
// before main (terminate_windows.cpp, terminate_posix.cpp), so that the static
// Windows exe carries neither the C++ library's verbose handler nor its demangler.
[[noreturn]] void Terminate() noexcept;

// The same end for a failure of the given what() text.
[[noreturn]] void TerminateWith(const char* what) noexcept;

}  // namespace velmora::runtime
