// The address checks: what App and Dashboard accept, they accept again unchanged,
// and it holds nothing a request line can't carry.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "support.h"

namespace {

using velmora::fuzz::Violated;

// Puts an accepted address through the same check again by way of again; a refused or empty result
// ends the test, as there is nothing to feed back.
void Stable(const velmora::Result<std::string>& got,
            velmora::Result<std::string> (*again)(std::string_view), const char* what) {
  if (!got || got->empty()) return;
  for (char c : *got) {
    auto b = static_cast<unsigned char>(c);
    // b is unsigned, so bytes from 0x80 up, such as 0xC3, pass; as a negative char they would fall
    // under 0x20.
    if (b <= 0x20 || b == 0x7f || c == '?' || c == '#') Violated(what, *got);
  }
  auto second = again(*got);
  if (!second) Violated(what, *got + " is refused: " + second.error().Text());
  if (*second != *got) Violated(what, *got + " became " + *second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  Stable(
      velmora::config::App(address), [](std::string_view a) { return velmora::config::App(a); },
      "App");
  for (bool allow_http : {false, true}) {
    // The second pass allows http whatever the first did, since a lambda passed as a plain
    // function pointer can't capture allow_http.
    Stable(
        velmora::config::Dashboard(address, allow_http),
        [](std::string_view a) { return velmora::config::Dashboard(a, true); }, "Dashboard");
  }
  return 0;
}
