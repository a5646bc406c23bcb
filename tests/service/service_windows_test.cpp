// The Win32 side of the service mode, as far as it runs outside the service
// control manager.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/handle_windows.h"
// winbase.h makes OpenEventLog a macro for OpenEventLogW; the agent has its own.
#undef OpenEventLog
#include "base/text.h"
#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"
#include "service/system.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;

// What a wait gave, as a test reads it.
std::string Ended(const Result<bool>& r) {
  if (!r) return "error: " + r.error().Text();
  return *r ? "ended" : "running";
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsSystem, WaitsForTheEndOfAProcess) {
  // A child that does nothing until it is ended.
  std::wstring command = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  KernelHandle child(pi.hProcess), thread(pi.hThread);

  auto opened = WindowsSystem().OpenProcess(pi.dwProcessId);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ASSERT_NE(*opened, nullptr);
  Process& p = **opened;
  EXPECT_EQ(Ended(p.AwaitEnd(0s)), "running");
  EXPECT_EQ(Ended(p.AwaitEnd(20ms)), "running");
  ASSERT_TRUE(TerminateProcess(child.get(), 3));
  EXPECT_EQ(Ended(p.AwaitEnd(20s)), "ended");
  EXPECT_EQ(Ended(p.AwaitEnd(0s)), "ended");

  // An id that names no process: nothing to wait for.
  auto none = WindowsSystem().OpenProcess(0xFFFFFFF0);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, nullptr);
  // Nor, once no handle keeps it, the ended child's (Wine lets it go a little
  // later than Windows, which does at once).
  opened->reset();
  child.reset();
  thread.reset();
  const auto patience = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto again = WindowsSystem().OpenProcess(pi.dwProcessId);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    if (*again == nullptr) break;
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << "the ended child's id still opens";
    Sleep(10);
  }
}

// A service of the test's own, deleted again at the end.
class ScratchService {
 public:
  ScratchService() : name_("VelmoraAgentTest" + std::to_string(GetCurrentProcessId())) {
    auto manager = WindowsSystem().OpenManager();
    if (!manager) {
      err_ = manager.error();
      return;
    }
    manager_ = std::move(*manager);
    ServiceConfig c;
    c.command_line = "C:\\windows\\system32\\cmd.exe /c exit 0";
    c.account = "NT AUTHORITY\\LocalService";
    c.display_name = name_;
    c.start = 3;  // on demand: it never starts
    auto created = manager_->Create(name_, c);
    if (!created) {
      err_ = created.error();
      return;
    }
    service_ = std::move(*created);
  }
  ~ScratchService() {
    if (service_) (void)service_->Delete();
  }
  Service* get() { return service_.get(); }
  const Error& error() const { return err_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Error err_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Service> service_;  // closed before the manager
};

TEST(WindowsSystem, FailureActionsAlsoFollowAStopWithAnExitCode) {
  ScratchService scratch;
  if (!scratch.get()) GTEST_SKIP() << "no service of its own: " << scratch.error().Text();
  Service& s = *scratch.get();
  ASSERT_TRUE(s.SetFailureActions(FailureActions{{10000ms, 30000ms, 60000ms}, 86400s}).Ok());
  Error err = s.SetFailureActionsOnNonCrash(true);
  if (UnderWine()) {
    EXPECT_EQ(err.Text(), "Invalid level");
    GTEST_SKIP() << "Wine gap: ChangeServiceConfig2 refuses SERVICE_CONFIG_FAILURE_ACTIONS_FLAG "
                    "(Invalid level) and keeps no failure actions; the install's calls are "
                    "checked against the fake";
  }
  ASSERT_TRUE(err.Ok()) << err.Text();

  // Read back through the SCM itself.
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager);
  ServiceHandle h(
      OpenServiceW(manager.get(), text::ToWide(scratch.Name()).c_str(), SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(h);
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                   reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed));
  EXPECT_EQ(flag.fFailureActionsOnNonCrashFailures, TRUE);
  std::vector<BYTE> buffer(8192);
  ASSERT_TRUE(QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed));
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 3u);
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[0].Delay, 10000u);
  EXPECT_EQ(actions->lpsaActions[2].Delay, 60000u);
}

TEST(OpenEventLog, RegistersTheSourceAndWrites) {
  auto log = OpenEventLog();
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  // Wine stores no events (ReportEvent succeeds and keeps nothing), so only the
  // calls themselves are checked here; the types and IDs are in event_log_test.
  (*log)->Info("velmora-agent service_test: an information event");
  (*log)->Warning("velmora-agent service_test: a warning event");
  (*log)->Error("velmora-agent service_test: an error event");
}

TEST(Run, FailsOutsideTheServiceManager) {
  // Windows refuses at once; Wine's dispatcher tries to connect for about 10 s.
  // Wine gap: its dispatcher connects to the control pipe of whatever service the
  // SCM is starting, so while Wine's own services start with the prefix it would
  // take one of theirs. The SCM sets this event once they have started.
  if (UnderWine()) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    KernelHandle started(OpenEventW(SYNCHRONIZE, FALSE, L"__wine_SvcctlStarted"));
    if (started) {
      ASSERT_EQ(WaitForSingleObject(started.get(), 60000), WAIT_OBJECT_0);
    }
  }
  std::atomic<bool> ran{false};
  Error err = service::Run([&](const Context&, agent::EventQueue&) { ran = true; });
  EXPECT_FALSE(err.Ok());
  EXPECT_FALSE(ran.load());
}

TEST(InstalledPath, FollowsProgramFiles) {
  // The test's prefix and Windows both set ProgramFiles for a 64-bit process.
  std::string path = InstalledPath();
  EXPECT_TRUE(path.ends_with("\\VelmoraAgent\\velmora-agent.exe")) << path;
}

}  // namespace
}  // namespace velmora::service
