#include <string>
#include <vector>

#include "main/cli.h"

#if defined(_WIN32)
#include <windows.h>

// The wide entry point (-municode): the command line arrives as UTF-16 whatever the
// code page, and the program works in UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the final null
    args.push_back(std::move(arg));
  }
  return velmora::cli::Main(args);
}
#else
int main(int argc, char** argv) {
  return velmora::cli::Main(std::vector<std::string>(argv, argv + argc));
}
#endif
