// Installing, updating, restarting, querying and removing the systemd service,
// written once on the Linux seam.

#include <initializer_list>
#include <string>
#include <vector>

#include "base/text.h"
#include "service/systemd.h"
#include "service/unit_text.h"

namespace velmora::service::systemd {

using namespace std::chrono_literals;

namespace {

// systemctl's jobs end by the unit's own time-outs (15 s to start, 20 s to stop)
// long before this.
constexpr auto kLimit = 60s;

// The first line of the unit text marks a unit file as this agent's.
std::string_view MarkLine() {
  std::string_view t = kUnitTemplate;
  return t.substr(0, t.find('\n') + 1);
}

std::vector<std::string> Words(std::string_view program,
                               std::initializer_list<std::string_view> rest) {
  std::vector<std::string> argv{std::string(program)};
  for (std::string_view w : rest) argv.emplace_back(w);
  return argv;
}

// The program's name and the first line it wrote about the failure.
Error Failed(const std::vector<std::string>& argv, const Ran& ran) {
  std::string_view said = text::TrimSpace(ran.err);
  if (said.empty()) said = text::TrimSpace(ran.out);
  said = said.substr(0, said.find('\n'));
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  if (said.empty()) return Error(name + " ended with status " + std::to_string(ran.status));
  return Error(name + ": " + text::EscapeControls(text::TrimSpace(said)));
}

// Runs argv and gives what it wrote to its standard output, when it succeeded.
Result<std::string> Output(Linux& os, const std::vector<std::string>& argv) {
  auto ran = os.Run(argv, kLimit);
  if (!ran) return Fail(ran.error());
  if (ran->status != 0) return Fail(Failed(argv, *ran));
  return std::move(ran->out);
}

Error Call(Linux& os, const std::vector<std::string>& argv) {
  auto out = Output(os, argv);
  if (!out) return out.error();
  return {};
}

Error Systemctl(Linux& os, std::string_view verb) {
  return Call(os, Words(kSystemctl, {verb, kUnit}));
}

Result<UnitState> Query(Linux& os) {
  auto out =
      Output(os, Words(kSystemctl,
                       {"show", "--property=LoadState,ActiveState,SubState,UnitFileState", kUnit}));
  if (!out) return Fail(out.error());
  return ParseShow(*out);
}

// A system account that nobody logs in as: what the service may run as.
bool ServiceAccount(const Account& a) {
  std::string_view shell = a.shell;
  const bool no_login = shell.ends_with("/nologin") || shell.ends_with("/false");
  return a.uid != 0 && a.uid < 1000 && no_login;
}

Error TakenAccount(const Account& a) {
  return Error("the user name " + std::string(kUser) +
               " is taken by an account that can log in (uid " + std::to_string(a.uid) +
               ", shell " + (a.shell.empty() ? "none" : text::EscapeControls(a.shell)) +
               "): the service won't run as it; remove or rename that account first");
}

bool Running(const UnitState& s) { return s.active != "inactive" && s.active != "failed"; }

}  // namespace

UnitState ParseShow(std::string_view text) {
  UnitState s;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "LoadState") s.load = value;
    if (key == "ActiveState") s.active = value;
    if (key == "SubState") s.sub = value;
    if (key == "UnitFileState") s.unit_file = value;
  }
  return s;
}

bool Installed(const UnitState& s) {
  if (s.load != "loaded") return false;
  const bool enabled = s.unit_file.starts_with("enabled") || s.unit_file.starts_with("linked");
  return enabled || s.active != "inactive";
}

std::string StateText(const UnitState& s) {
  if (s.load == "masked") return "masked";
  if (!Installed(s)) return "not installed";
  if (s.active == "active" && s.sub == "running") return "running";
  if (s.active == "inactive") return "stopped";
  if (s.sub.empty() || s.sub == s.active) return text::EscapeControls(s.active);
  return text::EscapeControls(s.active + " (" + s.sub + ")");
}

std::string UnitText(std::string_view exe) {
  std::string t(kUnitTemplate);
  constexpr std::string_view kExec = "@EXEC@";
  if (std::size_t at = t.find(kExec); at != std::string::npos) t.replace(at, kExec.size(), exe);
  return t;
}

bool IsOurUnit(std::string_view text) { return text.starts_with(MarkLine()); }

bool Packaged(Linux& os) {
  auto unit = os.ReadFile(std::string(kPackageUnitPath));
  return unit && unit->has_value();
}

Result<std::string> Install(const Machine& m) {
  Linux& os = m.os;
  if (!os.Booted())
    return Fail("installing the service needs systemd, and this system doesn't run it");
  auto self = os.SelfPath();
  if (!self) return Fail(self.error());

  // Everything that would stop the install is looked at before anything changes.
  const bool packaged = Packaged(os);
  const std::string exe(packaged ? kPackagePath : kInstalledPath);
  if (packaged && *self != exe) {
    return Fail("the Debian package velmora-agent is installed: run its own " + exe +
                " install, or apt remove velmora-agent first");
  }
  const std::string unit_path(kUnitPath);
  auto unit = os.ReadFile(unit_path);
  if (!unit) return Fail(unit.error());
  // Under /etc a unit would stand in for the package's too.
  if (unit->has_value() && !IsOurUnit(**unit)) {
    return Fail(unit_path + " is there already and isn't this agent's: move it away first");
  }
  std::optional<Account> user = os.User(kUser);
  if (user && !ServiceAccount(*user)) return Fail(TakenAccount(*user));
  auto state = Query(os);
  if (!state)
    return Fail(Error::Wrap("couldn't ask systemd about " + std::string(kUnit), state.error()));
  if (state->load == "masked") {
    return Fail(std::string(kUnit) + " is masked: systemctl unmask " + std::string(kUnit) +
                " first");
  }

  if (Running(*state)) {
    if (Error err = Systemctl(os, "stop"))
      return Fail(Error::Wrap("couldn't stop the service", err));
  }
  if (!user) {
    // Its own group, unless one of that name is there already.
    const bool group = os.HasGroup(kUser);
    auto argv = Words(kUseradd, {"--system", "--no-create-home", "--home-dir", "/nonexistent",
                                 "--shell", "/usr/sbin/nologin", "--comment", "Velmora agent"});
    if (group) {
      argv.insert(argv.end(), {"--gid", std::string(kUser)});
    } else {
      argv.emplace_back("--user-group");
    }
    argv.emplace_back(kUser);
    if (Error err = Call(os, argv)) {
      return Fail(Error::Wrap("couldn't add the user " + std::string(kUser), err));
    }
  }
  if (*self != exe) {
    if (Error err = os.CopyExecutable(*self, exe)) {
      return Fail(Error::Wrap("couldn't copy the agent to " + exe, err));
    }
  }
  if (packaged && unit->has_value()) {
    // An earlier install by hand: the package's unit and binary take over.
    if (Error err = os.Remove(unit_path))
      return Fail(Error::Wrap("couldn't remove " + unit_path, err));
    (void)os.Remove(std::string(kInstalledPath));
  } else if (!packaged) {
    if (Error err = os.WriteFile(unit_path, UnitText(exe))) {
      return Fail(Error::Wrap("couldn't write " + unit_path, err));
    }
  }
  if (m.protect_settings) {
    if (Error err = m.protect_settings()) {
      return Fail(Error::Wrap("couldn't let the service read the settings", err));
    }
  }
  if (Error err = Call(os, Words(kSystemctl, {"daemon-reload"}))) {
    return Fail(Error::Wrap("couldn't reload systemd", err));
  }
  if (Error err = Systemctl(os, "enable"))
    return Fail(Error::Wrap("couldn't enable the service", err));
  if (Error err = Systemctl(os, "start")) {
    return Fail(Error::Wrap(
        "installed, but it didn't start (see journalctl -u " + std::string(kUnit) + ")", err));
  }
  return exe;
}

Error Uninstall(const Machine& m) {
  Linux& os = m.os;
  const bool packaged = Packaged(os);
  const std::string unit_path(kUnitPath);
  auto unit = os.ReadFile(unit_path);
  if (!unit) return unit.error();
  // A unit of that name that isn't ours is left as it is.
  const bool ours = unit->has_value() && IsOurUnit(**unit);

  if (os.Booted() && (ours || packaged)) {
    auto state = Query(os);
    if (!state)
      return Error::Wrap("couldn't ask systemd about " + std::string(kUnit), state.error());
    if (state->load != "not-found") {
      if (Error err = Call(os, Words(kSystemctl, {"disable", "--now", kUnit}))) {
        return Error::Wrap("couldn't stop the service", err);
      }
    }
  }
  if (ours) {
    if (Error err = os.Remove(unit_path)) return Error::Wrap("couldn't remove " + unit_path, err);
    if (os.Booted()) {
      if (Error err = Call(os, Words(kSystemctl, {"daemon-reload"}))) {
        return Error::Wrap("couldn't reload systemd", err);
      }
      // A unit that failed once is remembered until told otherwise.
      (void)Systemctl(os, "reset-failed");
    }
  }
  // The package's binary, unit and user go with the package.
  if (packaged) return {};
  (void)os.Remove(std::string(kInstalledPath));
  if (std::optional<Account> user = os.User(kUser); user && ServiceAccount(*user)) {
    if (Error err = Call(os, Words(kUserdel, {kUser}))) {
      return Error::Wrap("couldn't remove the user " + std::string(kUser), err);
    }
    // userdel takes the user's own group too where the system makes one a user;
    // elsewhere it stays.
    if (os.HasGroup(kUser)) (void)Call(os, Words(kGroupdel, {kUser}));
  }
  return {};
}

Restarted Restart(Linux& os) {
  if (!os.Booted()) return {};
  auto state = Query(os);
  if (!state) return {false, state.error()};
  if (!Installed(*state)) return {};
  return {true, Systemctl(os, "restart")};
}

std::string State(Linux& os) {
  if (!os.Booted()) return "not installed";
  auto state = Query(os);
  if (!state) return "unknown";
  return StateText(*state);
}

}  // namespace velmora::service::systemd
