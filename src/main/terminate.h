#pragma once

namespace velmora::cli {

// The process's terminate handler: writes "terminate called", with the current
// exception's what() when there is one, to standard error and aborts. Installed
// by the exe (terminate_windows.cpp, terminate_posix.cpp), so that the static
// Windows exe carries neither the C++ library's verbose handler nor its demangler.
[[noreturn]] void Terminate() noexcept;

}  // namespace velmora::cli
