#pragma once

// The texts that tell a person what to type, in the platform's own words: a
// PowerShell window and the .exe on Windows (words_windows.cpp), sudo and the
// command on Linux (words_posix.cpp). Everything else the commands write is the
// same on both.

#include <string>
#include <string_view>

namespace velmora::cli::wording {

// Lines 3 to 7 of the help text: where to type, and the two commands to type.
std::string HelpHowTo();
// The help text's line of the run command.
std::string_view HelpRun();
// The error of a command that needs elevation, naming the action.
std::string NeedsAdmin(std::string_view action);
// Pairing's last line when the service isn't installed.
std::string_view InstallNext();
// install's line: where the agent runs from, and the loop's first interval.
std::string Installed(std::string_view path, int seconds);
// uninstall's line.
std::string Removed();

}  // namespace velmora::cli::wording
