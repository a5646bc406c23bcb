#include "config/config.h"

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

// Deletes the temporary file on every way out of Save that did not rename it.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!path_.empty()) (void)fs::removeFile(path_);
  }
  const std::string& path() const { return path_; }
  void renamed() { path_.clear(); }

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
  Result<std::string> content = fs::readFile(path, kMaxSettings);
  if (!content) {
    if (fs::isKind(content.error(), fs::SystemError::Kind::kMissing)) return Fail(NotPaired());
    if (fs::isKind(content.error(), fs::SystemError::Kind::kNotFile) ||
        fs::isKind(content.error(), fs::SystemError::Kind::kTooLarge)) {
      return Fail(Error::Wrap(path + " isn't readable", content.error()));
    }
    if (fs::isKind(content.error(), fs::SystemError::Kind::kDenied)) {
      return Fail(Error::WithCause(OnlyAdminsRead(path), content.error()));
    }
    return Fail(content.error());
  }
  Config c;
  if (Error e = json::Unmarshal(*content, &c))
    return Fail(Error::Wrap(path + " isn't readable", e));
  if (c.Token.empty() || c.Dashboard.empty()) return Fail(NotPaired());
  // Pairing never stores one; a hand-edited name or password would show in every
  // log line that names the dashboard.
  if (HoldsUser(c.Dashboard)) {
    return Fail(Error::Wrap(path + " isn't readable", Error(std::string(kUserInAddress))));
  }
  return c;
}

SaveSteps realSaveSteps() {
  return SaveSteps{
      .protectDir = [](const std::string& dir) { return protectDir(dir); },
      .protectFile = [](const std::string& file) { return protectFile(file); },
      .rename = [](const std::string& from,
                   const std::string& to) { return fs::renameFile(from, to); },
      .random = [] { return randomNumber(); },
  };
}

Error save(const std::string& path, const Config& c, const SaveSteps& steps) {
  const std::string text = Serialize(c);
  const std::string dir = fs::dirOf(path);
  if (Error e = steps.protectDir(dir)) return Error::Wrap("couldn't make " + dir + " private", e);

  Result<fs::NewFile> file = Fail(Error("no temporary file"));
  std::string temp;
  for (int attempt = 1;; ++attempt) {
    temp = fs::joinPath(dir, ".config-" + std::to_string(steps.random()) + ".json");
    file = fs::createNew(temp);
    if (file) break;
    if (!fs::isKind(file.error(), fs::SystemError::Kind::kExists) || attempt == kTempAttempts) {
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
  if (Error e = steps.protectFile(name.path())) return e;
  if (Error e = steps.rename(name.path(), path)) return e;
  name.renamed();
  return {};
}

Error Save(const std::string& path, const Config& c) { return save(path, c, realSaveSteps()); }

Error Remove(const std::string& path) {
  if (Error e = fs::removeFile(path); e && !fs::isKind(e, fs::SystemError::Kind::kMissing))
    return e;
  // Fails harmlessly while the folder still holds something.
  (void)fs::removeDir(fs::dirOf(path));
  return {};
}

Result<std::string> Dashboard(std::string_view address, bool allow_http) {
  std::string_view trimmed = text::TrimSpace(address);
  Result<Url> url = parseUrl(trimmed);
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
  return url->scheme + "://" + escapeHost(url->host);
}

Result<std::string> App(std::string_view address) {
  std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty() || trimmed == "off") return std::string();
  Result<Url> url = parseUrl(trimmed);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http") ||
      url->has_user || text::HasSpace(url->host)) {
    return Fail(text::Quote(trimmed) + " isn't an address like http://127.0.0.1:11434 (or off)");
  }
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Written back escaped: the result is read again (the settings command passes
  // stored addresses through here) and used as the base of request addresses.
  return url->scheme + "://" + escapeHost(url->host) + escapePath(path);
}

}  // namespace velmora::config
