#include "config/config.h"

#include <random>

#include "base/fs.h"
#include "base/text.h"
#include "config/protect.h"
#include "config/save.h"
#include "config/url.h"
#include "json/json.h"

namespace velmora::config {

namespace {

// How many taken temporary names Save draws past before it gives up.
constexpr int kTempAttempts = 100;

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
  static const Error error(
      "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first");
  return error;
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
  Result<std::string> content = fs::readFile(path);
  if (!content) {
    if (fs::isKind(content.error(), fs::SystemError::Kind::kMissing)) return Fail(NotPaired());
    if (fs::isKind(content.error(), fs::SystemError::Kind::kDenied)) {
      return Fail(Error::WithCause(
          "only administrators can read " + path + ": run PowerShell as administrator",
          content.error()));
    }
    return Fail(content.error());
  }
  Config c;
  if (Error e = json::Unmarshal(*content, &c))
    return Fail(Error::Wrap(path + " isn't readable", e));
  if (c.Token.empty() || c.Dashboard.empty()) return Fail(NotPaired());
  return c;
}

SaveSteps realSaveSteps() {
  return SaveSteps{
      .protectDir = [](const std::string& dir) { return protectDir(dir); },
      .protectFile = [](const std::string& file) { return protectFile(file); },
      .rename = [](const std::string& from,
                   const std::string& to) { return fs::renameFile(from, to); },
      .random = [] { return static_cast<std::uint32_t>(std::random_device()()); },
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
  if (url->has_user) return Fail("the dashboard's address can't hold a name or password");
  if (url->scheme == "http" && !allow_http) {
    return Fail(url->host +
                " is http, so the PC's token would cross the network unencrypted: use the "
                "dashboard's https address (or add --allow-http if you mean it)");
  }
  return url->scheme + "://" + url->host;
}

Result<std::string> App(std::string_view address) {
  std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty() || trimmed == "off") return std::string();
  Result<Url> url = parseUrl(trimmed);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http") ||
      url->has_user) {
    return Fail(text::Quote(trimmed) + " isn't an address like http://127.0.0.1:11434 (or off)");
  }
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return url->scheme + "://" + url->host + path;
}

}  // namespace velmora::config
