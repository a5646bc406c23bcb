/*
 * Changes the variable in the process environment through the wide Windows call; the C runtime's
 * own copy, which getenv reads, stays as it was.
 */
#include <windows.h>

#include "base/text.h"
#include "main/setenv.h"

namespace velmora::cli::testing {

void SetEnv(const std::string& name, const char* value) {
  std::wstring n = text::ToWide(name);
  if (value == nullptr) {
    SetEnvironmentVariableW(n.c_str(), nullptr);
  } else {
    SetEnvironmentVariableW(n.c_str(), text::ToWide(value).c_str());
  }
}

}  // namespace velmora::cli::testing
