/*
 * Passes the bytes on unchanged and flushes after each write, so none linger in the stream's
 * buffer.
 */
#include "base/console_output.h"

namespace velmora::console {

void Write(std::FILE* stream, std::string_view utf8) {
  if (utf8.empty()) return;
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void Init() {}

}  // namespace velmora::console
