#pragma once

#include <cstdio>
#include <string_view>

namespace velmora::console {

// Writes UTF-8 text to stdout or stderr in one write. When the stream is a Windows
// console the text goes through the console's UTF-16 API, so ›, —, · and ° show in
// any code page; to a file or pipe it goes as UTF-8 bytes with bare line feeds.
// Failures are ignored: there is nowhere to report them.
void Write(std::FILE* stream, std::string_view utf8);

// Puts stdout and stderr into binary mode (no CRLF translation) on Windows; does
// nothing elsewhere. Called once at start.
void Init();

}  // namespace velmora::console
