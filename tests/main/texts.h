#pragma once

// What the commands must write where the platform's words differ, byte for byte:
// texts_windows.cpp for the exe, texts_posix.cpp for Linux.

#include <string>
#include <string_view>

namespace velmora::cli::testing {

extern const char kHelp[];
std::string NeedsAdmin(std::string_view action);
extern const char kInstallNext[];
std::string InstalledLine(std::string_view path);
extern const char kRemovedLine[];

}  // namespace velmora::cli::testing
