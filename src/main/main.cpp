#include <string>
#include <vector>

#include "main/cli.h"

#if defined(_WIN32)
#include "base/text.h"

// The wide entry point (-municode): the command line arrives as UTF-16 whatever the
// code page, and the program works in UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(velmora::text::FromWide(argv[i]));
  return velmora::cli::Main(args);
}
#else
int main(int argc, char** argv) {
  return velmora::cli::Main(std::vector<std::string>(argv, argv + argc));
}
#endif
