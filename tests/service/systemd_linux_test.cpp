/*
 * Tests the unit's text, the reading of systemctl's answers, and install, uninstall and restart of
 * the service. Most of it runs against a fake machine that records each call as a line of text and
 * keeps files, users and groups in memory, so a test arranges that state, makes one or more calls
 * and compares the record in order. The order is part of what is tested. The RunProgram tests and
 * the exposure test start real programs through SystemLinux() instead.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/fake_systemd.h"
#include "service/systemd.h"

namespace velmora::service::systemd {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Where the fake says the running program lies unless a test sets os.self. Install copies from
// here, so the value has to match the fake's own.
const std::string kDownloaded = "/home/ada/Downloads/velmora-agent";
const std::string kShow =
    "/bin/systemctl show --property=LoadState,ActiveState,SubState,UnitFileState "
    "velmora-agent.service";
// The record joins arguments with spaces and no quotes, so "Velmora agent" is a single argument
// here although it reads as two.
const std::string kUseradd =
    "/usr/sbin/useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
    "--comment Velmora agent --user-group velmora-agent";
// The reload comes first because systemd wouldn't otherwise see a unit file that was just written
// or removed; enable and start then work on the new text.
const Calls kReloadEnableStart = {"/bin/systemctl daemon-reload",
                                  "/bin/systemctl enable velmora-agent.service",
                                  "/bin/systemctl start velmora-agent.service"};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The unit as systemd reads it: every "Key=value" of each section, in order.
std::multimap<std::string, std::string> Keys(const std::string& text) {
  std::multimap<std::string, std::string> keys;
  std::string section;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    // A last line without a newline still counts: end becomes the text's size, and from then
    // passes it and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const std::size_t eq = line.find('=');
    // The section keeps its brackets in the key, so "Type=notify" under [Service] is stored as
    // "[Service]Type" with the value "notify". The split is at the first "=", so a value may hold
    // further ones.
    keys.emplace(section + line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

std::vector<std::string> All(const std::multimap<std::string, std::string>& keys,
                             const std::string& key) {
  std::vector<std::string> values;
  // Equal keys keep their order of insertion in a multimap, so the values come back in the order
  // of the file. The DeviceAllow check relies on this.
  for (auto [it, end] = keys.equal_range(key); it != end; ++it) values.push_back(it->second);
  return values;
}

TEST(Unit, RunsTheAgentAsItsUserUnderSystemdsRules) {
  const auto keys = Keys(UnitText("/usr/local/bin/velmora-agent"));
  const std::map<std::string, std::string> want = {
      {"[Service]Type", "notify"},
      {"[Service]ExecStart", "/usr/local/bin/velmora-agent run"},
      {"[Service]User", "velmora-agent"},
      {"[Service]Group", "velmora-agent"},
      {"[Service]Restart", "on-failure"},
      {"[Service]RestartSec", "10s"},
      {"[Service]NoNewPrivileges", "yes"},
      {"[Service]CapabilityBoundingSet", ""},
      {"[Service]ProtectSystem", "strict"},
      {"[Service]ProtectHome", "yes"},
      {"[Service]PrivateTmp", "yes"},
      {"[Service]RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"[Service]DevicePolicy", "closed"},
      {"[Install]WantedBy", "multi-user.target"},
  };
  // Comparing the whole list, not just one value, also fails on a key that is missing or set
  // twice.
  for (const auto& [key, value] : want) EXPECT_EQ(All(keys, key), std::vector{value}) << key;
  EXPECT_EQ(All(keys, "[Service]DeviceAllow"),
            (std::vector<std::string>{"char-nvidia* rw", "/dev/nvidiactl rw"}));
  // The package's unit differs in the executable alone.
  std::string packaged = UnitText("/usr/bin/velmora-agent");
  // "/usr/bin/" is 9 characters long. One occurrence is replaced, so a second mention of the path
  // elsewhere in the unit would survive and fail the comparison.
  packaged.replace(packaged.find("/usr/bin/"), 9, "/usr/local/bin/");
  EXPECT_EQ(packaged, UnitText("/usr/local/bin/velmora-agent"));
}

TEST(Unit, IsOursOnlyWithItsFirstLine) {
  EXPECT_TRUE(IsOurUnit(UnitText("/usr/bin/velmora-agent")));
  // The same ExecStart isn't enough. Install and Uninstall leave a unit like this alone, as the
  // tests further down show.
  EXPECT_FALSE(IsOurUnit("[Service]\nExecStart=/usr/bin/velmora-agent run\n"));
  EXPECT_FALSE(IsOurUnit("->/dev/null"));
  EXPECT_FALSE(IsOurUnit(""));
}

// systemd's own measure of the unit's exposure, offline: 2.0 ("OK") or less.
TEST(Unit, ExposureIsOkBySystemdAnalyze) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "systemd-analyze isn't installed";
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto unit = dir / "velmora-agent.service";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // systemd-analyze reads it.
  std::ofstream(unit) << UnitText("/usr/local/bin/velmora-agent");
  const std::string argv0 = analyze;
  const std::vector<std::string> argv = {argv0, "security", "--offline=yes", "--no-pager",
                                         unit.string()};
  auto ran = SystemLinux().Run(argv, 60s);
  // Removed before the first assertion, which would otherwise leave the directory behind when it
  // fails.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ran) << ran.error().Text();
  const std::string marker = "Overall exposure level for velmora-agent.service: ";
  const std::size_t at = ran->out.find(marker);
  ASSERT_NE(at, std::string::npos) << ran->out << ran->err;
  // stod reads the number at the front and ignores what follows it, so the rating word after the
  // figure does no harm.
  const double exposure = std::stod(ran->out.substr(at + marker.size()));
  EXPECT_LE(exposure, 2.0) << ran->out;
}

TEST(Show, StateTextsFromWhatSystemdSays) {
  struct Case {
    std::string show, text;
    bool installed;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=enabled\n", "running",
       true},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=enabled\n", "stopped",
       true},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nUnitFileState=\n",
       "not installed", false},
      // The package's unit before install has enabled it.
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=disabled\n",
       "not installed", false},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nUnitFileState=enabled\n", "failed",
       true},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nUnitFileState=enabled\n",
       "activating (auto-restart)", true},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nUnitFileState="
       "disabled\n",
       "deactivating (stop-sigterm)", true},
      {"LoadState=masked\nActiveState=inactive\nSubState=dead\nUnitFileState=masked\n", "masked",
       false},
      // Keys in another order, unknown ones and lines without "=" change nothing.
      {"Other=1\nSubState=running\nnonsense\nUnitFileState=enabled-runtime\nActiveState=active\n"
       "LoadState=loaded",
       "running", true},
  };
  // UnitFileState doesn't decide alone: "disabled" with an inactive unit reads as not installed,
  // but a disabled unit that is still deactivating counts as installed. A masked unit has a text
  // of its own and yet isn't installed.
  for (const Case& c : cases) {
    const UnitState s = ParseShow(c.show);
    EXPECT_EQ(StateText(s), c.text) << c.show;
    EXPECT_EQ(Installed(s), c.installed) << c.show;
  }
}

// Each test gets a fresh fixture and so a fresh fake machine; no state passes from one test to the
// next.
class Systemd : public ::testing::Test {
 public:
  fakes::FakeLinux os;
  // Leaves out the status queries, for tests that care about what was changed. Those that compare
  // os.calls directly also pin when systemd is asked.
  Calls Changes() const {
    Calls c;
    for (const std::string& call : os.calls) {
      if (call != kShow) c.push_back(call);
    }
    return c;
  }
};

TEST_F(Systemd, InstallPutsEverythingInPlaceAndStartsIt) {
  auto installed = Install(os.Machine());
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*installed, "/usr/local/bin/velmora-agent");
  // The query comes before any change, and the user before the files, so a failing useradd leaves
  // no copy or unit behind. The unit is written before the reload that makes systemd read it.
  EXPECT_EQ(os.calls,
            Join({{kShow, kUseradd, "copy " + kDownloaded + " /usr/local/bin/velmora-agent",
                   "write /etc/systemd/system/velmora-agent.service", "protect settings"},
                  kReloadEnableStart}));
  EXPECT_EQ(os.files.at("/etc/systemd/system/velmora-agent.service"),
            UnitText("/usr/local/bin/velmora-agent"));
  EXPECT_EQ(State(os), "running");
}

TEST_F(Systemd, InstallAgainStopsReplacesAndStartsInPlace) {
  os.Installed();
  // The old unit names another executable but has our first line, so it is replaced and not
  // refused. The running service is stopped before its files are touched, and no useradd follows
  // because the user exists.
  os.files[std::string(kUnitPath)] = UnitText("/opt/old/velmora-agent");
  ASSERT_TRUE(Install(os.Machine()));
  EXPECT_EQ(os.calls, Join({{kShow, "/bin/systemctl stop velmora-agent.service",
                             "copy " + kDownloaded + " /usr/local/bin/velmora-agent",
                             "write /etc/systemd/system/velmora-agent.service", "protect settings"},
                            kReloadEnableStart}));
  EXPECT_EQ(os.files.at(std::string(kUnitPath)), UnitText("/usr/local/bin/velmora-agent"));
}

TEST_F(Systemd, InstallFromTheInstalledCopyDoesntCopyAndAStoppedUnitIsntStopped) {
  os.Installed();
  // A failed unit has nothing running, so no stop is expected. With os.self equal to the target
  // path there is nothing to copy either, but the unit is still written again.
  os.active = "failed";
  os.sub = "failed";
  os.self = "/usr/local/bin/velmora-agent";
  ASSERT_TRUE(Install(os.Machine()));
  EXPECT_EQ(Changes(),
            Join({{"write /etc/systemd/system/velmora-agent.service", "protect settings"},
                  kReloadEnableStart}));
}

TEST_F(Systemd, InstallWithThePackageEnablesItsUnitAndTakesOverAnEarlierOne) {
  os.files[std::string(kPackageUnitPath)] = UnitText("/usr/bin/velmora-agent");
  os.users["velmora-agent"] = {997, 997, "/usr/sbin/nologin"};
  os.groups.insert("velmora-agent");
  os.loaded = true;
  os.self = "/usr/bin/velmora-agent";
  auto installed = Install(os.Machine());
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*installed, "/usr/bin/velmora-agent");
  // The package brought the unit and the executable, and the user is there, so no write, copy or
  // useradd is expected.
  EXPECT_EQ(Changes(), Join({{"protect settings"}, kReloadEnableStart}));

  // Installed by hand before the package came: its unit and copy go.
  os.calls.clear();
  // A unit in /etc/systemd/system takes precedence over a packaged one of the same name, so the
  // package's unit would have no effect while this file stayed.
  os.files[std::string(kUnitPath)] = UnitText("/usr/local/bin/velmora-agent");
  ASSERT_TRUE(Install(os.Machine()));
  EXPECT_EQ(Changes(), Join({{"/bin/systemctl stop velmora-agent.service",
                              "remove /etc/systemd/system/velmora-agent.service",
                              "remove /usr/local/bin/velmora-agent", "protect settings"},
                             kReloadEnableStart}));
}

TEST_F(Systemd, InstallUsesAGroupOfTheNameThatIsThereAlready) {
  // useradd refuses --user-group when a group of that name exists, so the expected call names the
  // group with --gid instead.
  os.groups.insert("velmora-agent");
  ASSERT_TRUE(Install(os.Machine()));
  EXPECT_EQ(Changes()[0],
            "/usr/sbin/useradd --system --no-create-home --home-dir /nonexistent --shell "
            "/usr/sbin/nologin "
            "--comment Velmora agent --gid velmora-agent velmora-agent");
}

// Each refusal comes before anything changes: no half-installed service.
TEST_F(Systemd, InstallRefusesWhatIsntItsToChange) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeLinux&)> arrange;
    std::string error;
  } cases[] = {
      {"no systemd", [](fakes::FakeLinux& f) { f.booted = false; },
       "installing the service needs systemd, and this system doesn't run it"},
      {"another unit",
       [](fakes::FakeLinux& f) {
         f.files[std::string(kUnitPath)] = "[Service]\nExecStart=/bin/true\n";
       },
       "/etc/systemd/system/velmora-agent.service is there already and isn't this agent's: move it "
       "away first"},
      {"masked by a link",
       [](fakes::FakeLinux& f) { f.files[std::string(kUnitPath)] = "->/dev/null"; },
       "/etc/systemd/system/velmora-agent.service is there already and isn't this agent's: move it "
       "away first"},
      {"a person's uid",
       [](fakes::FakeLinux& f) {
         // The uid alone is enough for a refusal, even with a nologin shell. The package test
         // above accepts uid 997 with the same shell, so the limit lies above 997 and no higher
         // than 1000.
         f.users["velmora-agent"] = {1000, 1000, "/usr/sbin/nologin"};
       },
       "the user name velmora-agent is taken by an account that can log in (uid 1000, shell "
       "/usr/sbin/nologin): the service won't run as it; remove or rename that account first"},
      {"a login shell",
       [](fakes::FakeLinux& f) {
         // Here the uid is a system one and the shell alone causes the refusal.
         f.users["velmora-agent"] = {120, 120, "/bin/bash"};
       },
       "the user name velmora-agent is taken by an account that can log in (uid 120, shell "
       "/bin/bash): "
       "the service won't run as it; remove or rename that account first"},
      {"no shell at all is a login shell",
       [](fakes::FakeLinux& f) {
         f.users["velmora-agent"] = {120, 120, ""};
       },
       "the user name velmora-agent is taken by an account that can log in (uid 120, shell none): "
       "the "
       "service won't run as it; remove or rename that account first"},
      {"the package, run from elsewhere",
       [](fakes::FakeLinux& f) {
         f.files[std::string(kPackageUnitPath)] = UnitText("/usr/bin/velmora-agent");
       },
       "the Debian package velmora-agent is installed: run its own /usr/bin/velmora-agent install, "
       "or "
       "apt remove velmora-agent first"},
      {"masked elsewhere",
       [](fakes::FakeLinux& f) {
         // The three values are exit status, stdout and stderr. Status 0 means systemctl itself
         // succeeded; the refusal comes from LoadState=masked in its answer.
         f.fails["systemctl show"] = {0, "LoadState=masked\nActiveState=inactive\nSubState=dead\n",
                                      ""};
       },
       "velmora-agent.service is masked: systemctl unmask velmora-agent.service first"},
      {"systemctl failing",
       [](fakes::FakeLinux& f) {
         // Two lines on stderr, of which the error keeps the first: "more" must not show up in the
         // expected text.
         f.fails["systemctl show"] = {1, "", "Failed to connect to bus\nmore\n"};
       },
       "couldn't ask systemd about velmora-agent.service: systemctl: Failed to connect to bus"},
  };
  for (const Case& c : cases) {
    fakes::FakeLinux fresh;
    c.arrange(fresh);
    // Copied after arrange, so the files a case puts there are part of the state that Install has
    // to leave as it was.
    auto before = fresh.files;
    auto installed = Install(fresh.Machine());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().Text(), c.error) << c.name;
    for (const std::string& call : fresh.calls)
      EXPECT_TRUE(call.starts_with(kShow)) << c.name << ": " << call;
    EXPECT_EQ(fresh.files, before) << c.name;
  }
}

TEST_F(Systemd, InstallSaysWhereToLookWhenTheServiceDoesntStart) {
  // The start is the last step, so everything before it is done by then and the message says
  // "installed, but". Again just the first line of stderr is passed on.
  os.fails["systemctl start"] = {
      1, "",
      "Job for velmora-agent.service failed because the control process "
      "exited with error code.\nSee \"systemctl status velmora-agent.service\"\n"};
  auto installed = Install(os.Machine());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(),
            "installed, but it didn't start (see journalctl -u velmora-agent.service): systemctl: "
            "Job for "
            "velmora-agent.service failed because the control process exited with error code.");
  fakes::FakeLinux other;
  // With nothing on stderr to quote, the message falls back to the exit status.
  other.fails["useradd --system"] = {9, "", ""};
  auto again = Install(other.Machine());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "couldn't add the user velmora-agent: useradd ended with status 9");
  // The two calls are the status query and the useradd that failed.
  EXPECT_EQ(other.calls.size(), 2u);  // nothing after the user
}

TEST_F(Systemd, UninstallRemovesWhatInstallAdded) {
  os.Installed();
  // The result is an error that converts to true on failure, so false means success here, the
  // reverse of Install's result.
  ASSERT_FALSE(Uninstall(os.Machine()));
  // The service is stopped and disabled while its unit file still exists, and the reload after the
  // removal makes systemd forget it. The user goes last, when no process of the service runs as it
  // any more. No call removes the group: it goes with the user.
  EXPECT_EQ(
      Changes(),
      (Calls{"/bin/systemctl disable --now velmora-agent.service",
             "remove /etc/systemd/system/velmora-agent.service", "/bin/systemctl daemon-reload",
             "/bin/systemctl reset-failed velmora-agent.service",
             "remove /usr/local/bin/velmora-agent", "/usr/sbin/userdel velmora-agent"}));
  EXPECT_TRUE(os.files.empty());
  EXPECT_TRUE(os.users.empty());
  EXPECT_TRUE(os.groups.empty());
  EXPECT_EQ(State(os), "not installed");

  // Nothing left is no failure, and touches no account.
  os.calls.clear();
  ASSERT_FALSE(Uninstall(os.Machine()));
  // Without a unit of ours systemd isn't even asked. Removing the copy is tried all the same, and
  // its absence is no error.
  EXPECT_EQ(os.calls, (Calls{"remove /usr/local/bin/velmora-agent"}));
}

TEST_F(Systemd, UninstallLeavesWhatIsntItsOwn) {
  // Neither the unit nor the account is ours: the text lacks the first line, and uid 1000 with a
  // login shell is one that Install would refuse too. So no systemctl or userdel call may appear.
  os.files[std::string(kUnitPath)] = "[Service]\nExecStart=/bin/true\n";
  os.users["velmora-agent"] = {1000, 1000, "/bin/bash"};
  os.groups.insert("velmora-agent");
  ASSERT_FALSE(Uninstall(os.Machine()));
  EXPECT_EQ(os.calls, (Calls{"remove /usr/local/bin/velmora-agent"}));
  EXPECT_TRUE(os.files.contains(std::string(kUnitPath)));
  EXPECT_TRUE(os.users.contains("velmora-agent"));
}

TEST_F(Systemd, UninstallWithThePackageStopsAndDisablesItOnly) {
  os.Installed("/usr/bin/velmora-agent");
  // Turns the hand-made install into a packaged one: the same running service and user, but with
  // the unit at the package's path.
  os.files.erase(std::string(kUnitPath));
  os.files[std::string(kPackageUnitPath)] = UnitText("/usr/bin/velmora-agent");
  EXPECT_TRUE(Packaged(os));
  ASSERT_FALSE(Uninstall(os.Machine()));
  EXPECT_EQ(Changes(), (Calls{"/bin/systemctl disable --now velmora-agent.service"}));
  EXPECT_TRUE(os.users.contains("velmora-agent"));
  // The package's unit file is still there; being disabled and stopped is what makes it read as
  // not installed.
  EXPECT_EQ(State(os), "not installed");
}

TEST_F(Systemd, UninstallStopsAtAFailureAndSaysWhy) {
  os.Installed();
  os.fails["systemctl disable"] = {1, "", "Failed to stop velmora-agent.service: Access denied\n"};
  EXPECT_EQ(
      Uninstall(os.Machine()).Text(),
      "couldn't stop the service: systemctl: Failed to stop velmora-agent.service: Access denied");
  // Since the stop failed, the unit must stay: removing it would leave a running service without
  // its unit, and a second uninstall nothing to recognise.
  EXPECT_TRUE(os.files.contains(std::string(kUnitPath)));
}

TEST_F(Systemd, RestartOnlyWhatIsInstalled) {
  EXPECT_FALSE(Restart(os).installed);
  os.booted = false;
  EXPECT_FALSE(Restart(os).installed);
  EXPECT_EQ(State(os), "not installed");
  os.booted = true;
  // The package's unit, never enabled: pairing tells to install instead.
  os.files[std::string(kPackageUnitPath)] = UnitText("/usr/bin/velmora-agent");
  os.loaded = true;
  EXPECT_FALSE(Restart(os).installed);
  // Two queries for three restarts and one State: without a booted systemd neither function runs
  // systemctl.
  EXPECT_EQ(os.calls, (Calls{kShow, kShow}));

  os.Installed();
  os.calls.clear();
  Restarted r = Restart(os);
  EXPECT_TRUE(r.installed);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(os.calls, (Calls{kShow, "/bin/systemctl restart velmora-agent.service"}));
  os.fails["systemctl restart"] = {1, "", "Job for velmora-agent.service failed.\n"};
  r = Restart(os);
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.err.Text(), "systemctl: Job for velmora-agent.service failed.");
  // A failed query gives "unknown", not "not installed", because nothing was learned about the
  // unit.
  os.fails["systemctl show"] = {1, "", "Failed to connect to bus\n"};
  EXPECT_EQ(State(os), "unknown");
}

// The real programs, run without a shell.
TEST(RunProgram, GivesStatusAndBothStreams) {
  Linux& os = SystemLinux();
  auto ran =
      os.Run(std::vector<std::string>{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 60s);
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->status, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");

  ran = os.Run(std::vector<std::string>{"/usr/bin/env"}, 60s);
  ASSERT_TRUE(ran);
  // LC_ALL=C keeps the programs' messages untranslated, whatever the caller's locale. The newlines
  // on both sides make sure a whole line matches.
  EXPECT_NE(ran->out.find("\nLC_ALL=C\n"), std::string::npos) << ran->out;

  ran = os.Run(std::vector<std::string>{"/bin/sh", "-c", "kill -9 $$"}, 60s);
  ASSERT_TRUE(ran);
  // The shell itself dies of signal 9 here, so there is no exit status; the result follows the
  // shells' convention, 128 + 9 = 137.
  EXPECT_EQ(ran->status, 128 + 9);

  // A program that can't be started gives an error, unlike one that ran and ended badly.
  ran = os.Run(std::vector<std::string>{"/nonexistent/program"}, 60s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "run /nonexistent/program: No such file or directory");
  // A bare name is refused, not looked up in PATH, so the environment can't choose which program
  // runs.
  ran = os.Run(std::vector<std::string>{"sh"}, 60s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "a program to run needs its absolute path");
}

TEST(RunProgram, KillsWhatOutlivesItsLimit) {
  // The program would take 600 s against a limit of 1 s. Running out of time is reported as an
  // error, not as status 137 like the killed shell above.
  auto ran = SystemLinux().Run(std::vector<std::string>{"/bin/sleep", "600"}, 1s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "/bin/sleep didn't finish within 1 s");
}

}  // namespace
}  // namespace velmora::service::systemd
