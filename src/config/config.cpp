#include "config/config.h"

#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/protect.h"
#include "config/save.h"
#include "config/url.h"
#include "config/words.h"
#include "json/json.h"

namespace velmora::config {

namespace {

// How many taken temporary names Save draws past before it gives up.
constexpr int kTempAttempts = 100;

// A real settings file is a few hundred bytes; this much is ample, and a device or
// a huge file can't run the agent out of memory.
constexpr std::size_t kMaxSettings = 1 << 20;

constexpr std::string_view kUserInAddress = "the dashboard's address can't hold a name or password";

// Whether the authority of address (between "//" and the path, query or fragment)
// holds an "@": a name or password, however the rest of it reads.
bool HoldsUser(std::string_view address) {
  std::size_t start = address.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = address.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// What the dashboard may issue: an HTTP header value, and a line of the settings
// file, read back byte for byte.
constexpr std::size_t kMaxToken = 4096;

constexpr std::string_view kTokenNotUtf8 =
    "the token isn't valid UTF-8, so it can't be saved unchanged: pair this PC again";

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// Every folder refused for being a link says so in these words.
Error LinkRefused(const std::string& dir) {
  return Error(dir + " is a link to somewhere else: remove it and pair again");
}

// Whether a and b, both made by DirOf (or both names in one folder), name the same
// folder or file: on Windows without regard to ASCII letter case and with either
// separator.
bool SamePath(std::string_view a, std::string_view b) {
  if (fs::kPathStyle == fs::PathStyle::kPosix) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto plain = [](char c) {
      if (c == '/') return '\\';
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (plain(a[i]) != plain(b[i])) return false;
  }
  return true;
}

// The folders a preparation made, deleted again (the deepest first) unless it
// went through: a refused save leaves nothing behind.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)fs::RemoveDir(*it);
  }
  void Add(const std::string& dir) { made_.push_back(dir); }
  bool Holds(const std::string& dir) const { return !made_.empty() && made_.back() == dir; }
  void Keep() { made_.clear(); }

 private:
  std::vector<std::string> made_;
};

// Gets the settings folder ready: the missing folders on the way made, neither
// they nor the folder a link, and the folder made private when it is the agent's
// own (the default folder, or one made here). Any other folder (a shared one
// named by VELMORA_AGENT_CONFIG) is left as it is; the file alone is protected.
Error PrepareDir(const std::string& dir, const SaveSteps& steps) {
  auto refused = [&dir](const Error& cause) {
    return Error::Wrap("couldn't make " + dir + " private", cause);
  };
  // The folders to make, the deepest first.
  std::vector<std::string> missing;
  for (std::string at = dir;;) {
    Result<fs::Entry> entry = steps.look(at);
    if (!entry) return refused(entry.error());
    if (*entry == fs::Entry::kMissing) {
      missing.push_back(at);
      std::string up = fs::DirOf(at);
      if (up == at) break;  // nothing above it: making it says why not
      at = std::move(up);
      continue;
    }
    if (*entry == fs::Entry::kOther) return refused(fs::NotAFolder(at));
    // A link further up was the administrator's choice of path; the settings
    // folder itself is the agent's.
    if (*entry == fs::Entry::kLink && at == dir) return refused(LinkRefused(dir));
    break;
  }
  MadeFolders made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Error e = fs::MakeDir(*it);
    if (e && !fs::IsKind(e, fs::SystemError::Kind::kExists)) return refused(e);
    if (!e) made.Add(*it);
    // Made here or meanwhile by someone else, what is there now must be a folder.
    Result<fs::Entry> now = steps.look(*it);
    if (!now) return refused(now.error());
    if (*now == fs::Entry::kLink) return refused(LinkRefused(*it));
    if (*now != fs::Entry::kFolder) return refused(fs::NotAFolder(*it));
  }
  if (SamePath(dir, steps.default_dir) || made.Holds(dir)) {
    if (Error e = steps.protect_dir(dir)) return refused(e);
  }
  made.Keep();
  return {};
}

// The name of path's file, after its folder.
std::string_view FileName(std::string_view path) {
  const std::size_t sep =
      path.find_last_of(fs::kPathStyle == fs::PathStyle::kWindows ? "/\\:" : "/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Deletes the temporary files that killed saves left in path's folder, each with a
// copy of a token; path itself stays, whatever its name. Files that a save under
// way holds are kept and give the error.
Error RemoveLeftovers(const std::string& path) {
  const std::string dir = fs::DirOf(path);
  Result<std::vector<std::string>> names = fs::ListDir(dir);
  if (!names) {
    return fs::IsKind(names.error(), fs::SystemError::Kind::kMissing) ? Error() : names.error();
  }
  Error first;
  for (const std::string& name : *names) {
    if (!IsTemporaryName(name) || SamePath(name, FileName(path))) continue;
    Error e = fs::RemoveIfUnused(fs::JoinPath(dir, name));
    if (e && !fs::IsKind(e, fs::SystemError::Kind::kMissing) && first.Ok()) first = e;
  }
  return first;
}

// Deletes the temporary file on every way out of Save that did not rename it.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!path_.empty()) (void)fs::RemoveFile(path_);
  }
  const std::string& Path() const { return path_; }
  void Renamed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// How the settings file's members map to the record.
void Bind(json::Fields& f, Config* c) {
  f.Add("dashboard", &c->Dashboard)
      .Add("token", &c->Token)
      .Add("name", &c->Name)
      .Add("ollama", &c->Ollama)
      .Add("comfy", &c->Comfy);
}

const Error& NotPaired() {
  static constinit Lazy<const Error> error;
  return error.Get([] {
    return Error("this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first");
  });
}

std::string Serialize(const Config& c) {
  std::string out = "{\n";
  auto member = [&out](std::string_view key, const std::string& value, bool last) {
    out += "  ";
    json::AppendString(out, key);
    out += ": ";
    json::AppendString(out, value);
    out += last ? "\n" : ",\n";
  };
  member("dashboard", c.Dashboard, false);
  member("token", c.Token, false);
  member("name", c.Name, false);
  member("ollama", c.Ollama, false);
  member("comfy", c.Comfy, true);
  out += "}\n";
  return out;
}

Result<Config> Load(const std::string& path) {
  Result<std::string> content = fs::ReadFile(path, kMaxSettings);
  if (!content) {
    if (fs::IsKind(content.error(), fs::SystemError::Kind::kMissing)) return Fail(NotPaired());
    if (fs::IsKind(content.error(), fs::SystemError::Kind::kNotFile) ||
        fs::IsKind(content.error(), fs::SystemError::Kind::kTooLarge)) {
      return Fail(Error::Wrap(path + " isn't readable", content.error()));
    }
    if (fs::IsKind(content.error(), fs::SystemError::Kind::kDenied)) {
      return Fail(Error::WithCause(OnlyAdminsRead(path), content.error()));
    }
    return Fail(content.error());
  }
  // PowerShell 5.1's Set-Content -Encoding UTF8 and older Notepad start the file
  // with a byte order mark.
  std::string_view json = *content;
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  Config c;
  if (Error e = json::Unmarshal(json, &c)) return Fail(Error::Wrap(path + " isn't readable", e));
  if (c.Token.empty() || c.Dashboard.empty()) return Fail(NotPaired());
  // Pairing never stores one; a hand-edited name or password would show in every
  // log line that names the dashboard.
  if (HoldsUser(c.Dashboard)) {
    return Fail(Error::Wrap(path + " isn't readable", Error(std::string(kUserInAddress))));
  }
  return c;
}

namespace {
// A save's temporary file: kTempStart, a random number in decimal, kTempEnd.
constexpr std::string_view kTempStart = ".config-", kTempEnd = ".json";
}  // namespace

bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTempStart) || !name.ends_with(kTempEnd)) return false;
  const std::string_view digits =
      name.substr(kTempStart.size(), name.size() - kTempStart.size() - kTempEnd.size());
  return name.size() > kTempStart.size() + kTempEnd.size() && digits.size() <= 10 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool UsableToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxToken || !IsUtf8(token)) return false;
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

SaveSteps RealSaveSteps() {
  return SaveSteps{
      .look = [](const std::string& path) { return fs::LookAt(path); },
      .protect_dir = [](const std::string& dir) { return ProtectDir(dir); },
      .protect_file = [](const std::string& file) { return ProtectFile(file); },
      .create = [](const std::string& path,
                   const std::string& security) { return fs::CreateNew(path, security); },
      .rename = [](const std::string& from,
                   const std::string& to) { return fs::RenameFile(from, to); },
      .random = [] { return RandomNumber(); },
      .default_dir = fs::DirOf(DefaultPath()),
  };
}

Error PrepareSave(const std::string& path, const SaveSteps& steps) {
  if (Error e = PrepareDir(fs::DirOf(path), steps)) return e;
  Result<fs::Entry> entry = steps.look(path);
  if (!entry) return entry.error();
  if (*entry == fs::Entry::kFolder) return Error(path + " is a folder, not a settings file");
  return {};
}

Error Save(const std::string& path, const Config& c, const SaveSteps& steps) {
  // The writer would put U+FFFD in place of such bytes: the token would change.
  if (!IsUtf8(c.Token)) return Error(std::string(kTokenNotUtf8));
  const std::string text = Serialize(c);
  const std::string dir = fs::DirOf(path);
  if (Error e = PrepareDir(dir, steps)) return e;
  // Best effort: the save itself comes first.
  (void)RemoveLeftovers(path);

  Result<fs::NewFile> file = Fail(Error("no temporary file"));
  std::string temp;
  for (int attempt = 1;; ++attempt) {
    temp = fs::JoinPath(
        dir, std::string(kTempStart) + std::to_string(steps.random()) + std::string(kTempEnd));
    // Private from its first instant: in a folder that isn't the agent's it would
    // have that folder's access until ProtectFile.
    file = steps.create(temp, FileSecurity());
    if (file) break;
    if (!fs::IsKind(file.error(), fs::SystemError::Kind::kExists) || attempt == kTempAttempts) {
      return file.error();
    }
  }
  TempName name(temp);
  // Declared after the name, so the file is closed before its name is deleted.
  fs::NewFile out = std::move(*file);
  if (Error e = out.Write(text)) {
    (void)out.Close();
    return e;
  }
  if (Error e = out.Close()) return e;
  if (Error e = steps.protect_file(name.Path())) return e;
  if (Error e = steps.rename(name.Path(), path)) return e;
  name.Renamed();
  return {};
}

Error Save(const std::string& path, const Config& c) { return Save(path, c, RealSaveSteps()); }

Error PrepareSave(const std::string& path) { return PrepareSave(path, RealSaveSteps()); }

Error Remove(const std::string& path) {
  if (Error e = fs::RemoveFile(path); e && !fs::IsKind(e, fs::SystemError::Kind::kMissing))
    return e;
  if (Error e = RemoveLeftovers(path)) return e;
  // Fails harmlessly while the folder still holds something.
  (void)fs::RemoveDir(fs::DirOf(path));
  return {};
}

Result<std::string> Dashboard(std::string_view address, bool allow_http) {
  std::string_view trimmed = text::TrimSpace(address);
  Result<Url> url = ParseUrl(trimmed);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http")) {
    return Fail(text::Quote(trimmed) + " isn't the dashboard's address: give it like " +
                std::string(kExampleDashboard));
  }
  // A host holding white space beyond ASCII (U+00A0, U+0085, …) would lose it
  // to the trimming of the next pass.
  if (text::HasSpace(url->host)) {
    return Fail(text::Quote(trimmed) + " isn't the dashboard's address: give it like " +
                std::string(kExampleDashboard));
  }
  if (url->has_user) return Fail(std::string(kUserInAddress));
  if (url->scheme == "http" && !allow_http) {
    return Fail(url->host +
                " is http, so the PC's token would cross the network unencrypted: use the "
                "dashboard's https address (or add --allow-http if you mean it)");
  }
  return url->scheme + "://" + EscapeHost(url->host);
}

Result<std::string> App(std::string_view address) {
  std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty() || trimmed == "off") return std::string();
  Result<Url> url = ParseUrl(trimmed);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http") ||
      url->has_user || text::HasSpace(url->host)) {
    return Fail(text::Quote(trimmed) + " isn't an address like http://127.0.0.1:11434 (or off)");
  }
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Written back escaped: the result is read again (the settings command passes
  // stored addresses through here) and used as the base of request addresses.
  return url->scheme + "://" + EscapeHost(url->host) + EscapePath(path);
}

}  // namespace velmora::config
