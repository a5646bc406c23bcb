// Installing, updating, restarting, querying and removing the service, written
// once on the System and Files seams.

#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/product.h"
#include "base/text.h"
#include "service/system.h"

namespace velmora::service {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopTimeout = 20s;
constexpr auto kStartTimeout = 15s;
constexpr auto kRunnerEndTimeout = 30s;
constexpr auto kPoll = 300ms;

constexpr std::string_view kAccount = "NT AUTHORITY\\LocalService";
constexpr std::string_view kNoManager =
    "couldn't reach the service manager (run PowerShell as administrator)";

ServiceConfig Configuration(std::string command) {
  ServiceConfig c;
  c.command_line = std::move(command);
  c.account = std::string(kAccount);
  c.display_name = std::string(product::kDisplayName);
  return c;
}

FailureActions ServiceFailureActions() {
  return FailureActions{{10000ms, 30000ms, 60000ms}, 86400s};
}

// Restarts after a failure also when the service stops with an exit code of
// its own (it couldn't start its loop), not only when its process dies.
Error WriteFailureActions(Service& s) {
  if (Error err = s.SetFailureActions(ServiceFailureActions())) return err;
  return s.SetFailureActionsOnNonCrash(true);
}

Error Update(Service& s, const std::string& installed) {
  if (Error err = s.Configure(Configuration(CommandLine(installed, true)))) return err;
  if (Error err = s.SetSidType(kSidUnrestricted)) return err;
  if (Error err = s.SetDelayedStart(false)) return err;
  return s.SetDescription(product::kDescription);
}

// The registry key is made afresh, so a key that is still there (its removal
// failed) is refused rather than half rewritten.
Error AddEventSource(System& system) {
  const std::string path = EventSourceKey();
  auto created = system.CreateKey(path);
  if (!created) return created.error();
  if (created->existed) {
    return Error("the registry key HKEY_LOCAL_MACHINE\\" + path + " already exists");
  }
  RegistryKey& key = *created->key;
  if (Error err = key.SetDword("CustomSource", 1)) return err;
  if (Error err =
          key.SetExpandString("EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe")) {
    return err;
  }
  // Error, warning and information.
  return key.SetDword("TypesSupported", 7);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A Windows path read lexically, for comparing: its volume ("c:", or "\\\\" for a
// share), whether it starts at a root, and its elements without empty and dot
// elements, all lower-cased (ASCII).
struct Lexical {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> elements;
  bool operator==(const Lexical&) const = default;
};

Lexical LexicalForm(std::string_view p) {
  Lexical l;
  // The long-path prefixes name the same file as the path without them.
  if (p.size() >= 8 && p.starts_with("\\\\?\\") && text::EqualFoldAscii(p.substr(4, 4), "UNC\\")) {
    p.remove_prefix(8);
    l.volume = "\\\\";
  } else if (p.starts_with("\\\\?\\")) {
    p.remove_prefix(4);
  }
  // The server and share of a share path can't be climbed out of.
  std::size_t fixed = 0;
  if (l.volume.empty() && p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    l.volume = "\\\\";
  } else if (l.volume.empty() && p.size() >= 2 && p[1] == ':') {
    l.volume = text::AsciiLower(p.substr(0, 2));
    p.remove_prefix(2);
  }
  if (l.volume == "\\\\") {
    l.rooted = true;
    fixed = 2;
  } else {
    l.rooted = !p.empty() && IsSeparator(p[0]);
  }
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = i;
    while (j < p.size() && !IsSeparator(p[j])) ++j;
    std::string e = text::AsciiLower(p.substr(i, j - i));
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (l.elements.size() > fixed && l.elements.back() != "..") {
        l.elements.pop_back();
        continue;
      }
      if (l.rooted) continue;  // nothing above the root
    }
    l.elements.push_back(std::move(e));
  }
  return l;
}

Result<std::unique_ptr<Service>> Create(Manager& manager, const std::string& installed) {
  auto created =
      manager.Create(product::kServiceName, Configuration(CommandLine(installed, false)));
  if (!created) return created;
  Service& s = **created;
  // A new service gets its SID type and description at once; without them it is
  // no service of ours, so it goes again.
  Error err = s.SetSidType(kSidUnrestricted);
  if (!err) err = s.SetDescription(product::kDescription);
  if (err) {
    (void)s.Delete();
    return Fail(err);
  }
  return created;
}

// Copies the executable into place, creates or updates the service (s is the
// existing one, or null), sets its failure actions and registers the Event Log
// source: everything of Install between the stop and the start.
Error PutInPlace(const Machine& m, Manager& manager, std::unique_ptr<Service>& s,
                 const std::string& self) {
  const std::string& installed = m.installed_path;
  if (!SamePath(self, installed)) {
    if (Error err = CopyOver(m.files, self, installed)) {
      return Error::Wrap("couldn't copy the agent to " + installed, err);
    }
  }

  if (!s) {
    auto created = Create(manager, installed);
    if (!created) return Error::Wrap("couldn't create the service", created.error());
    s = std::move(*created);
  } else if (Error err = Update(*s, installed)) {
    return Error::Wrap("couldn't update the service", err);
  }

  if (Error err = WriteFailureActions(*s)) {
    return Error::Wrap("couldn't set the service to restart itself", err);
  }

  (void)m.system.DeleteKey(EventSourceKey());
  if (Error err = AddEventSource(m.system)) {
    return Error::Wrap("couldn't register with the Event Log", err);
  }
  return {};
}

// An update that fails after it stopped a running service must not leave the
// PC without its agent: the service starts again with what is in place, and
// the error says whether it runs.
Error StartAgain(Service& s, const Error& err, const Clock& clock) {
  Error start = s.Start();
  if (!start) start = WaitFor(s, kRunning, kStartTimeout, clock);
  if (start) {
    return Error::WithCause(
        err.Text() + " (and the service couldn't be started again: " + start.Text() + ")", err);
  }
  return Error::WithCause(err.Text() + " (the service was started again)", err);
}

}  // namespace

std::string EventSourceKey() {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
         std::string(product::kServiceName);
}

std::string InstalledPath(std::string_view program_files) {
  std::string_view base =
      program_files.empty() ? std::string_view("C:\\Program Files") : program_files;
  using fs::PathStyle;
  return fs::JoinPath(fs::JoinPath(base, product::kFolderName, PathStyle::kWindows),
                      product::kExeName, PathStyle::kWindows);
}

std::string CommandLine(std::string_view exe, bool always_quote) {
  const bool quote = always_quote || exe.find_first_of(" \t") != std::string_view::npos;
  std::string s;
  if (quote) s += '"';
  s += exe;
  if (quote) s += '"';
  s += " run";
  return s;
}

bool SamePath(std::string_view a, std::string_view b) { return LexicalForm(a) == LexicalForm(b); }

Error WaitFor(Service& s, std::uint32_t wanted, Clock::duration timeout, const Clock& clock) {
  const Clock::time_point deadline = clock.Now() + timeout;
  for (;;) {
    auto status = s.Query();
    if (!status) return status.error();
    if (status->state == wanted) return {};
    if (clock.Now() > deadline) return Error("timed out waiting for the service");
    clock.Sleep(kPoll);
  }
}

Result<Stopped> StopAndWait(System& system, Service& s, Clock::duration timeout,
                            const Clock& clock) {
  auto status = s.Query();
  if (!status) return Fail(status.error());
  Stopped stopped;
  if (status->state == kStopped) return stopped;
  stopped.Pid = status->pid;
  if (stopped.Pid != 0) {
    // Without the process (refused, say) there is only the SCM's word to go by.
    if (auto opened = system.OpenProcess(stopped.Pid)) stopped.Runner = std::move(*opened);
  }
  if (status->state != kStopPending) {
    if (Error err = s.Stop()) return Fail(Error::Wrap("couldn't stop the service", err));
    stopped.WasRunning = true;
  }
  if (Error err = WaitFor(s, kStopped, timeout, clock)) return Fail(err);
  return stopped;
}

Error AwaitRunnerEnd(const Stopped& stopped, Clock::duration timeout) {
  if (!stopped.Runner) return {};
  const std::string process = "process (id " + std::to_string(stopped.Pid) + ")";
  auto ended = stopped.Runner->AwaitEnd(timeout);
  if (!ended) {
    return Error::Wrap("couldn't wait for the service's " + process + " to end", ended.error());
  }
  if (*ended) return {};
  return Error("the service stopped, but its " + process + " didn't end within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
               " s");
}

Error CopyOver(Files& files, const std::string& from, const std::string& to) {
  if (Error err = files.MakeDirs(fs::DirOf(to, fs::PathStyle::kWindows))) return err;
  auto source = files.OpenRead(from);
  if (!source) return source.error();
  const std::string temp = to + ".new";
  auto target = files.Create(temp);
  if (!target) return target.error();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto got = (*source)->Read(buffer);
    Error err = ErrorOf(got);
    if (!err && *got == 0) break;
    if (!err) err = (*target)->Write(std::string_view(buffer.data(), *got));
    if (err) {
      target->reset();
      (void)files.Remove(temp);
      return err;
    }
  }
  Error err = (*target)->Flush();
  if (!err) err = (*target)->Close();
  target->reset();  // closes it, when Close was not reached
  if (!err) err = files.Rename(temp, to);
  if (err) (void)files.Remove(temp);
  return err;
}

Result<std::string> Install(const Machine& m) {
  auto self = m.files.SelfPath();
  if (!self) return Fail(self.error());

  auto manager = m.system.OpenManager();
  if (!manager) return Fail(Error::Wrap(kNoManager, manager.error()));
  // Declared after the manager, so its handle is closed first on every way out.
  std::unique_ptr<Service> existing;
  if (auto opened = (*manager)->Open(product::kServiceName)) existing = std::move(*opened);
  bool was_running = false;
  Error err;
  if (existing) {
    auto stopped = StopAndWait(m.system, *existing, kStopTimeout, m.clock);
    if (!stopped) return Fail(stopped.error());
    was_running = stopped->WasRunning;
    // The old executable can be replaced only once its process has ended.
    err = AwaitRunnerEnd(*stopped, kRunnerEndTimeout);
  }
  if (!err) err = PutInPlace(m, **manager, existing, *self);
  if (err) return Fail(was_running ? StartAgain(*existing, err, m.clock) : err);

  if (Error started = existing->Start()) {
    return Fail(Error::Wrap("installed, but it didn't start", started));
  }
  if (Error running = WaitFor(*existing, kRunning, kStartTimeout, m.clock)) {
    return Fail(
        Error::Wrap("installed, but it didn't start (see Event Viewer \u203a Windows Logs "
                    "\u203a Application, source " +
                        std::string(product::kServiceName) + ")",
                    running));
  }
  return m.installed_path;
}

Error Uninstall(const Machine& m) {
  auto manager = m.system.OpenManager();
  if (!manager) return Error::Wrap(kNoManager, manager.error());
  if (auto opened = (*manager)->Open(product::kServiceName)) {
    std::unique_ptr<Service> s = std::move(*opened);
    {
      auto stopped = StopAndWait(m.system, *s, kStopTimeout, m.clock);
      if (!stopped) return stopped.error();
      // Until its process has ended, the executable can't be deleted.
      if (Error err = AwaitRunnerEnd(*stopped, kRunnerEndTimeout)) return err;
    }
    Error deleted = s->Delete();
    s.reset();
    if (deleted) return Error::Wrap("couldn't remove the service", deleted);
  }

  (void)m.system.DeleteKey(EventSourceKey());

  auto self = m.files.SelfPath();
  const std::string here = self ? *self : std::string();
  // Run from the installed copy itself, the executable and its folder stay.
  if (!SamePath(here, m.installed_path)) {
    (void)m.files.Remove(m.installed_path);
    (void)m.files.RemoveDir(fs::DirOf(m.installed_path, fs::PathStyle::kWindows));
  }
  return {};
}

Restarted Restart(const Machine& m) {
  auto manager = m.system.OpenManager();
  if (!manager) return {false, manager.error()};
  auto opened = (*manager)->Open(product::kServiceName);
  if (!opened) return {false, {}};
  Service& s = **opened;
  if (auto stopped = StopAndWait(m.system, s, kStopTimeout, m.clock); !stopped) {
    return {true, stopped.error()};
  }
  if (Error err = s.Start()) return {true, err};
  return {true, WaitFor(s, kRunning, kStartTimeout, m.clock)};
}

std::string State(System& system) {
  auto manager = system.OpenManager();
  // Full access is refused to a console that is not elevated.
  if (!manager) return "unknown (run PowerShell as administrator to see)";
  auto opened = (*manager)->Open(product::kServiceName);
  if (!opened) return "not installed";
  auto status = (*opened)->Query();
  if (!status) return "unknown";
  switch (status->state) {
    case kStopped:
      return "stopped";
    case kStartPending:
      return "starting";
    case kStopPending:
      return "stopping";
    case kRunning:
      return "running";
    default:
      return "state " + std::to_string(status->state);
  }
}

}  // namespace velmora::service
