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

// Must directly follow the failed call, since another system call in between may replace the
// thread's last error.
Error LastError() { return fs::SystemFailure(GetLastError()); }

std::wstring Wide(std::string_view s) { return text::ToWide(s); }

// A failed snapshot gives an empty list, in which ParentOf finds nothing, so IsService then
// answers no.
std::vector<ProcessEntry> ProcessList() {
  std::vector<ProcessEntry> list;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    list.push_back(
        ProcessEntry{e.th32ProcessID, e.th32ParentProcessID, text::FromWide(e.szExeFile)});
  }
  return list;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool UnderWine() {
  // ntdll is loaded in every Windows process, so its handle is only looked up; no reference is
  // taken and none has to be released.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---- The service control manager and the registry ------------------------------

class WindowsService final : public Service {
 public:
  explicit WindowsService(ServiceHandle h) : h_(std::move(h)) {}

  // The extended query is used because the plain one doesn't give the process id, which is needed
  // to wait for the service's process. The id is 0 while the service is stopped.
  Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
      return Fail(LastError());
    }
    return ServiceStatus{s.dwCurrentState, s.dwProcessId, s.dwWin32ExitCode};
  }

  // Only delivers the request: the service may still be stopping when this returns, so a caller
  // that needs it stopped must go on with Query. ControlService demands the status, which isn't
  // used.
  Error Stop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &s)) return LastError();
    return {};
  }

  // Returns once the start is under way, not once the service runs; Query shows when it does.
  Error Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return LastError();
    return {};
  }

  // The null arguments leave the load order group, tag, dependencies and password of the existing
  // service as they are.
  Error Configure(const ServiceConfig& c) override {
    std::wstring command = Wide(c.command_line), account = Wide(c.account),
                 display = Wide(c.display_name);
    if (!ChangeServiceConfigW(h_.get(), c.type, c.start, c.error_control, command.c_str(), nullptr,
                              nullptr, nullptr, account.c_str(), nullptr, display.c_str())) {
      return LastError();
    }
    return {};
  }

  Error SetSidType(std::uint32_t sid_type) override {
    SERVICE_SID_INFO info{sid_type};
    return Config2(SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }

  Error SetDelayedStart(bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return Config2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }

  // The structure takes a writable pointer, hence the local copy, which has to live until the call
  // returns.
  Error SetDescription(std::string_view description) override {
    std::wstring text = Wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return Config2(SERVICE_CONFIG_DESCRIPTION, &info);
  }

  // Windows reads the delays as milliseconds and the reset period as seconds. The counts are
  // passed on unconverted, so they must already be in those units.
  Error SetFailureActions(const FailureActions& a) override {
    std::vector<SC_ACTION> actions;
    for (auto delay : a.restarts) {
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    // Empty texts rather than none: a reinstall clears a message or command set by hand.
    std::wstring reboot_message, command;
    SERVICE_FAILURE_ACTIONSW info{static_cast<DWORD>(a.reset_period.count()), reboot_message.data(),
                                  command.data(), static_cast<DWORD>(actions.size()),
                                  actions.data()};
    return Config2(SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }

  // Without this flag the failure actions run only when the process dies without having reported
  // stopped. With it they also follow a stopped status with a non-zero exit code, which is how the
  // 1 from Handler::Execute leads to a restart.
  Error SetFailureActionsOnNonCrash(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{on ? TRUE : FALSE};
    return Config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
  }

  // Only marks the service for deletion. It goes once it has stopped and every open handle to it
  // is closed, this object's included.
  Error Delete() override {
    if (!DeleteService(h_.get())) return LastError();
    return {};
  }

 private:
  Error Config2(DWORD level, void* info) {
    if (!ChangeServiceConfig2W(h_.get(), level, info)) return LastError();
    return {};
  }

  ServiceHandle h_;
};

class WindowsManager final : public Manager {
 public:
  explicit WindowsManager(ServiceHandle h) : h_(std::move(h)) {}

  // Asks for full access so that the one handle serves every method of WindowsService. A service
  // that doesn't exist comes back as an error like any other.
  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    ServiceHandle s(OpenServiceW(h_.get(), Wide(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return Fail(LastError());
    return std::make_unique<WindowsService>(std::move(s));
  }

  // The nulls mean no load order group, tag, dependencies or password. The handle has full access,
  // so the new service can be configured and started without opening it again.
  Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& c) override {
    std::wstring command = Wide(c.command_line), account = Wide(c.account),
                 display = Wide(c.display_name);
    ServiceHandle s(CreateServiceW(
        h_.get(), Wide(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.type, c.start,
        c.error_control, command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
    if (!s) return Fail(LastError());
    return std::make_unique<WindowsService>(std::move(s));
  }

 private:
  ServiceHandle h_;
};

class WindowsKey final : public RegistryKey {
 public:
  explicit WindowsKey(RegKey k) : k_(std::move(k)) {}

  Error SetDword(std::string_view name, std::uint32_t value) override {
    DWORD v = value;
    return Set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }

  Error SetExpandString(std::string_view name, std::string_view value) override {
    // The registry counts bytes, not characters: a value of two characters is stored as (2 + 1) *
    // 2 = 6 bytes.
    std::wstring v = Wide(value);
    // The stored string keeps its terminating zero.
    return Set(name, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }

 private:
  Error Set(std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    // Registry calls return their error code directly, so it is taken from the result and not from
    // LastError.
    LSTATUS st = RegSetValueExW(k_.get(), Wide(name).c_str(), 0, type, data, size);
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
    // Zero or less only checks the state without waiting. INFINITE is a special value that would
    // wait for good, so a wait that long is cut to one millisecond less, about 49.7 days.
    const DWORD limit = ms <= 0 ? 0 : ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    switch (WaitForSingleObject(h_.get(), limit)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return Fail(LastError());
    }
  }

 private:
  KernelHandle h_;
};

class ScmSystem final : public System {
 public:
  // The nulls select this machine and its active service database. Full access is refused to a
  // process without administrator rights, so such a process already fails here.
  Result<std::unique_ptr<Manager>> OpenManager() override {
    ServiceHandle h(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!h) return Fail(LastError());
    return std::make_unique<WindowsManager>(std::move(h));
  }

  // Opens the key if it exists and creates it otherwise. The second member of the result is true
  // for a key that was there before, so a caller can tell its own key from an older one. The
  // handle only permits setting values.
  Result<CreatedKey> CreateKey(std::string_view path) override {
    RegKey k;
    DWORD disposition = 0;
    LSTATUS st =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, k.put(), &disposition);
    if (st != ERROR_SUCCESS) return Fail(fs::SystemFailure(static_cast<unsigned long>(st)));
    return CreatedKey{std::make_unique<WindowsKey>(std::move(k)),
                      disposition == REG_OPENED_EXISTING_KEY};
  }

  // An absent key is an error here, and so is one that still has subkeys, which RegDeleteKeyW
  // doesn't remove.
  Error DeleteKey(std::string_view path) override {
    LSTATUS st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(path).c_str());
    if (st != ERROR_SUCCESS) return fs::SystemFailure(static_cast<unsigned long>(st));
    return {};
  }

  // Has three outcomes: a process to wait for, a null pointer when it has already ended, or an
  // error. Callers must check for the null before AwaitEnd. SYNCHRONIZE is all that a wait needs,
  // and the open handle keeps the id from being given to another process.
  Result<std::unique_ptr<Process>> OpenProcess(std::uint32_t pid) override {
    KernelHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!h) {
      // No process has that id: it has ended, and no handle keeps it.
      if (GetLastError() == ERROR_INVALID_PARAMETER) return std::unique_ptr<Process>();
      return Fail(LastError());
    }
    return std::make_unique<WindowsProcess>(std::move(h));
  }
};

Machine MachineOf() {
  return Machine{WindowsSystem(), SystemFiles(), SystemClock(), InstalledPath()};
}

// ---- The service dispatcher ------------------------------------------------------

class WindowsChannel final : public Requests {
 public:
  // The status is remembered before the SCM hears of it, so a control sent in answer to it already
  // finds it in Last. The lock is released before the call into the SCM. The handle must be set by
  // then, which ServiceMain sees to.
  void Report(const Status& s) override {
    {
      MutexLock lock(mu_);
      last_ = s;
    }
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, s.state, s.accepts, s.exit_code, 0, 0, s.wait_hint_ms};
    SetServiceStatus(handle, &status);
  }

  Status Last() const {
    MutexLock lock(mu_);
    return last_;
  }

  // Owned by the SCM; never closed.
  SERVICE_STATUS_HANDLE handle = nullptr;

 private:
  // Guards last_ alone, between the thread that reports and the dispatcher's thread that reads it
  // in Control. The request queue has a mutex of its own in Requests.
  mutable Mutex mu_;
  Status last_ GUARDED_BY(mu_);
};

// The service being run: ServiceMain takes no context, so Run leaves it here for
// the length of the dispatcher's run.
struct Running {
  // Both pointers borrow locals of Run, which outlive the dispatcher's run.
  Handler* h;
  WindowsChannel* channel;
};
// Needs no lock: Run sets the pointer before the dispatcher starts the thread of ServiceMain and
// clears it after the dispatcher has returned. It allows one running service per process.
Running*& Current() {
  static Running* r = nullptr;
  return r;
}

// The control handler, in the dispatcher's thread: every control goes to Execute.
DWORD WINAPI Control(DWORD code, DWORD event_type, void*, void* context) {
  // The status is attached here, at the time of the control, because Execute takes the request
  // from the queue later. Put doesn't block, so the dispatcher's thread is soon free for the next
  // control. NO_ERROR only says that the control was received; its effect shows in later reports.
  auto* channel = static_cast<WindowsChannel*>(context);
  channel->Put(Request{code, event_type, channel->Last()});
  return NO_ERROR;
}

// The SCM's entry point, in a thread that the dispatcher creates. The control handler is
// registered first because its handle is what Report needs; without one no status can be reported,
// so the loop isn't started. Serve then keeps this thread until the service has ended.
void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  Running* r = Current();
  r->channel->handle =
      RegisterServiceCtrlHandlerExW(Wide(product::kServiceName).c_str(), Control, r->channel);
  if (r->channel->handle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(text::FromWide(argv[i]));
  r->h->Serve(args, *r->channel);
}

}  // namespace

System& WindowsSystem() {
  static constinit Lazy<ScmSystem> system;
  return system.Get([] { return ScmSystem(); });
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
  const std::vector<ProcessEntry> list = ProcessList();
  const std::optional<ProcessEntry> parent = ParentOf(list, GetCurrentProcessId());
  if (!parent) return false;
  DWORD session = 0;
  // Stays empty when the session can't be read, so that a failed query isn't taken for session 0,
  // the initial value above.
  std::optional<std::uint32_t> known;
  if (ProcessIdToSessionId(parent->pid, &session)) known = session;
  return IsServiceManager(parent->exe_name, known, UnderWine());
}

std::string InstalledPath() { return InstalledPath(GetenvUtf8("ProgramFiles")); }

Result<std::string> Install() { return Install(MachineOf()); }

Error Uninstall() { return Uninstall(MachineOf()); }

Restarted Restart() { return Restart(MachineOf()); }

std::string State() { return State(WindowsSystem()); }

// The callback shares ownership of the event source, so the source stays registered for as long as
// the callback exists, beyond this function's return.
Result<std::shared_ptr<EventLog>> OpenEventLog() {
  auto source = std::make_shared<EventSource>(
      RegisterEventSourceW(nullptr, Wide(product::kServiceName).c_str()));
  if (!*source) return Fail(LastError());
  return std::make_shared<EventLog>(
      [source](std::uint16_t type, std::uint32_t id, std::string_view message) {
        // Must live until ReportEventW returns, as strings only points into it. The message is
        // passed as the event's single insertion string, without a category, user or raw data.
        std::wstring text = Wide(message);
        const wchar_t* strings[] = {text.c_str()};
        ReportEventW(source->get(), type, 0, id, nullptr, 1, 0, strings, nullptr);
      });
}

Error Run(Loop loop) {
  // The channel outlives the handler, whose loop task may still use it.
  WindowsChannel channel;
  Handler h(std::move(loop));
  Running r{&h, &channel};
  // Set before the dispatcher starts, since ServiceMain reads it as its first step.
  Current() = &r;
  std::wstring name = Wide(product::kServiceName);
  // The null entry marks the table's end. The structure wants a writable name, hence the local
  // string, which lives through the dispatcher's run.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  Error err;
  // Blocks this thread, which delivers the controls, until the service has reported stopped. It
  // fails at once in a process that the SCM didn't start; no loop has run then, and AwaitLoopEnd
  // below has nothing to wait for.
  if (!StartServiceCtrlDispatcherW(table)) err = LastError();
  Current() = nullptr;
  // The SCM has been told "stopped" and the loop its stop signal. A loop that
  // still has not ended (a reading that hangs) must neither keep the stopped
  // service's process alive nor have the GPU reader closed under it: the
  // process ends without it.
  if (!h.AwaitLoopEnd(kLoopEndWait)) TerminateProcess(GetCurrentProcess(), 1);
  return err;
}

}  // namespace velmora::service
