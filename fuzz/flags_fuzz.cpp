// The flag reader of "pair" and "config", over words separated by NUL bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "main/flags.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = velmora::fuzz::Parts(data, size);
  // Empty input stands for a command line without words, whatever Parts makes of it.
  if (size == 0) words.clear();
  std::string said;
  auto sink = [&said](std::string_view s) { said += s; };
  {
    // Declared before flags, which is given its address, so that it outlives the set.
    velmora::cli::PairFlags pair;
    velmora::cli::FlagSet flags = velmora::cli::PairFlagSet(&pair, sink);
    auto got = velmora::cli::Parse(flags, words);
    // A refusal is a fine outcome; on success the words handed back can't outnumber those given.
    if (got && got->size() > words.size()) velmora::fuzz::Violated("more words than given");
  }
  {
    velmora::cli::AppFlags apps;
    velmora::cli::FlagSet flags = velmora::cli::ConfigFlagSet(&apps, sink);
    auto rest = flags.Parse(words);
    if (rest && rest->size() > words.size()) velmora::fuzz::Violated("more words than given");
  }
  return 0;
}
