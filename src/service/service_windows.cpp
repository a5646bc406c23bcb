// The service on Windows: the service control manager, the registry, the Event
// Log and the service dispatcher.

#include "base/handle_windows.h"
// After windows.h:
#include <tlhelp32.h>
// winbase.h makes OpenEventLog a macro for OpenEventLogW; this file defines the
// agent's own OpenEventLog.
#undef OpenEventLog

#include <mutex>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/product.h"
#include "base/text.h"
#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"
#include "service/system.h"

namespace velmora::service {

namespace {

Error lastError() { return fs::SystemFailure(GetLastError()); }

std::wstring wide(std::string_view s) { return text::ToWide(s); }

std::vector<ProcessEntry> processList() {
  std::vector<ProcessEntry> list;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    list.push_back(
        ProcessEntry{e.th32ProcessID, e.th32ParentProcessID, text::FromWide(e.szExeFile)});
  }
  return list;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---- The service control manager and the registry ------------------------------

class windowsService final : public Service {
 public:
  explicit windowsService(ServiceHandle h) : h_(std::move(h)) {}

  Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
      return Fail(lastError());
    }
    return ServiceStatus{s.dwCurrentState, s.dwProcessId, s.dwWin32ExitCode};
  }

  Error Stop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &s)) return lastError();
    return {};
  }

  Error Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return lastError();
    return {};
  }

  Error Configure(const ServiceConfig& c) override {
    std::wstring command = wide(c.commandLine), account = wide(c.account),
                 display = wide(c.displayName);
    if (!ChangeServiceConfigW(h_.get(), c.type, c.start, c.errorControl, command.c_str(), nullptr,
                              nullptr, nullptr, account.c_str(), nullptr, display.c_str())) {
      return lastError();
    }
    return {};
  }

  Error SetSidType(std::uint32_t sidType) override {
    SERVICE_SID_INFO info{sidType};
    return config2(SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }

  Error SetDelayedStart(bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return config2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }

  Error SetDescription(std::string_view description) override {
    std::wstring text = wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return config2(SERVICE_CONFIG_DESCRIPTION, &info);
  }

  Error SetFailureActions(const FailureActions& a) override {
    std::vector<SC_ACTION> actions;
    for (auto delay : a.restarts) {
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    // Empty texts rather than none: a reinstall clears a message or command set by hand.
    std::wstring rebootMessage, command;
    SERVICE_FAILURE_ACTIONSW info{static_cast<DWORD>(a.resetPeriod.count()), rebootMessage.data(),
                                  command.data(), static_cast<DWORD>(actions.size()),
                                  actions.data()};
    return config2(SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }

  Error SetFailureActionsOnNonCrash(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{on ? TRUE : FALSE};
    return config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
  }

  Error Delete() override {
    if (!DeleteService(h_.get())) return lastError();
    return {};
  }

 private:
  Error config2(DWORD level, void* info) {
    if (!ChangeServiceConfig2W(h_.get(), level, info)) return lastError();
    return {};
  }

  ServiceHandle h_;
};

class windowsManager final : public Manager {
 public:
  explicit windowsManager(ServiceHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    ServiceHandle s(OpenServiceW(h_.get(), wide(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return Fail(lastError());
    return std::make_unique<windowsService>(std::move(s));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& c) override {
    std::wstring command = wide(c.commandLine), account = wide(c.account),
                 display = wide(c.displayName);
    ServiceHandle s(CreateServiceW(
        h_.get(), wide(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.type, c.start,
        c.errorControl, command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
    if (!s) return Fail(lastError());
    return std::make_unique<windowsService>(std::move(s));
  }

 private:
  ServiceHandle h_;
};

class windowsKey final : public RegistryKey {
 public:
  explicit windowsKey(RegKey k) : k_(std::move(k)) {}

  Error SetDword(std::string_view name, std::uint32_t value) override {
    DWORD v = value;
    return set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }

  Error SetExpandString(std::string_view name, std::string_view value) override {
    std::wstring v = wide(value);
    // The stored string keeps its terminating zero.
    return set(name, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }

 private:
  Error set(std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    LSTATUS st = RegSetValueExW(k_.get(), wide(name).c_str(), 0, type, data, size);
    if (st != ERROR_SUCCESS) return fs::SystemFailure(static_cast<unsigned long>(st));
    return {};
  }

  RegKey k_;
};

class WindowsProcess final : public Process {
 public:
  explicit WindowsProcess(KernelHandle h) : h_(std::move(h)) {}

  Result<bool> AwaitEnd(Clock::duration wait) override {
    // Whole milliseconds, rounded up, so a wait never ends before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const DWORD limit = ms <= 0 ? 0 : ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    switch (WaitForSingleObject(h_.get(), limit)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return Fail(lastError());
    }
  }

 private:
  KernelHandle h_;
};

class windowsSystem final : public System {
 public:
  Result<std::unique_ptr<Manager>> OpenManager() override {
    ServiceHandle h(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!h) return Fail(lastError());
    return std::make_unique<windowsManager>(std::move(h));
  }

  Result<CreatedKey> CreateKey(std::string_view path) override {
    RegKey k;
    DWORD disposition = 0;
    LSTATUS st =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, k.put(), &disposition);
    if (st != ERROR_SUCCESS) return Fail(fs::SystemFailure(static_cast<unsigned long>(st)));
    return CreatedKey{std::make_unique<windowsKey>(std::move(k)),
                      disposition == REG_OPENED_EXISTING_KEY};
  }

  Error DeleteKey(std::string_view path) override {
    LSTATUS st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, wide(path).c_str());
    if (st != ERROR_SUCCESS) return fs::SystemFailure(static_cast<unsigned long>(st));
    return {};
  }

  Result<std::unique_ptr<Process>> OpenProcess(std::uint32_t pid) override {
    KernelHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!h) {
      // No process has that id: it has ended, and no handle keeps it.
      if (GetLastError() == ERROR_INVALID_PARAMETER) return std::unique_ptr<Process>();
      return Fail(lastError());
    }
    return std::make_unique<WindowsProcess>(std::move(h));
  }
};

Machine MachineOf() {
  return Machine{WindowsSystem(), SystemFiles(), SystemClock(), InstalledPath()};
}

// ---- The service dispatcher ------------------------------------------------------

class windowsChannel final : public Requests {
 public:
  void Report(const Status& s) override {
    {
      MutexLock lock(mu_);
      last_ = s;
    }
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, s.state, s.accepts, s.exitCode, 0, 0, s.waitHintMs};
    SetServiceStatus(handle_, &status);
  }

  Status last() const {
    MutexLock lock(mu_);
    return last_;
  }

  // Owned by the SCM; never closed.
  SERVICE_STATUS_HANDLE handle_ = nullptr;

 private:
  mutable Mutex mu_;
  Status last_ GUARDED_BY(mu_);
};

// The service being run: ServiceMain takes no context, so Run leaves it here for
// the length of the dispatcher's run.
struct running {
  handler* h;
  windowsChannel* channel;
};
running*& current() {
  static running* r = nullptr;
  return r;
}

// The control handler, in the dispatcher's thread: every control goes to Execute.
DWORD WINAPI control(DWORD code, DWORD eventType, void*, void* context) {
  auto* channel = static_cast<windowsChannel*>(context);
  channel->Put(Request{code, eventType, channel->last()});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  running* r = current();
  r->channel->handle_ =
      RegisterServiceCtrlHandlerExW(wide(product::kServiceName).c_str(), control, r->channel);
  if (r->channel->handle_ == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(text::FromWide(argv[i]));
  r->h->Serve(args, *r->channel);
}

}  // namespace

System& WindowsSystem() {
  static constinit Lazy<windowsSystem> system;
  return system.Get([] { return windowsSystem(); });
}

bool IsAdmin() {
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

bool IsService() {
  const std::vector<ProcessEntry> list = processList();
  const std::optional<ProcessEntry> parent = parentOf(list, GetCurrentProcessId());
  if (!parent) return false;
  DWORD session = 0;
  std::optional<std::uint32_t> known;
  if (ProcessIdToSessionId(parent->pid, &session)) known = session;
  return isServiceManager(parent->exeName, known, underWine());
}

std::string InstalledPath() { return installedPath(getenvUtf8("ProgramFiles")); }

Result<std::string> Install() { return Install(MachineOf()); }

Error Uninstall() { return Uninstall(MachineOf()); }

Restarted Restart() { return Restart(MachineOf()); }

std::string State() { return State(WindowsSystem()); }

Result<std::shared_ptr<EventLog>> OpenEventLog() {
  auto source = std::make_shared<EventSource>(
      RegisterEventSourceW(nullptr, wide(product::kServiceName).c_str()));
  if (!*source) return Fail(lastError());
  return std::make_shared<EventLog>(
      [source](std::uint16_t type, std::uint32_t id, std::string_view message) {
        std::wstring text = wide(message);
        const wchar_t* strings[] = {text.c_str()};
        ReportEventW(source->get(), type, 0, id, nullptr, 1, 0, strings, nullptr);
      });
}

Error Run(Loop loop) {
  // The channel outlives the handler, whose loop task may still use it.
  windowsChannel channel;
  handler h(std::move(loop));
  running r{&h, &channel};
  current() = &r;
  std::wstring name = wide(product::kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  Error err;
  if (!StartServiceCtrlDispatcherW(table)) err = lastError();
  current() = nullptr;
  // The SCM has been told "stopped" and the loop its stop signal. A loop that
  // still has not ended (a reading that hangs) must neither keep the stopped
  // service's process alive nor have the GPU reader closed under it: the
  // process ends without it.
  if (!h.AwaitLoopEnd(kLoopEndWait)) TerminateProcess(GetCurrentProcess(), 1);
  return err;
}

}  // namespace velmora::service
