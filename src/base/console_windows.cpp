#include "base/console.h"

#include <fcntl.h>
#include <io.h>

namespace velmora::console {

// Placeholder until the console path lands: bytes as they are.
void Write(std::FILE* stream, std::string_view utf8) {
  if (utf8.empty()) return;
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void Init() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace velmora::console
