#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::config {

// What pairing gave the agent. An empty application address means that
// application is not watched.
struct Config {
  std::string Dashboard, Token, Name, Ollama, Comfy;
};

// %ProgramData%\VelmoraAgent\config.json (C:\ProgramData when the variable is unset
// or empty); /etc/velmora-agent/config.json on the native build. Never fails.
std::string DefaultPath();
// <program_data>\VelmoraAgent\config.json, C:\ProgramData when program_data is empty.
std::string programDataPath(std::string_view program_data);

// Reads and checks the settings file. A missing file or folder, or a file without
// a token or a dashboard, gives NotPaired(); access denied gives the
// run-as-administrator message; a folder, pipe or device, a file over 1 MiB,
// content that isn't one JSON object of texts, and a dashboard address holding a
// name or password give "<path> isn't readable: <cause>". On any error there is no
// Config: callers that want the earlier choices use an all-empty one.
[[nodiscard]] Result<Config> Load(const std::string& path);

// Writes c to path atomically: into a temporary file of the same, freshly
// protected folder, which gets the file's access list and then replaces path by
// rename. On failure the old file is untouched and no temporary file is left.
[[nodiscard]] Error Save(const std::string& path, const Config& c);

// Deletes the file (already gone is fine) and then its folder if that is empty.
[[nodiscard]] Error Remove(const std::string& path);

// The dashboard's address as typed by the user, reduced to scheme://host[:port].
// Plain http only with allow_http. A host holding white space is refused. What it
// gives reads back unchanged: Dashboard(*Dashboard(a, h), h) == *Dashboard(a, h).
[[nodiscard]] Result<std::string> Dashboard(std::string_view address, bool allow_http);

// A watched application's address reduced to scheme://host[:port][/path] without
// trailing slashes, the path escaped again where it must be (%3F stays %3F);
// "" (and "off") switch the application off and give "". A host holding white
// space is refused. What it gives reads back unchanged: App(*App(a)) == *App(a).
[[nodiscard]] Result<std::string> App(std::string_view address);

// The not-paired error; recognise it with Error::is.
const Error& NotPaired();

// The file's content: seven lines (braces and the five members in field order)
// and one final line feed, strings escaped the HTML-safe way.
std::string Serialize(const Config& c);

// The example https address in messages and in the help text.
inline constexpr std::string_view kExampleDashboard = "https://velmora.example.com";

}  // namespace velmora::config
