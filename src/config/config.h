#pragma once

#include <cstddef>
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
std::string ProgramDataPath(std::string_view program_data);

// Reads and checks the settings file (a UTF-8 byte order mark at its start is
// skipped). A missing file or folder, or a file without
// a token or a dashboard, gives NotPaired(); access denied gives the
// run-as-administrator message; a folder, pipe or device, a file over 1 MiB,
// content that isn't one JSON object of texts, and a dashboard address holding a
// name or password give "<path> isn't readable: <cause>". On any error there is no
// Config: callers that want the earlier choices use an all-empty one.
[[nodiscard]] Result<Config> Load(const std::string& path);

// Writes c to path atomically: into a temporary file of the same folder, private
// from its creation, which then replaces path by rename. The folder is refused
// when it (or one made on the way) is a link, and natively when it belongs to
// another user than root: "couldn't make <folder> private: <why>". It is made
// private when it is the agent's own (the default one, or made by this save);
// another folder is left as it is. Temporary files of killed saves in the folder
// are deleted. A token that isn't UTF-8 would be changed by the writer and is
// refused. On failure the old file is untouched, no temporary file is left, and
// the folders made by this save are gone again when the folder was refused.
[[nodiscard]] Error Save(const std::string& path, const Config& c);

// The folder part of Save alone, and a check that path is no folder ("<path> is
// a folder, not a settings file"): no file is written, but the folder is made and
// protected, so a pairing finds out before it spends its code.
[[nodiscard]] Error PrepareSave(const std::string& path);

// Whether the agent can store and send token: 1 to 4096 bytes of UTF-8 without
// control bytes (CR, LF, NUL, tab, the other C0 bytes and DEL).
bool UsableToken(std::string_view token);

// Deletes the file (already gone is fine), the temporary files of killed saves in
// its folder, and then the folder if that is empty. Succeeds only when no copy of
// the token is left: a temporary file that a save under way holds gives its error.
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

// The not-paired error; recognise it with Error::Is.
const Error& NotPaired();

// The file's content: seven lines (braces and the five members in field order)
// and one final line feed, strings escaped the HTML-safe way.
std::string Serialize(const Config& c);

// Where the PC's name is shown (the settings, pairing, the start-up line) it is cut
// to this many characters and "…": it is the dashboard's, of any length.
inline constexpr std::size_t kShownName = 256;

// The example https address in messages and in the help text.
inline constexpr std::string_view kExampleDashboard = "https://velmora.example.com";

}  // namespace velmora::config
