#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "base/console_output.h"
#include "base/text.h"

namespace velmora::console {

namespace {

// The console handle behind a stream, or nullptr when the stream goes to a file, a
// pipe or nowhere.
HANDLE ConsoleOf(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return nullptr;
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

void Write(std::FILE* stream, std::string_view utf8) {
  if (utf8.empty()) return;
  if (HANDLE console = ConsoleOf(stream)) {
    // Whatever the stream holds goes first, so the order stays as written.
    std::fflush(stream);
    const std::wstring wide = text::ToWide(utf8);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void Init() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace velmora::console
