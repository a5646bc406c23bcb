#pragma once

// What installing and controlling the service asks of the system, in three narrow
// interfaces: the service control manager, the registry values of the Event Log
// source, and a few file operations. service_windows.cpp and files_*.cpp hold the
// real ones; tests/service has a recording fake. Nothing here includes a system
// header, and the numbers are Win32's own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "service/service.h"

namespace velmora::service {

// Service states as the SCM reports them (SERVICE_STOPPED ... SERVICE_PAUSED).
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kPaused = 7;

// The values of a service's configuration that this agent writes.
inline constexpr std::uint32_t kOwnProcess = 0x10;    // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;        // SERVICE_AUTO_START
inline constexpr std::uint32_t kErrorNormal = 1;      // SERVICE_ERROR_NORMAL
inline constexpr std::uint32_t kSidUnrestricted = 1;  // SERVICE_SID_TYPE_UNRESTRICTED

struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t pid = 0;        // 0 when no process runs the service
  std::uint32_t exit_code = 0;  // the Win32 exit code
};

// What CreateServiceW and ChangeServiceConfigW get. The load order group and the
// dependencies are never given (none on creation, unchanged on an update), nor is
// a password.
struct ServiceConfig {
  std::uint32_t type = kOwnProcess;
  std::uint32_t start = kAutoStart;
  std::uint32_t error_control = kErrorNormal;
  std::string command_line;
  std::string account;
  std::string display_name;
};

// Restarts after a failure, in order, and when the failure count goes back to 0.
// No reboot message and no command go with them.
struct FailureActions {
  std::vector<std::chrono::milliseconds> restarts;
  std::chrono::seconds reset_period{0};
};

// An open service (full access). Destroying it closes the handle.
class Service {
 public:
  virtual ~Service() = default;
  // QueryServiceStatusEx.
  [[nodiscard]] virtual Result<ServiceStatus> Query() = 0;
  // ControlService with SERVICE_CONTROL_STOP.
  [[nodiscard]] virtual Error Stop() = 0;
  // StartServiceW with no arguments.
  [[nodiscard]] virtual Error Start() = 0;
  // ChangeServiceConfigW: type, start type, error control, command line, account,
  // display name.
  [[nodiscard]] virtual Error Configure(const ServiceConfig& c) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_SERVICE_SID_INFO.
  [[nodiscard]] virtual Error SetSidType(std::uint32_t sid_type) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DELAYED_AUTO_START_INFO.
  [[nodiscard]] virtual Error SetDelayedStart(bool delayed) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
  [[nodiscard]] virtual Error SetDescription(std::string_view description) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS.
  [[nodiscard]] virtual Error SetFailureActions(const FailureActions& actions) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: whether the
  // failure actions also follow a stop whose exit code is not 0, not only a
  // process that ended without reporting "stopped".
  [[nodiscard]] virtual Error SetFailureActionsOnNonCrash(bool on) = 0;
  // DeleteService: the SCM removes the service once its last handle is closed.
  [[nodiscard]] virtual Error Delete() = 0;
};

// The service control manager of the local machine, opened with full access.
// Destroying it closes the handle; callers close their services first.
class Manager {
 public:
  virtual ~Manager() = default;
  // OpenServiceW with full access; fails when there is no such service.
  [[nodiscard]] virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // CreateServiceW with full access.
  [[nodiscard]] virtual Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                                const ServiceConfig& c) = 0;
};

// A registry key under HKEY_LOCAL_MACHINE, open for writing. Closed on destruction.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  [[nodiscard]] virtual Error SetDword(std::string_view name, std::uint32_t value) = 0;
  // A REG_EXPAND_SZ value.
  [[nodiscard]] virtual Error SetExpandString(std::string_view name, std::string_view value) = 0;
};

// A process, opened only to wait for its end. Closed on destruction.
class Process {
 public:
  virtual ~Process() = default;
  // Whether the process has ended, waiting up to `wait` for its end
  // (WaitForSingleObject).
  [[nodiscard]] virtual Result<bool> AwaitEnd(Clock::duration wait) = 0;
};

// The service control manager, the registry and the processes of the local
// machine.
class System {
 public:
  virtual ~System() = default;
  // OpenSCManagerW on the local machine with SC_MANAGER_ALL_ACCESS.
  [[nodiscard]] virtual Result<std::unique_ptr<Manager>> OpenManager() = 0;

  struct CreatedKey {
    std::unique_ptr<RegistryKey> key;
    bool existed = false;  // the key was there already and is only opened
  };
  // RegCreateKeyExW under HKEY_LOCAL_MACHINE.
  [[nodiscard]] virtual Result<CreatedKey> CreateKey(std::string_view path) = 0;
  // RegDeleteKeyW under HKEY_LOCAL_MACHINE: a key without subkeys.
  [[nodiscard]] virtual Error DeleteKey(std::string_view path) = 0;
  // OpenProcess with SYNCHRONIZE. Null when no process has that id (any more).
  [[nodiscard]] virtual Result<std::unique_ptr<Process>> OpenProcess(std::uint32_t pid) = 0;
};

// A file open for reading; closed on destruction.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to buffer.size() bytes; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// A file open for writing; closed on destruction if Close was not called.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes all of bytes.
  [[nodiscard]] virtual Error Write(std::string_view bytes) = 0;
  // Has the system put what it holds of the file on its disk (FlushFileBuffers,
  // fsync), so a rename after it never gives a file with only part of its bytes.
  [[nodiscard]] virtual Error Flush() = 0;
  // Closes the file; it is closed afterwards even when this fails.
  [[nodiscard]] virtual Error Close() = 0;
};

// The file operations of installing and removing the executable. Failures carry
// the operation and the path in their text.
class Files {
 public:
  virtual ~Files() = default;
  // The path of this process's executable.
  [[nodiscard]] virtual Result<std::string> SelfPath() = 0;
  // Creates dir and any missing parents; an existing folder is fine.
  [[nodiscard]] virtual Error MakeDirs(const std::string& dir) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FileReader>> OpenRead(const std::string& path) = 0;
  // Creates the file, or empties it when it exists.
  [[nodiscard]] virtual Result<std::unique_ptr<FileWriter>> Create(const std::string& path) = 0;
  // Renames from onto to, replacing a file at to.
  [[nodiscard]] virtual Error Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Error Remove(const std::string& path) = 0;
  // Deletes a folder if it is empty.
  [[nodiscard]] virtual Error RemoveDir(const std::string& path) = 0;
};

// The real files of this system.
Files& SystemFiles();

#ifdef _WIN32
// The real service control manager, registry and processes of this machine.
System& WindowsSystem();
#endif

// What installing and controlling the service work on: the system, its files,
// the clock of the waits and polls, and where the executable is installed.
struct Machine {
  System& system;
  Files& files;
  const Clock& clock;
  std::string installed_path;
};

// ---- Installing and controlling the service, on a Machine ---------------------

// The steps of Install, Uninstall, Restart and State (service.h) on m.
[[nodiscard]] Result<std::string> Install(const Machine& m);
[[nodiscard]] Error Uninstall(const Machine& m);
[[nodiscard]] Restarted Restart(const Machine& m);
std::string State(System& system);

// What a stop leaves: a service that the SCM calls stopped may still have its
// process winding up, which holds the executable.
struct Stopped {
  bool WasRunning = false;  // it ran until this stop
  std::uint32_t Pid = 0;    // the process that ran it; 0 when none did
  // That process, opened before the stop so that its id can't have gone to
  // another one; null when none ran it or it couldn't be opened.
  std::unique_ptr<Process> Runner;
};

// Stops the service unless it is stopped or stopping, then waits for the stopped
// state for at most timeout.
[[nodiscard]] Result<Stopped> StopAndWait(System& system, Service& s, Clock::duration timeout,
                                          const Clock& clock);
// Waits up to timeout for the stopped service's process to end.
[[nodiscard]] Error AwaitRunnerEnd(const Stopped& stopped, Clock::duration timeout);
// Looks at the service's state every 300 ms until it is `wanted`; once more after
// the deadline, so a state reached at the last moment still counts.
[[nodiscard]] Error WaitFor(Service& s, std::uint32_t wanted, Clock::duration timeout,
                            const Clock& clock);
// Copies from to to through the file to + ".new", which is flushed to the disk
// and then replaces to. On any failure the ".new" file goes again.
[[nodiscard]] Error CopyOver(Files& files, const std::string& from, const std::string& to);

// The service's command line: the path, in double quotes when it holds a space
// or a tab (always when `alwaysQuote`), then " run".
std::string CommandLine(std::string_view exe, bool always_quote);
// Whether two Windows paths name the same file, read lexically: redundant
// separators and dot elements removed, letter case ignored.
bool SamePath(std::string_view a, std::string_view b);
// <programFiles>\VelmoraAgent\velmora-agent.exe, C:\Program Files when
// programFiles is empty.
std::string InstalledPath(std::string_view program_files);

// Where the Event Log keeps the agent's source, under HKEY_LOCAL_MACHINE.
std::string EventSourceKey();

}  // namespace velmora::service
