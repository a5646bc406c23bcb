/*
 * Runs the install, uninstall, restart and state commands of the Windows service against a fake
 * system, fake files and a clock moved by hand. Both fakes write what is asked of them into one
 * shared list, calls, so a test can check the order of steps across services, registry and files.
 * Sleeping moves the clock forward, which makes waits instant and their lengths exact. Failures
 * are switched on through the fakes' fail flags, and the tables that reuse one fixture put the
 * state they depend on back before each case. The lower-level steps, WaitFor, StopAndWait,
 * AwaitRunnerEnd and CopyOver, have tests of their own for timing and cleanup.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/clock.h"
#include "service/fake_system.h"
#include "service/system.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

const std::string kInstalled = "C:\\Program Files\\VelmoraAgent\\velmora-agent.exe";
// The executable that the tests pretend to be running from. It differs from kInstalled, so Install
// has something to copy unless a test changes files.self.
const std::string kDownloaded = "C:\\Users\\ada\\Downloads\\velmora-agent.exe";
const std::string kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VelmoraAgent";
const std::string kDescription =
    "Reports this PC's GPU, Ollama and ComfyUI to the velmora dashboard every few seconds. "
    "Read-only.";
// Ends in "cmd=" so that a test can append the command line it expects. CreateService and
// Configure are both compared with this text, which keeps a first install and an update to the
// same settings.
const std::string kConfig =
    "type=16 start=2 error=1 account=NT AUTHORITY\\LocalService display=Velmora agent cmd=";
const std::string kQuotedRun = "\"" + kInstalled + "\" run";

// The calls after the service is in place: failure actions, the Event Log source
// made afresh, the start.
Calls RestartsEventLogAndStart() {
  // DeleteKey is expected even on a first install, when there is no key yet. The start comes last,
  // so a service that runs has its restart rules and its Event Log source in place.
  return {"SetFailureActions restart 10000ms restart 30000ms restart 60000ms reset 86400s",
          "SetFailureActionsFlag on",
          "DeleteKey " + kKey,
          "CreateKey " + kKey,
          "SetValue CustomSource dword 1",
          "SetValue EventMessageFile expand_sz %SystemRoot%\\System32\\EventCreate.exe",
          "SetValue TypesSupported dword 7",
          "CloseKey",
          "Start"};
}

// The calls of one copy, without its reads and writes, which aren't listed. The data is flushed
// and the file closed under the name ending in .new before the rename, so the final name never
// stands for a half-written executable. The folder is the part of the path before its last
// backslash.
Calls Copy(const std::string& to) {
  return {"MakeDirs " + to.substr(0, to.rfind('\\')),
          "OpenRead " + kDownloaded,
          "CreateFile " + to + ".new",
          "FlushFile " + to + ".new",
          "CloseFile " + to + ".new",
          "RenameFile " + to + ".new " + to};
}

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The members are public because the tables' lambdas reach them through a Control&. From inside a
// test, which is a class derived from this one, protected members couldn't be used through a
// reference to the base.
class Control : public ::testing::Test {
 public:
  void SetUp() override {
    // Without this, a wait that sleeps on the fake clock would never see time pass.
    clock.AdvanceOnSleep(true);
    files.self = kDownloaded;
    files.files[kDownloaded] = "MZ new agent";
    // The installed executable is held while a process of the service runs.
    files.locked = [this](const std::string& path) {
      // Asked at the time of the file operation, so the same path is refused while the process
      // lives and allowed once the clock has passed its end.
      return path == kInstalled && system.ProcessRuns();
    };
  }
  Machine TestMachine(std::string installed = kInstalled) {
    return Machine{system, files, clock, std::move(installed)};
  }
  // Counts from the fixture's construction and isn't reset between steps. A test with several
  // waits takes its own starting point instead.
  Clock::duration Elapsed() const { return clock.Now() - start; }

  fakes::ManualClock clock;
  // Reads clock while the fixture is being constructed, so clock must stay declared above it.
  const Clock::time_point start = clock.Now();
  Calls calls;
  fakes::FakeSystem system{clock, calls};
  fakes::FakeFiles files{calls};
};

// Open finds no service, which leads to CreateService. The copy comes before it, so a service is
// never registered for an executable that couldn't be put in place.
TEST_F(Control, FirstInstallCopiesCreatesRegistersAndStarts) {
  auto got = Install(TestMachine());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, kInstalled);
  EXPECT_EQ(calls, Join({{"OpenManager", "Open VelmoraAgent"},
                         Copy(kInstalled),
                         {"CreateService VelmoraAgent " + kConfig + kQuotedRun, "SetSidType 1",
                          "SetDescription " + kDescription},
                         RestartsEventLogAndStart(),
                         {"CloseService", "CloseManager"}}));
  EXPECT_EQ(files.files.at(kInstalled), "MZ new agent");
  EXPECT_FALSE(files.files.contains(kInstalled + ".new"));
  EXPECT_EQ(files.open_files, 0);
  ASSERT_TRUE(system.service.has_value());
  EXPECT_EQ(system.service->state, kRunning);
  EXPECT_EQ(system.service->sid_type, kSidUnrestricted);
  // Creation leaves delayed start at its default.
  EXPECT_FALSE(system.service->delayed_start.has_value());
  EXPECT_EQ(system.keys.at(kKey).size(), 3u);
  // Running 1 s after the start: seen by the look at 1.2 s.
  EXPECT_EQ(Elapsed(), 1200ms);
}

// An existing service is reconfigured, not deleted and created again. Its command line is replaced
// even though it named another folder. The process is opened before the stop, while its id is
// still known, and its handle is closed before the copy begins.
TEST_F(Control, SecondInstallStopsReplacesRewritesAndStartsAgain) {
  system.Installed(kRunning, "C:\\elsewhere\\velmora-agent.exe run");
  files.files[kInstalled] = "MZ old agent";
  // A key with a single old value shows that registration replaces the key as a whole.
  system.keys[kKey] = {{"CustomSource", "dword 1"}};

  auto got = Install(TestMachine());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(
      calls,
      Join({{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop", "CloseProcess 4242"},
            Copy(kInstalled),
            {"Configure " + kConfig + kQuotedRun, "SetSidType 1", "SetDelayedStart off",
             "SetDescription " + kDescription},
            RestartsEventLogAndStart(),
            {"CloseService", "CloseManager"}}));
  EXPECT_EQ(files.files.at(kInstalled), "MZ new agent");
  EXPECT_EQ(system.service->state, kRunning);
  // An update turns delayed start off explicitly, as the existing service may have had it on. A
  // new service leaves it unset.
  EXPECT_EQ(system.service->delayed_start, false);
  EXPECT_EQ(system.service->failure_actions_on_non_crash, true);
}

TEST_F(Control, ReinstallWaitsForTheOldProcessBeforeReplacingItsExecutable) {
  // "Stopped" at 1 s, but the process holds the executable until 5 s.
  system.Installed(kRunning);
  // Counted from the moment the service stops: stopped at 1 s, so the process ends at 5 s. The
  // service manager's "stopped" alone would let the copy begin at 1.2 s, while the executable is
  // still locked.
  system.process_outlives = 4s;
  files.files[kInstalled] = "MZ old agent";
  auto got = Install(TestMachine());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(files.files.at(kInstalled), "MZ new agent");
  // The first six calls are enough: the copy's first step, MakeDirs, must come directly after the
  // process handle is closed.
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 6),
            (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop",
                   "CloseProcess 4242", "MakeDirs C:\\Program Files\\VelmoraAgent"}));
  // Copied at 5 s; started then, running at 6 s, seen at 6.2 s.
  EXPECT_EQ(Elapsed(), 6200ms);
  EXPECT_EQ(system.service->state, kRunning);
}

TEST_F(Control, ReinstallOverAProcessThatNeverEndsKeepsTheOldAgentRunning) {
  system.Installed(kRunning, "old");
  // No value means that the process never ends.
  system.process_outlives.reset();
  files.files[kInstalled] = "MZ old agent";
  auto got = Install(TestMachine());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "the service stopped, but its process (id 4242) didn't end within 30 s (the service "
            "was started again)");
  // Neither a copy nor a Configure appears. Install gives up before changing anything, and starts
  // the old service because it was the one that stopped it.
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop",
                          "CloseProcess 4242", "Start", "CloseService", "CloseManager"}));
  EXPECT_EQ(files.files.at(kInstalled), "MZ old agent");
  EXPECT_FALSE(files.files.contains(kInstalled + ".new"));
  EXPECT_EQ(system.service->config.command_line, "old");
  EXPECT_EQ(system.service->state, kRunning);
  // Stopped at 1.2 s, 30 s for the process, running again 1.2 s later.
  EXPECT_EQ(Elapsed(), 32400ms);
}

// Once Install has stopped a running service, a later failure must not leave the machine without
// an agent. The error keeps the failed step's words and adds what came of the restart.
TEST_F(Control, FailedUpdateStartsTheServiceItStoppedAgain) {
  const std::string copy_failed = "couldn't copy the agent to " + kInstalled + ": ";
  struct {
    const char* name;
    // The service's state before Install. It decides whether a restart is due: only a service that
    // was running is started again.
    std::uint32_t was;
    std::function<void(Control&)> arrange;
    std::string want;  // the step's own error
    std::string then;  // what the restart adds
  } cases[] = {
      {"copy", kRunning, [](Control& t) { t.files.fail.create = true; },
       copy_failed + "CreateFile refused", " (the service was started again)"},
      // The process couldn't be watched, and holds the executable on.
      {"executable held", kRunning,
       [](Control& t) {
         // With no process handle there is nothing to wait on, so the copy goes ahead as soon as
         // the stop is seen, at 1.2 s. The process lives until 5 s, and the rename onto its
         // executable is refused.
         t.system.fail.open_process = true;
         t.system.process_outlives = 4s;
       },
       copy_failed + "rename " + kInstalled + ".new " + kInstalled + ": Access is denied",
       " (the service was started again)"},
      {"update", kRunning, [](Control& t) { t.system.fail.configure = true; },
       "couldn't update the service: Configure refused", " (the service was started again)"},
      {"failure actions' flag", kRunning,
       [](Control& t) { t.system.fail.failure_actions_flag = true; },
       "couldn't set the service to restart itself: SetFailureActionsFlag refused",
       " (the service was started again)"},
      {"event log", kRunning, [](Control& t) { t.system.fail.set_value = true; },
       "couldn't register with the Event Log: SetValue refused",
       " (the service was started again)"},
      {"start refused too", kRunning,
       [](Control& t) {
         // Two failures in one run: the copy's error must stay in front, with the refused start
         // added behind it rather than replacing it.
         t.files.fail.create = true;
         t.system.fail.start = true;
       },
       copy_failed + "CreateFile refused",
       " (and the service couldn't be started again: Start refused)"},
      {"never runs again", kRunning,
       [](Control& t) {
         t.files.fail.create = true;
         // Here the start is accepted but the service never reaches running, so the restart itself
         // times out.
         t.system.start_takes.reset();
       },
       copy_failed + "CreateFile refused",
       " (and the service couldn't be started again: timed out waiting for the service)"},
      // A service that was stopped stays so.
      {"was stopped", kStopped, [](Control& t) { t.files.fail.create = true; },
       copy_failed + "CreateFile refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Processes left by an earlier case would count in ProcessRuns and could keep the executable
    // locked in this one.
    system.processes.clear();
    system.fail = {};
    system.process_outlives = 0s;
    system.start_takes = 1s;
    files.fail = {};
    files.files = {{kDownloaded, "MZ new agent"}, {kInstalled, "MZ old agent"}};
    system.Installed(c.was);
    // Comes after the resets and after Installed, so that nothing a case arranges is overwritten.
    c.arrange(*this);
    auto got = Install(TestMachine());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want + c.then);
    // Each wrapping adds one layer. With a restart, the cause is the step's whole error, such as
    // "couldn't copy the agent to ...: CreateFile refused". Without one, the step's error is the
    // outermost, and its cause is the bare "CreateFile refused".
    EXPECT_EQ(got.error().Cause().Text(), c.then.empty() ? "CreateFile refused" : c.want);
    // A refused start is recorded too, so the count is 1 in each case that began running. It also
    // shows that Install didn't go on to its own start after the failure.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), c.was == kRunning ? 1 : 0);
    if (c.then == " (the service was started again)") {
      EXPECT_EQ(system.service->state, kRunning);
    }
    if (c.was == kStopped) {
      EXPECT_EQ(system.service->state, kStopped);
    }
    EXPECT_FALSE(files.files.contains(kInstalled + ".new"));
    EXPECT_EQ(system.live_services + system.live_managers + system.live_processes, 0);
  }
}

// A path without blanks is registered bare on creation but quoted on an update, so the same
// install run twice gives two different command lines. Both forms start the same executable.
TEST_F(Control, CommandLineIsBareOnCreationOnlyWithoutBlanks) {
  const std::string plain = "D:\\Agents\\VelmoraAgent\\velmora-agent.exe";
  ASSERT_TRUE(Install(TestMachine(plain)).has_value());
  EXPECT_EQ(system.service->config.command_line, plain + " run");

  // Put to stopped so that the second install needs no stop before it updates.
  system.service->state = kStopped;
  ASSERT_TRUE(Install(TestMachine(plain)).has_value());
  EXPECT_EQ(system.service->config.command_line, "\"" + plain + "\" run");
}

TEST_F(Control, InstallFromTheInstalledPathSkipsTheCopy) {
  for (const char* self : {
           "C:\\Program Files\\VelmoraAgent\\velmora-agent.exe",
           "c:\\PROGRAM FILES\\velmoraagent\\VELMORA-AGENT.EXE",
           "C:\\\\Program Files\\\\VelmoraAgent\\.\\velmora-agent.exe",
           "C:/Program Files/VelmoraAgent/velmora-agent.exe",
           "C:\\Program Files\\VelmoraAgent\\bin\\..\\velmora-agent.exe",
           "\\\\?\\C:\\Program Files\\VelmoraAgent\\velmora-agent.exe",
       }) {
    SCOPED_TRACE(self);
    calls.clear();
    // Each spelling is tried as a first install, so the service made for the one before must go.
    system.service.reset();
    files.self = self;
    files.files = {{kInstalled, "MZ installed"}};
    ASSERT_TRUE(Install(TestMachine()).has_value());
    for (const std::string& c : calls) {
      EXPECT_FALSE(c.starts_with("MakeDirs") || c.starts_with("CreateFile") ||
                   c.starts_with("RenameFile"))
          << c;
    }
    EXPECT_EQ(files.files.at(kInstalled), "MZ installed");
  }
}

// The comparison works on the text alone and asks nothing of the file system. In a network path
// the server and share form the root, so ".." can't climb out of the share:
// \\srv\share\..\other\b.exe stays within share and differs from \\srv\other\b.exe.
TEST(SamePath, ReadsWindowsPathsLexically) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\A\\b.exe", "c:\\a\\B.EXE", true},
      {"C:\\A\\\\b.exe", "C:\\A\\b.exe", true},
      {"C:\\A\\.\\b.exe", "C:/A/b.exe", true},
      {"C:\\A\\x\\..\\b.exe", "C:\\A\\b.exe", true},
      {"C:\\..\\A\\b.exe", "C:\\A\\b.exe", true},  // nothing above the root
      {"\\\\?\\UNC\\srv\\share\\b.exe", "\\\\srv\\share\\b.exe", true},
      {"C:\\A\\b.exe", "D:\\A\\b.exe", false},
      {"C:\\A\\b.exe", "C:\\A\\b.exe.new", false},
      {"C:\\A\\b.exe", "C:A\\b.exe", false},  // relative to the drive's current folder
      {"\\\\srv\\share\\..\\other\\b.exe", "\\\\srv\\other\\b.exe", false},
      {"C:\\Ä\\b.exe", "C:\\ä\\b.exe", false},  // letters beyond ASCII keep their case
      {"", "C:\\A\\b.exe", false},
  };
  // Tried both ways round, so that only one side being normalised would show.
  for (const auto& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(CommandLine, QuotesAPathWithABlankOrATab) {
  EXPECT_EQ(CommandLine("C:\\Program Files\\V\\a.exe", false),
            "\"C:\\Program Files\\V\\a.exe\" run");
  // The \t after "Tab" is a real tab character, so this path has white space but no blank.
  EXPECT_EQ(CommandLine("C:\\Tab\there\\a.exe", false), "\"C:\\Tab\there\\a.exe\" run");
  EXPECT_EQ(CommandLine("C:\\V\\a.exe", false), "C:\\V\\a.exe run");
  // The second argument asks for quotes even where the path doesn't need them, which is the form
  // an update writes.
  EXPECT_EQ(CommandLine("C:\\V\\a.exe", true), "\"C:\\V\\a.exe\" run");
}

// An empty folder falls back to C:\Program Files, and a trailing backslash isn't doubled.
TEST(InstalledPath, UnderProgramFiles) {
  EXPECT_EQ(InstalledPath(""), kInstalled);
  EXPECT_EQ(InstalledPath("D:\\Apps"), "D:\\Apps\\VelmoraAgent\\velmora-agent.exe");
  EXPECT_EQ(InstalledPath("D:\\Apps\\"), "D:\\Apps\\VelmoraAgent\\velmora-agent.exe");
}

TEST_F(Control, NotPairedIsCheckedByTheCommandBeforeAnything) {
  // Install itself starts with its own path; the settings are the command's
  // (tests/main). Here: a failure to find the own path touches nothing.
  files.fail.self_path = true;
  auto got = Install(TestMachine());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "SelfPath refused");
  // Even OpenManager is absent, so the own path is looked up before the service manager is
  // reached.
  EXPECT_TRUE(calls.empty());
}

TEST_F(Control, ServiceThatWontStopChangesNothingElse) {
  system.Installed(kRunning, "old");
  // Without a value the stop is accepted but never finishes.
  system.stop_takes.reset();
  files.files[kInstalled] = "MZ old agent";
  auto got = Install(TestMachine());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "timed out waiting for the service");
  // No Start follows, unlike when the service did stop and only its process stayed: this one never
  // reached stopped, so there is nothing to start again.
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop",
                          "CloseProcess 4242", "CloseService", "CloseManager"}));
  EXPECT_EQ(files.files.at(kInstalled), "MZ old agent");
  EXPECT_EQ(system.service->config.command_line, "old");
  // Looked at every 300 ms, and once more after the 20 s.
  EXPECT_EQ(Elapsed(), 20100ms);
}

// A service created in this run but only half set up is deleted again, so a failed first install
// leaves no service behind. The copied executable stays. The second round finds no service and so
// takes the creation path again.
TEST_F(Control, NewServiceIsDeletedWhenItsSidTypeOrDescriptionIsRefused) {
  for (bool sid : {true, false}) {
    SCOPED_TRACE(sid ? "SID type" : "description");
    calls.clear();
    system.fail.sid_type = sid;
    system.fail.description = !sid;
    auto got = Install(TestMachine());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), std::string("couldn't create the service: ") +
                                      (sid ? "SetSidType refused" : "SetDescription refused"));
    Calls want = Join({{"OpenManager", "Open VelmoraAgent"},
                       Copy(kInstalled),
                       {"CreateService VelmoraAgent " + kConfig + kQuotedRun, "SetSidType 1"}});
    // The SID type is set first, so its refusal means the description is never tried.
    if (!sid) want.push_back("SetDescription " + kDescription);
    // The deletion needs the open service handle, so it must come before CloseService.
    want.insert(want.end(), {"DeleteService", "CloseService", "CloseManager"});
    EXPECT_EQ(calls, want);
    EXPECT_FALSE(system.service.has_value());  // gone with its last handle
  }
}

TEST_F(Control, EachStepsFailureHasItsOwnWords) {
  // These words, with the pointer to Event Viewer, belong to a service that was started but didn't
  // reach running. When the start itself is refused the message is shorter, as the case named
  // "start" shows.
  const std::string after_start =
      "installed, but it didn't start (see Event Viewer \u203a Windows Logs \u203a Application, "
      "source VelmoraAgent): ";
  struct {
    const char* name;
    std::function<void(Control&)> arrange;
    std::string want;
  } cases[] = {
      {"manager", [](Control& t) { t.system.fail.open_manager = true; },
       "couldn't reach the service manager (run PowerShell as administrator): OpenManager refused"},
      {"stop refused",
       [](Control& t) {
         // Cases that need an existing service set it up themselves; the others run as a first
         // install. None of the errors here has a restart clause, because Install hasn't stopped a
         // running service in any of them.
         t.system.Installed(kRunning);
         t.system.fail.stop = true;
       },
       "couldn't stop the service: Stop refused"},
      {"copy", [](Control& t) { t.files.fail.create = true; },
       "couldn't copy the agent to " + kInstalled + ": CreateFile refused"},
      {"create", [](Control& t) { t.system.fail.create = true; },
       "couldn't create the service: CreateService refused"},
      {"update",
       [](Control& t) {
         t.system.Installed(kStopped);
         t.system.fail.configure = true;
       },
       "couldn't update the service: Configure refused"},
      {"update's SID type",
       [](Control& t) {
         t.system.Installed(kStopped);
         t.system.fail.sid_type = true;
       },
       "couldn't update the service: SetSidType refused"},
      {"update's delayed start",
       [](Control& t) {
         t.system.Installed(kStopped);
         t.system.fail.delayed_start = true;
       },
       "couldn't update the service: SetDelayedStart refused"},
      {"failure actions", [](Control& t) { t.system.fail.failure_actions = true; },
       "couldn't set the service to restart itself: SetFailureActions refused"},
      {"failure actions' flag", [](Control& t) { t.system.fail.failure_actions_flag = true; },
       "couldn't set the service to restart itself: SetFailureActionsFlag refused"},
      {"event log", [](Control& t) { t.system.fail.set_value = true; },
       "couldn't register with the Event Log: SetValue refused"},
      {"event log key left over",
       [](Control& t) {
         // The refused deletion isn't what gets reported. The key is still there when it should be
         // created, and that is the error the user sees.
         t.system.keys[kKey] = {};
         t.system.fail.delete_key = true;
       },
       "couldn't register with the Event Log: the registry key HKEY_LOCAL_MACHINE\\" + kKey +
           " already exists"},
      {"start", [](Control& t) { t.system.fail.start = true; },
       "installed, but it didn't start: Start refused"},
      {"never runs", [](Control& t) { t.system.start_takes.reset(); },
       after_start + "timed out waiting for the service"},
      {"status unreadable",
       [](Control& t) {
         t.system.Installed(kRunning);
         // The state can't be read, so Install can't tell whether a stop is needed. The error
         // comes back without words of its own around it.
         t.system.fail.query = true;
       },
       "Query refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case.
    calls.clear();
    system.service.reset();
    system.processes.clear();
    system.keys.clear();
    system.fail = {};
    system.stop_takes = 1s;
    system.start_takes = 1s;
    files.fail = {};
    c.arrange(*this);
    auto got = Install(TestMachine());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // The wrapped error stays recognisable as the cause.
    if (c.want.find(": ") != std::string::npos && !got.error().Cause().Ok()) {
      EXPECT_TRUE(c.want.ends_with(got.error().Cause().Text()));
    }
    // Every handle was closed, each service's before the manager's.
    EXPECT_EQ(system.live_services, 0);
    EXPECT_EQ(system.live_managers, 0);
    EXPECT_FALSE(system.manager_closed_first);
    EXPECT_EQ(system.live_processes, 0);
    EXPECT_EQ(files.open_files, 0);
  }
}

// ---- WaitFor and stopAndWait -----------------------------------------------------

class Waits : public Control {
 protected:
  // An open service of the fake, stop pending, that stops `after` from now.
  std::unique_ptr<Service> Stopping(std::optional<Clock::duration> after) {
    system.Installed(kStopPending);
    // The service's next change, as a time and a state. With no `after` there is none, and it
    // stays stop pending.
    if (after) system.service->next = {clock.Now() + *after, kStopped};
    auto manager = system.OpenManager();
    // The manager is closed as this returns, so the service handed back outlives it.
    return std::move(*(*manager)->Open("VelmoraAgent"));
  }
};

TEST_F(Waits, LooksOnceMoreAfterTheDeadline) {
  // Looks at 0, 0.3, ... 15.0 s, and at 15.3 s, after the deadline.
  auto s = Stopping(15100ms);
  // The service stops at 15.1 s. The look at 15.0 s still finds it pending, and the one at 15.3 s
  // finds it stopped. Giving up at the deadline without that last look would report a failure for
  // a service that had stopped.
  EXPECT_TRUE(WaitFor(*s, kStopped, 15s, clock).Ok());
  EXPECT_EQ(Elapsed(), 15300ms);
  // 15.3 s in steps of 0.3 s is 51 sleeps, with one look before the first and one after each: 52.
  EXPECT_EQ(system.queries, 52);

  calls.clear();
  system.queries = 0;
  const auto before = clock.Now();
  // Stops 0.1 s after the last look, so the wait has to fail, at the same 15.3 s and after the
  // same 52 queries.
  s = Stopping(15400ms);
  Error err = WaitFor(*s, kStopped, 15s, clock);
  EXPECT_EQ(err.Text(), "timed out waiting for the service");
  EXPECT_EQ(clock.Now() - before, 15300ms);
  EXPECT_EQ(system.queries, 52);
}

// The first look already fails, so neither function sleeps or tries again, and no words are added
// to the error.
TEST_F(Waits, QueryFailureIsReturnedAsItIs) {
  auto s = Stopping(1s);
  system.fail.query = true;
  EXPECT_EQ(WaitFor(*s, kStopped, 15s, clock).Text(), "Query refused");
  EXPECT_EQ(ErrorOf(StopAndWait(system, *s, 20s, clock)).Text(), "Query refused");
  EXPECT_EQ(Elapsed(), 0s);
}

TEST_F(Waits, StopAndWaitSendsTheStopOnlyWhenItIsNeeded) {
  // A service that isn't stopped has a process, which is opened before the stop.
  struct {
    std::uint32_t state;
    bool stop_sent;
    std::string err;
  } cases[] = {
      {kStopped, false, ""},
      {kStopPending, false, ""},
      {kRunning, true, ""},
      {kStartPending, true, "couldn't stop the service: the service can't take a stop now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    calls.clear();
    // Read before Installed uses the number up. A stopped service has no process, which is shown
    // as id 0.
    const std::uint32_t pid = c.state == kStopped ? 0 : system.next_pid;
    system.Installed(c.state);
    // No stop is sent to a service that is already stopping, so the test must schedule its end or
    // the wait would run out.
    if (c.state == kStopPending) system.service->next = {clock.Now() + 2s, kStopped};
    auto manager = system.OpenManager();
    auto s = std::move(*(*manager)->Open("VelmoraAgent"));
    auto stopped = StopAndWait(system, *s, 20s, clock);
    EXPECT_EQ(ErrorOf(stopped).Text(), c.err);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), c.stop_sent ? 1 : 0);
    // For the stopped service this looks for "OpenProcess 0" and expects none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OpenProcess " + std::to_string(pid)),
              pid != 0 ? 1 : 0);
    if (c.err.empty()) {
      EXPECT_EQ(system.service->state, kStopped);
      // WasRunning tells whether this call had to stop the service, so it is false for one that
      // was already stopping. Runner, the process to wait for, is set for both.
      EXPECT_EQ(stopped->WasRunning, c.stop_sent);
      EXPECT_EQ(stopped->Pid, pid);
      EXPECT_EQ(stopped->Runner != nullptr, pid != 0);
    }
  }
}

// The stop and the end of the process are two separate waits. StopAndWait succeeds in every case
// here, even when the process can't be opened, and only AwaitRunnerEnd reports a process that
// stays.
TEST_F(Waits, TheStoppedServicesProcessIsWaitedForOnTheClock) {
  struct {
    const char* name;
    std::optional<Clock::duration> outlives;  // nothing: it never ends
    std::function<void(fakes::FakeSystem&)> arrange;
    std::string err;
    // Measured from the return of StopAndWait at 1.2 s. A process that outlives the stop at 1 s by
    // 4 s ends at 5 s, which leaves 3.8 s. One that outlives it by 30.2 s ends at 31.2 s, exactly
    // when the 30 s are up, and still counts as ended.
    Clock::duration waited;
  } cases[] = {
      {"ends with the stop", 0s, nullptr, "", 0s},
      {"outlives it by 4 s", 4s, nullptr, "", 3800ms},
      {"ends at the last moment", 30200ms, nullptr, "", 30s},
      {"never ends", std::nullopt, nullptr,
       "the service stopped, but its process (id 4242) didn't end within 30 s", 30s},
      {"the wait fails", std::nullopt, [](fakes::FakeSystem& s) { s.fail.await_process = true; },
       "couldn't wait for the service's process (id 4242) to end: AwaitProcess refused", 0s},
      // Without the process there is nothing to wait for: as before, the SCM's
      // word counts.
      {"can't be opened", std::nullopt, [](fakes::FakeSystem& s) { s.fail.open_process = true; },
       "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system.processes.clear();
    // The expected messages name the id, and each Installed takes a new one, so the counter is put
    // back for every case.
    system.next_pid = 4242;
    system.fail = {};
    system.process_outlives = c.outlives;
    if (c.arrange) c.arrange(system);
    system.Installed(kRunning);
    auto manager = system.OpenManager();
    auto s = std::move(*(*manager)->Open("VelmoraAgent"));
    auto stopped = StopAndWait(system, *s, 20s, clock);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
    // The stop took 1 s and was seen by the look at 1.2 s; the process's time
    // runs from the stop itself.
    const auto at = clock.Now();
    EXPECT_EQ(AwaitRunnerEnd(*stopped, 30s).Text(), c.err);
    EXPECT_EQ(clock.Now() - at, c.waited);
  }
}

// ---- CopyOver ---------------------------------------------------------------------

TEST_F(Control, CopyGoesThroughTheNewFile) {
  const std::string to = "C:\\A\\B\\agent.exe";
  files.files[to] = "MZ old";
  EXPECT_TRUE(CopyOver(files, kDownloaded, to).Ok());
  EXPECT_EQ(calls, (Calls{"MakeDirs C:\\A\\B", "OpenRead " + kDownloaded,
                          "CreateFile C:\\A\\B\\agent.exe.new", "FlushFile C:\\A\\B\\agent.exe.new",
                          "CloseFile C:\\A\\B\\agent.exe.new",
                          "RenameFile C:\\A\\B\\agent.exe.new C:\\A\\B\\agent.exe"}));
  // Comparing the whole map also shows that the source is still there and no .new file is left.
  EXPECT_EQ(files.files, (std::map<std::string, std::string>{{kDownloaded, "MZ new agent"},
                                                             {to, "MZ new agent"}}));
}

TEST_F(Control, FailedCopyLeavesNoNewFileAndTheOldOneAlone) {
  const std::string to = "C:\\A\\agent.exe";
  struct {
    const char* name;
    std::function<void(fakes::FakeFiles&)> arrange;
    std::string err;
    // Whether the copy got far enough to make the .new file, and so has one to remove. Failures
    // before that must not be followed by a removal.
    bool new_created;
  } cases[] = {
      {"folder", [](fakes::FakeFiles& f) { f.fail.make_dirs = true; }, "MakeDirs refused", false},
      {"source", [](fakes::FakeFiles& f) { f.fail.open_read = true; }, "OpenRead refused", false},
      {"new file", [](fakes::FakeFiles& f) { f.fail.create = true; }, "CreateFile refused", false},
      {"read", [](fakes::FakeFiles& f) { f.fail.read = true; }, "Read refused", true},
      {"write", [](fakes::FakeFiles& f) { f.fail.write = true; }, "Write refused", true},
      {"flush", [](fakes::FakeFiles& f) { f.fail.flush = true; }, "Flush refused", true},
      {"close", [](fakes::FakeFiles& f) { f.fail.close = true; }, "Close refused", true},
      {"rename", [](fakes::FakeFiles& f) { f.fail.rename = true; }, "RenameFile refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    files.fail = {};
    files.files = {{kDownloaded, "MZ new agent"}, {to, "MZ old"}};
    c.arrange(files);
    EXPECT_EQ(CopyOver(files, kDownloaded, to).Text(), c.err);
    // Holds even for a refused rename, the last step, because the old file isn't touched until
    // then.
    EXPECT_EQ(files.files.at(to), "MZ old");
    EXPECT_EQ(files.open_files, 0);
    if (c.new_created) {
      // The removal is the last call, after the file has been closed. A refused close leads here
      // too.
      EXPECT_EQ(calls.back(), "RemoveFile " + to + ".new");
      EXPECT_FALSE(files.files.contains(to + ".new"));
    }
  }
}

// ---- Uninstall, Restart, State --------------------------------------------------

TEST_F(Control, UninstallStopsDeletesAndRemovesTheCopy) {
  // The service and its process must have ended before anything is removed. The service handle is
  // closed right after DeleteService, since the service is gone only with its last handle; the
  // key, the executable and its folder follow.
  system.Installed(kRunning);
  system.keys[kKey] = {};
  files.files[kInstalled] = "MZ installed";
  EXPECT_TRUE(Uninstall(TestMachine()).Ok());
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop",
                          "CloseProcess 4242", "DeleteService", "CloseService", "DeleteKey " + kKey,
                          "RemoveFile " + kInstalled, "RemoveDir C:\\Program Files\\VelmoraAgent",
                          "CloseManager"}));
  EXPECT_FALSE(system.service.has_value());
  EXPECT_TRUE(system.keys.empty());
  EXPECT_FALSE(files.files.contains(kInstalled));
}

// A missing service isn't an error, so what an earlier or partial uninstall left can still be
// cleared.
TEST_F(Control, UninstallWithoutAServiceStillCleansUp) {
  files.files[kInstalled] = "MZ installed";
  EXPECT_TRUE(Uninstall(TestMachine()).Ok());
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "DeleteKey " + kKey,
                          "RemoveFile " + kInstalled, "RemoveDir C:\\Program Files\\VelmoraAgent",
                          "CloseManager"}));
}

TEST_F(Control, UninstallFromTheInstalledCopyKeepsIt) {
  // Another spelling of the installed path, so this relies on the same comparison as SamePath.
  // Windows doesn't let a running executable be deleted, so the file and its folder are left and
  // only the key goes.
  files.self = "c:\\program files\\VelmoraAgent\\\\velmora-agent.exe";
  EXPECT_TRUE(Uninstall(TestMachine()).Ok());
  EXPECT_EQ(calls,
            (Calls{"OpenManager", "Open VelmoraAgent", "DeleteKey " + kKey, "CloseManager"}));

  // Its own path unknown: it counts as running from elsewhere.
  calls.clear();
  files.fail.self_path = true;
  EXPECT_TRUE(Uninstall(TestMachine()).Ok());
  // The fourth call, after OpenManager, Open and DeleteKey. There is no such file in the fake here
  // and Uninstall still succeeds, so a missing executable is no failure.
  EXPECT_EQ(calls.at(3), "RemoveFile " + kInstalled);
}

TEST_F(Control, UninstallRemovesTheExecutableOnlyOnceItsProcessHasEnded) {
  system.Installed(kRunning);
  system.process_outlives = 4s;
  files.files[kInstalled] = "MZ installed";
  EXPECT_TRUE(Uninstall(TestMachine()).Ok());
  EXPECT_FALSE(files.files.contains(kInstalled));
  EXPECT_FALSE(system.service.has_value());
  // Stopped at 1 s, process ended at 5 s, and no start to wait for afterwards.
  EXPECT_EQ(Elapsed(), 5s);

  // A process that never ends: the error, and nothing removed.
  calls.clear();
  system.Installed(kRunning);
  system.process_outlives.reset();
  files.files[kInstalled] = "MZ installed";
  system.keys[kKey] = {};
  // The id is 4243 because this is the second Installed of the test. Uninstall gives up before
  // DeleteService, so the service, its key and its file all stay, and the command can be run
  // again.
  EXPECT_EQ(Uninstall(TestMachine()).Text(),
            "the service stopped, but its process (id 4243) didn't end within 30 s");
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4243", "Stop",
                          "CloseProcess 4243", "CloseService", "CloseManager"}));
  EXPECT_TRUE(files.files.contains(kInstalled));
  EXPECT_TRUE(system.keys.contains(kKey));
  ASSERT_TRUE(system.service.has_value());
  EXPECT_FALSE(system.service->marked_for_deletion);
}

TEST_F(Control, UninstallFailures) {
  system.fail.open_manager = true;
  EXPECT_EQ(Uninstall(TestMachine()).Text(),
            "couldn't reach the service manager (run PowerShell as administrator): OpenManager "
            "refused");

  system.fail = {};
  system.Installed(kRunning);
  system.stop_takes.reset();
  EXPECT_EQ(Uninstall(TestMachine()).Text(), "timed out waiting for the service");

  system.stop_takes = 1s;
  // Set back by hand after the stop that timed out, so that this run stops the service normally
  // and gets as far as DeleteService.
  system.service->state = kRunning;
  system.fail.remove = true;
  calls.clear();
  EXPECT_EQ(Uninstall(TestMachine()).Text(), "couldn't remove the service: DeleteService refused");
  // Stopped before the settings would go, with its handles closed.
  EXPECT_EQ(calls.back(), "CloseManager");
  EXPECT_EQ(system.live_services, 0);
}

TEST_F(Control, RestartAnswers) {
  // Nothing installed: not installed, nothing started.
  Restarted r = Restart(TestMachine());
  // A missing service is told by the flag alone, with no error. The caller must look at both
  // fields, because the next step has the same false flag with an error set.
  EXPECT_FALSE(r.installed);
  EXPECT_TRUE(r.err.Ok());
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "CloseManager"}));

  system.fail.open_manager = true;
  r = Restart(TestMachine());
  EXPECT_FALSE(r.installed);
  // Restart passes this error on bare, without the advice about administrator rights that Install
  // and Uninstall add.
  EXPECT_EQ(r.err.Text(), "OpenManager refused");

  system.fail = {};
  system.Installed(kRunning);
  calls.clear();
  r = Restart(TestMachine());
  EXPECT_TRUE(r.installed);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(calls, (Calls{"OpenManager", "Open VelmoraAgent", "OpenProcess 4242", "Stop",
                          "CloseProcess 4242", "Start", "CloseService", "CloseManager"}));
  EXPECT_EQ(system.service->state, kRunning);

  system.fail.start = true;
  r = Restart(TestMachine());
  EXPECT_TRUE(r.installed);
  // The stop succeeded before the start was refused, so the service is down now although installed
  // is true.
  EXPECT_EQ(r.err.Text(), "Start refused");

  system.fail = {};
  system.service->state = kRunning;
  system.stop_takes.reset();
  r = Restart(TestMachine());
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.err.Text(), "timed out waiting for the service");

  system.stop_takes = 1s;
  system.start_takes.reset();
  // A stopped service needs no stop, so this timeout comes from the start. It also shows that
  // Restart starts a service that wasn't running. The change still due is cleared so that the
  // unfinished stop can't interfere.
  system.service->state = kStopped;
  system.service->next.reset();
  r = Restart(TestMachine());
  EXPECT_EQ(r.err.Text(), "timed out waiting for the service");
}

// Four states have words of their own. Any other number is shown as it is, including paused, so an
// unexpected state is still visible to the user.
TEST_F(Control, StateTexts) {
  struct {
    std::uint32_t state;
    const char* text;
  } cases[] = {
      {kStopped, "stopped"},
      {kStartPending, "starting"},
      {kStopPending, "stopping"},
      {kRunning, "running"},
      {5, "state 5"},
      {6, "state 6"},
      {kPaused, "state 7"},
      {0, "state 0"},
      {9, "state 9"},
  };
  for (const auto& c : cases) {
    system.Installed(c.state);
    EXPECT_EQ(State(system), c.text);
  }
  system.service.reset();
  EXPECT_EQ(State(system), "not installed");
  system.Installed(kRunning);
  system.fail.query = true;
  // The service was found but its state couldn't be read, which is kept apart from "not
  // installed".
  EXPECT_EQ(State(system), "unknown");
  // Without elevation full access to the manager is refused, even with the
  // service running.
  system.fail.open_manager = true;
  EXPECT_EQ(State(system), "unknown (run PowerShell as administrator to see)");
  // Each path through State, the failing ones too, must have closed its handles by now.
  EXPECT_EQ(system.live_services + system.live_managers, 0);
}

}  // namespace
}  // namespace velmora::service
