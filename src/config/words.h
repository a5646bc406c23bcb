#pragma once

// The settings store's texts that tell a person what to type, in the platform's
// own words: words_windows.cpp and words_posix.cpp.

#include <string>
#include <string_view>

namespace velmora::config {

// Why the settings file can't be read without elevation, and what to do.
std::string OnlyAdminsRead(std::string_view path);

}  // namespace velmora::config
