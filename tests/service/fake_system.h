#pragma once

// Recording stand-ins for the service control manager, the registry, the
// processes and the files: they keep one service, its processes and a few files
// in memory, write every call down in one shared list, in order, fail the calls a
// test names, and move the service's state on the test's clock as a real service
// would (stop pending, then stopped after a while, its process ending a while
// after that).

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/system.h"

namespace velmora::fakes {

// A call fails with "<what> refused", e.g. "SetSidType refused".
inline Error refused(std::string_view what) { return Error(std::string(what) + " refused"); }

class FakeSystem final : public service::System {
 public:
  FakeSystem(const Clock& clock, std::vector<std::string>& log) : calls(log), clock_(clock) {}

  // Named failure switches.
  struct Fails {
    bool openManager = false, open = false, create = false, configure = false, sidType = false,
         delayedStart = false, description = false, failureActions = false,
         failureActionsFlag = false, remove = false, start = false, stop = false, query = false,
         createKey = false, deleteKey = false, setValue = false, openProcess = false,
         awaitProcess = false;
  } fail;

  // The one service there may be.
  struct Svc {
    service::ServiceConfig config;
    std::optional<std::uint32_t> sidType;
    std::optional<bool> delayedStart;
    std::optional<std::string> description;
    std::optional<service::FailureActions> failureActions;
    std::optional<bool> failureActionsOnNonCrash;
    bool markedForDeletion = false;
    std::uint32_t state = service::kStopped;
    std::uint32_t pid = 0;  // its process while it is not stopped
    // The state it moves to and when, on the test's clock.
    std::optional<std::pair<Clock::time_point, std::uint32_t>> next;
    int openHandles = 0;
  };
  std::optional<Svc> service;
  // How long a stop and a start take; nothing: the state never moves on.
  std::optional<Clock::duration> stopTakes = std::chrono::seconds(1);
  std::optional<Clock::duration> startTakes = std::chrono::seconds(1);
  // How long the service's process goes on after "stopped"; nothing: for good.
  std::optional<Clock::duration> processOutlives = Clock::duration::zero();

  // The processes there are, by id, and when each ends (nothing: never).
  std::map<std::uint32_t, std::optional<Clock::time_point>> processes;
  std::uint32_t nextPid = 4242;
  int processLooks = 0;
  int liveProcesses = 0;

  // Registry keys under HKEY_LOCAL_MACHINE and their values ("dword 1",
  // "expand_sz text").
  std::map<std::string, std::map<std::string, std::string>> keys;

  // Every call but Query, in order.
  std::vector<std::string>& calls;
  int queries = 0;
  // Handles open now, and whether a manager was closed while a service was open.
  int liveServices = 0;
  int liveManagers = 0;
  bool managerClosedFirst = false;

  void Installed(std::uint32_t state, std::string commandLine = "old") {
    service = Svc{};
    service->config.commandLine = std::move(commandLine);
    service->state = state;
    if (state != service::kStopped) Launch();
  }

  // Whether a process of the service still runs, "stopped" or not.
  bool ProcessRuns() {
    step();
    for (const auto& [pid, ends] : processes) {
      if (!ends || *ends > clock_.Now()) return true;
    }
    return false;
  }

  Result<std::unique_ptr<service::Manager>> OpenManager() override;
  Result<CreatedKey> CreateKey(std::string_view path) override {
    calls.push_back("CreateKey " + std::string(path));
    if (fail.createKey) return Fail(refused("CreateKey"));
    auto [it, added] = keys.try_emplace(std::string(path));
    return CreatedKey{std::make_unique<key>(*this, it->second), !added};
  }
  Error DeleteKey(std::string_view path) override {
    calls.push_back("DeleteKey " + std::string(path));
    if (fail.deleteKey) return refused("DeleteKey");
    if (keys.erase(std::string(path)) == 0) return Error("no such key");
    return {};
  }
  Result<std::unique_ptr<service::Process>> OpenProcess(std::uint32_t pid) override;

  // The service's state as its next look would see it. Once stopped, its
  // process ends processOutlives later.
  void step() {
    if (service && service->next && clock_.Now() >= service->next->first) {
      const Clock::time_point at = service->next->first;
      service->state = service->next->second;
      service->next.reset();
      if (service->state == service::kStopped && service->pid != 0) {
        std::optional<Clock::time_point> ends;
        if (processOutlives) ends = at + *processOutlives;
        processes[service->pid] = ends;
        service->pid = 0;
      }
    }
  }
  void moveTo(std::uint32_t pending, std::uint32_t final, std::optional<Clock::duration> takes) {
    service->state = pending;
    service->next.reset();
    if (takes) service->next = {clock_.Now() + *takes, final};
  }
  // A new process for the service, which runs until the service stops.
  void Launch() {
    service->pid = nextPid++;
    processes[service->pid] = std::nullopt;
  }
  const Clock& TheClock() const { return clock_; }
  // The SCM deletes a marked service when its last handle goes.
  void closed() {
    calls.emplace_back("CloseService");
    if (service && --service->openHandles == 0 && service->markedForDeletion) service.reset();
  }

 private:
  class key final : public service::RegistryKey {
   public:
    key(FakeSystem& s, std::map<std::string, std::string>& values) : s_(s), values_(values) {}
    ~key() override { s_.calls.emplace_back("CloseKey"); }
    Error SetDword(std::string_view name, std::uint32_t value) override {
      return set(name, "dword " + std::to_string(value));
    }
    Error SetExpandString(std::string_view name, std::string_view value) override {
      return set(name, "expand_sz " + std::string(value));
    }

   private:
    Error set(std::string_view name, std::string value) {
      s_.calls.push_back("SetValue " + std::string(name) + " " + value);
      if (s_.fail.setValue) return refused("SetValue");
      values_[std::string(name)] = std::move(value);
      return {};
    }
    FakeSystem& s_;
    std::map<std::string, std::string>& values_;
  };

  const Clock& clock_;
};

class FakeService final : public service::Service {
 public:
  explicit FakeService(FakeSystem& s) : s_(s) {
    ++s_.service->openHandles;
    ++s_.liveServices;
  }
  ~FakeService() override {
    --s_.liveServices;
    s_.closed();
  }

  Result<service::ServiceStatus> Query() override {
    ++s_.queries;
    if (s_.fail.query) return Fail(refused("Query"));
    s_.step();
    return service::ServiceStatus{svc().state, svc().pid, 0};
  }
  Error Stop() override {
    s_.calls.emplace_back("Stop");
    if (s_.fail.stop) return refused("Stop");
    s_.step();
    if (svc().state != service::kRunning) return Error("the service can't take a stop now");
    s_.moveTo(service::kStopPending, service::kStopped, s_.stopTakes);
    return {};
  }
  Error Start() override {
    s_.calls.emplace_back("Start");
    if (s_.fail.start) return refused("Start");
    s_.step();
    if (svc().state != service::kStopped) return Error("the service is already running");
    s_.moveTo(service::kStartPending, service::kRunning, s_.startTakes);
    s_.Launch();
    return {};
  }
  Error Configure(const service::ServiceConfig& c) override {
    s_.calls.push_back("Configure " + describe(c));
    if (s_.fail.configure) return refused("Configure");
    svc().config = c;
    return {};
  }
  Error SetSidType(std::uint32_t t) override {
    s_.calls.push_back("SetSidType " + std::to_string(t));
    if (s_.fail.sidType) return refused("SetSidType");
    svc().sidType = t;
    return {};
  }
  Error SetDelayedStart(bool on) override {
    s_.calls.push_back(std::string("SetDelayedStart ") + (on ? "on" : "off"));
    if (s_.fail.delayedStart) return refused("SetDelayedStart");
    svc().delayedStart = on;
    return {};
  }
  Error SetDescription(std::string_view d) override {
    s_.calls.push_back("SetDescription " + std::string(d));
    if (s_.fail.description) return refused("SetDescription");
    svc().description = std::string(d);
    return {};
  }
  Error SetFailureActions(const service::FailureActions& a) override {
    std::string text = "SetFailureActions";
    for (auto ms : a.restarts) text += " restart " + std::to_string(ms.count()) + "ms";
    text += " reset " + std::to_string(a.resetPeriod.count()) + "s";
    s_.calls.push_back(text);
    if (s_.fail.failureActions) return refused("SetFailureActions");
    svc().failureActions = a;
    return {};
  }
  Error SetFailureActionsOnNonCrash(bool on) override {
    s_.calls.push_back(std::string("SetFailureActionsFlag ") + (on ? "on" : "off"));
    if (s_.fail.failureActionsFlag) return refused("SetFailureActionsFlag");
    svc().failureActionsOnNonCrash = on;
    return {};
  }
  Error Delete() override {
    s_.calls.emplace_back("DeleteService");
    if (s_.fail.remove) return refused("DeleteService");
    svc().markedForDeletion = true;
    return {};
  }

  static std::string describe(const service::ServiceConfig& c) {
    return "type=" + std::to_string(c.type) + " start=" + std::to_string(c.start) +
           " error=" + std::to_string(c.errorControl) + " account=" + c.account +
           " display=" + c.displayName + " cmd=" + c.commandLine;
  }

 private:
  FakeSystem::Svc& svc() { return *s_.service; }
  FakeSystem& s_;
};

class FakeManager final : public service::Manager {
 public:
  explicit FakeManager(FakeSystem& s) : s_(s) { ++s_.liveManagers; }
  ~FakeManager() override {
    if (s_.liveServices > 0) s_.managerClosedFirst = true;
    --s_.liveManagers;
    s_.calls.emplace_back("CloseManager");
  }

  Result<std::unique_ptr<service::Service>> Open(std::string_view name) override {
    s_.calls.push_back("Open " + std::string(name));
    if (s_.fail.open) return Fail(refused("Open"));
    if (!s_.service || s_.service->markedForDeletion) {
      return Fail("The specified service does not exist as an installed service");
    }
    return std::make_unique<FakeService>(s_);
  }
  Result<std::unique_ptr<service::Service>> Create(std::string_view name,
                                                   const service::ServiceConfig& c) override {
    s_.calls.push_back("CreateService " + std::string(name) + " " + FakeService::describe(c));
    if (s_.fail.create) return Fail(refused("CreateService"));
    if (s_.service) return Fail("The specified service already exists");
    s_.service = FakeSystem::Svc{};
    s_.service->config = c;
    return std::make_unique<FakeService>(s_);
  }

 private:
  FakeSystem& s_;
};

// A process of the fake: it ends when the system's list says so.
class FakeProcess final : public service::Process {
 public:
  FakeProcess(FakeSystem& s, std::uint32_t pid) : s_(s), pid_(pid) { ++s_.liveProcesses; }
  ~FakeProcess() override {
    --s_.liveProcesses;
    s_.calls.push_back("CloseProcess " + std::to_string(pid_));
  }
  // Sleeps on the clock until the process ends or the wait is over.
  Result<bool> AwaitEnd(Clock::duration wait) override {
    ++s_.processLooks;
    if (s_.fail.awaitProcess) return Fail(refused("AwaitProcess"));
    s_.step();
    const Clock& clock = s_.TheClock();
    const std::optional<Clock::time_point> ends = s_.processes.at(pid_);
    const Clock::time_point until = clock.Now() + wait;
    if (ends && *ends <= until) {
      if (*ends > clock.Now()) clock.Sleep(*ends - clock.Now());
      return true;
    }
    clock.Sleep(wait);
    return false;
  }

 private:
  FakeSystem& s_;
  std::uint32_t pid_;
};

inline Result<std::unique_ptr<service::Process>> FakeSystem::OpenProcess(std::uint32_t pid) {
  calls.push_back("OpenProcess " + std::to_string(pid));
  if (fail.openProcess) return Fail(refused("OpenProcess"));
  step();
  auto it = processes.find(pid);
  if (it == processes.end() || (it->second && *it->second <= clock_.Now())) {
    return std::unique_ptr<service::Process>();
  }
  return std::make_unique<FakeProcess>(*this, pid);
}

inline Result<std::unique_ptr<service::Manager>> FakeSystem::OpenManager() {
  calls.emplace_back("OpenManager");
  if (fail.openManager) return Fail(refused("OpenManager"));
  return std::make_unique<FakeManager>(*this);
}

// Files in memory: a path holds its content; folders are only names.
class FakeFiles final : public service::Files {
 public:
  struct Fails {
    bool selfPath = false, makeDirs = false, openRead = false, create = false, read = false,
         write = false, flush = false, close = false, rename = false, remove = false,
         removeDir = false;
  } fail;
  // Files that a running process holds: they can't be replaced or deleted, as
  // Windows refuses with "Access is denied".
  std::function<bool(const std::string& path)> locked;

  explicit FakeFiles(std::vector<std::string>& log) : calls(log) {}

  std::string self;
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::vector<std::string>& calls;
  int openFiles = 0;

  Result<std::string> SelfPath() override {
    if (fail.selfPath) return Fail(refused("SelfPath"));
    return self;
  }
  Error MakeDirs(const std::string& dir) override {
    calls.push_back("MakeDirs " + dir);
    if (fail.makeDirs) return refused("MakeDirs");
    dirs.insert(dir);
    return {};
  }
  Result<std::unique_ptr<service::FileReader>> OpenRead(const std::string& path) override {
    calls.push_back("OpenRead " + path);
    if (fail.openRead) return Fail(refused("OpenRead"));
    auto it = files.find(path);
    if (it == files.end()) return Fail("open " + path + ": no such file");
    return std::make_unique<reader>(*this, it->second);
  }
  Result<std::unique_ptr<service::FileWriter>> Create(const std::string& path) override {
    calls.push_back("CreateFile " + path);
    if (fail.create) return Fail(refused("CreateFile"));
    files[path].clear();
    return std::make_unique<writer>(*this, path);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    calls.push_back("RenameFile " + from + " " + to);
    if (fail.rename) return refused("RenameFile");
    if (locked && locked(to)) return Error("rename " + from + " " + to + ": Access is denied");
    auto it = files.find(from);
    if (it == files.end()) return Error("rename: no such file");
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }
  Error Remove(const std::string& path) override {
    calls.push_back("RemoveFile " + path);
    if (fail.remove) return refused("RemoveFile");
    if (locked && locked(path)) return Error("remove " + path + ": Access is denied");
    if (files.erase(path) == 0) return Error("remove: no such file");
    return {};
  }
  Error RemoveDir(const std::string& path) override {
    calls.push_back("RemoveDir " + path);
    if (fail.removeDir) return refused("RemoveDir");
    for (const auto& [name, content] : files) {
      if (name.starts_with(path + "\\")) return Error("remove: the folder is not empty");
    }
    dirs.erase(path);
    return {};
  }

 private:
  class reader final : public service::FileReader {
   public:
    reader(FakeFiles& f, std::string content) : f_(f), content_(std::move(content)) {
      ++f_.openFiles;
    }
    ~reader() override { --f_.openFiles; }
    Result<std::size_t> Read(std::span<char> buffer) override {
      if (f_.fail.read) return Fail(refused("Read"));
      std::size_t n = std::min(buffer.size(), content_.size() - at_);
      std::copy_n(content_.data() + at_, n, buffer.data());
      at_ += n;
      return n;
    }

   private:
    FakeFiles& f_;
    std::string content_;
    std::size_t at_ = 0;
  };

  class writer final : public service::FileWriter {
   public:
    writer(FakeFiles& f, std::string path) : f_(f), path_(std::move(path)) { ++f_.openFiles; }
    ~writer() override {
      if (open_) --f_.openFiles;
    }
    Error Write(std::string_view bytes) override {
      if (f_.fail.write) return refused("Write");
      f_.files[path_] += bytes;
      return {};
    }
    Error Flush() override {
      f_.calls.push_back("FlushFile " + path_);
      if (f_.fail.flush) return refused("Flush");
      return {};
    }
    Error Close() override {
      f_.calls.push_back("CloseFile " + path_);
      open_ = false;
      --f_.openFiles;
      if (f_.fail.close) return refused("Close");
      return {};
    }

   private:
    FakeFiles& f_;
    std::string path_;
    bool open_ = true;
  };
};

}  // namespace velmora::fakes
