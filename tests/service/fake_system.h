/*
 * Lets tests run service control code against state held in memory. FakeSystem owns that state,
 * and the manager, service, key and process objects it leads to keep a reference to it, so it must
 * outlive them. Time moves nothing by itself: methods that depend on the service's state call Step
 * first, which applies a move that has come due. A recorded call is listed before its failure
 * switch is checked, so a refused call still shows up in the list but changes nothing. FakeFiles
 * works alone, but given the same list it shows how file calls and service calls interleave.
 */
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
inline Error Refused(std::string_view what) { return Error(std::string(what) + " refused"); }

class FakeSystem final : public service::System {
 public:
  // Both arguments are kept by reference and must outlive the fake.
  FakeSystem(const Clock& clock, std::vector<std::string>& log) : calls(log), clock_(clock) {}

  // Named failure switches.
  struct Fails {
    // A switch stays in force until the test clears it, so it refuses repeated calls too.
    bool open_manager = false, open = false, create = false, configure = false, sid_type = false,
         delayed_start = false, description = false, failure_actions = false,
         failure_actions_flag = false, remove = false, start = false, stop = false, query = false,
         create_key = false, delete_key = false, set_value = false, open_process = false,
         await_process = false;
  } fail;

  // The one service there may be.
  struct Svc {
    service::ServiceConfig config;
    // The optional settings stay empty until their setter succeeds, which lets a test tell "never
    // set" from "set to off".
    std::optional<std::uint32_t> sid_type;
    std::optional<bool> delayed_start;
    std::optional<std::string> description;
    std::optional<service::FailureActions> failure_actions;
    std::optional<bool> failure_actions_on_non_crash;
    // Set by Delete. From then on Open reports the service as missing, while Create still refuses
    // because the record exists until the last handle closes.
    bool marked_for_deletion = false;
    std::uint32_t state = service::kStopped;
    std::uint32_t pid = 0;  // its process while it is not stopped
    // The state it moves to and when, on the test's clock.
    std::optional<std::pair<Clock::time_point, std::uint32_t>> next;
    // Raised by FakeService's constructor and lowered in Closed; reaching zero is what lets a
    // marked service go.
    int open_handles = 0;
  };
  // Empty means that no service is installed.
  std::optional<Svc> service;
  // How long a stop and a start take; nothing: the state never moves on.
  std::optional<Clock::duration> stop_takes = std::chrono::seconds(1);
  // Counted from the Start call; the service is start pending until then and refuses a stop.
  std::optional<Clock::duration> start_takes = std::chrono::seconds(1);
  // How long the service's process goes on after "stopped"; nothing: for good.
  std::optional<Clock::duration> process_outlives = Clock::duration::zero();

  // The processes there are, by id, and when each ends (nothing: never).
  std::map<std::uint32_t, std::optional<Clock::time_point>> processes;
  // Goes up with each launch, so a restarted service gets a new id and its old process keeps its
  // own entry in the list.
  std::uint32_t next_pid = 4242;
  int live_processes = 0;

  // Registry keys under HKEY_LOCAL_MACHINE and their values ("dword 1",
  // "expand_sz text").
  std::map<std::string, std::map<std::string, std::string>> keys;

  // Every call but Query, in order.
  std::vector<std::string>& calls;
  // Counted apart from the calls list, so the number of polls doesn't alter the expected sequence.
  int queries = 0;
  // Handles open now, and whether a manager was closed while a service was open.
  int live_services = 0;
  int live_managers = 0;
  // Stays true once set, so a test can check it at the end.
  bool manager_closed_first = false;

  // Puts a service in place without recording a call or scheduling a move. Use it with no service
  // handle open, because the new record starts with a handle count of zero. On a fresh fake, a
  // running service gets process 4242.
  void Installed(std::uint32_t state, std::string command_line = "old") {
    service = Svc{};
    service->config.command_line = std::move(command_line);
    service->state = state;
    if (state != service::kStopped) Launch();
  }

  // Whether a process of the service still runs, "stopped" or not.
  bool ProcessRuns() {
    // A stop that is due must be applied first, as that is what gives the process its end time.
    Step();
    for (const auto& [pid, ends] : processes) {
      // A process whose end equals the current time counts as ended, the same rule as in
      // OpenProcess.
      if (!ends || *ends > clock_.Now()) return true;
    }
    return false;
  }

  Result<std::unique_ptr<service::Manager>> OpenManager() override;
  Result<CreatedKey> CreateKey(std::string_view path) override {
    calls.push_back("CreateKey " + std::string(path));
    if (fail.create_key) return Fail(Refused("CreateKey"));
    // An existing key keeps its values. The flag returned is true when the key was already there,
    // hence the negation. The Key refers to the map's entry, which stays put when other keys are
    // added but is gone after DeleteKey on the same path.
    auto [it, added] = keys.try_emplace(std::string(path));
    return CreatedKey{std::make_unique<Key>(*this, it->second), !added};
  }
  Error DeleteKey(std::string_view path) override {
    calls.push_back("DeleteKey " + std::string(path));
    if (fail.delete_key) return Refused("DeleteKey");
    // Matches the exact path only; keys below it are separate entries and stay.
    if (keys.erase(std::string(path)) == 0) return Error("no such key");
    return {};
  }
  Result<std::unique_ptr<service::Process>> OpenProcess(std::uint32_t pid) override;

  // The service's state as its next look would see it. Once stopped, its
  // process ends processOutlives later.
  void Step() {
    // Applies at most one move, and only once the clock has reached it. Calling it again at the
    // same time changes nothing.
    if (service && service->next && clock_.Now() >= service->next->first) {
      // The end is reckoned from when the stop was due, not from when someone looked. With a stop
      // due at 11 s and a process that outlives it by 2 s, a first look at 20 s still gives an end
      // of 13 s. The time is copied because next is cleared below.
      const Clock::time_point at = service->next->first;
      service->state = service->next->second;
      service->next.reset();
      if (service->state == service::kStopped && service->pid != 0) {
        std::optional<Clock::time_point> ends;
        if (process_outlives) ends = at + *process_outlives;
        // Without a time to outlive, the entry stays empty and the process runs for good, although
        // the service is stopped and reports no process.
        processes[service->pid] = ends;
        service->pid = 0;
      }
    }
  }
  // The pending state holds at once and the final one from now plus the time taken. Callers run
  // Step beforehand, because a move still waiting is dropped here.
  void MoveTo(std::uint32_t pending, std::uint32_t final, std::optional<Clock::duration> takes) {
    service->state = pending;
    // Cleared even when no time is given, so that an older move can't end a pending state meant to
    // last.
    service->next.reset();
    if (takes) service->next = {clock_.Now() + *takes, final};
  }
  // A new process for the service, which runs until the service stops.
  void Launch() {
    // The id is set while the service is still start pending, so a query during the start already
    // reports it.
    service->pid = next_pid++;
    processes[service->pid] = std::nullopt;
  }
  const Clock& TheClock() const { return clock_; }
  // The SCM deletes a marked service when its last handle goes.
  void Closed() {
    calls.emplace_back("CloseService");
    // The count drops first, then the mark is tested. With two handles open on a marked service,
    // the first close goes from 2 to 1 and keeps it; the second reaches 0 and removes it.
    if (service && --service->open_handles == 0 && service->marked_for_deletion) service.reset();
  }

 private:
  // An open registry key. Its values go straight into the system's map, so they are visible before
  // the key is closed.
  class Key final : public service::RegistryKey {
   public:
    Key(FakeSystem& s, std::map<std::string, std::string>& values) : s_(s), values_(values) {}
    ~Key() override { s_.calls.emplace_back("CloseKey"); }
    Error SetDword(std::string_view name, std::uint32_t value) override {
      return Set(name, "dword " + std::to_string(value));
    }
    Error SetExpandString(std::string_view name, std::string_view value) override {
      return Set(name, "expand_sz " + std::string(value));
    }

   private:
    Error Set(std::string_view name, std::string value) {
      // Recorded before the value is moved into the map. Setting "Level" to the number 2 lists
      // "SetValue Level dword 2" and stores "dword 2".
      s_.calls.push_back("SetValue " + std::string(name) + " " + value);
      if (s_.fail.set_value) return Refused("SetValue");
      values_[std::string(name)] = std::move(value);
      return {};
    }
    FakeSystem& s_;
    std::map<std::string, std::string>& values_;
  };

  const Clock& clock_;
};

// One open handle to the service. Several may exist at once and share the same record, so a change
// through one is seen through the others.
class FakeService final : public service::Service {
 public:
  // Needs a service to be present, which Open and Create make sure of before building a handle.
  explicit FakeService(FakeSystem& s) : s_(s) {
    ++s_.service->open_handles;
    ++s_.live_services;
  }
  ~FakeService() override {
    --s_.live_services;
    // Must come after the last use of the service, since this may delete its record.
    s_.Closed();
  }

  Result<service::ServiceStatus> Query() override {
    // Counts refused queries too.
    ++s_.queries;
    if (s_.fail.query) return Fail(Refused("Query"));
    s_.Step();
    return service::ServiceStatus{Svc().state, Svc().pid, 0};
  }
  Error Stop() override {
    s_.calls.emplace_back("Stop");
    if (s_.fail.stop) return Refused("Stop");
    // Lets a start that is due finish first. With a start at 0 s taking 1 s, a stop at 0.5 s is
    // refused and one at 1 s is accepted.
    s_.Step();
    if (Svc().state != service::kRunning) return Error("the service can't take a stop now");
    s_.MoveTo(service::kStopPending, service::kStopped, s_.stop_takes);
    return {};
  }
  Error Start() override {
    s_.calls.emplace_back("Start");
    if (s_.fail.start) return Refused("Start");
    s_.Step();
    // Refuses every state but stopped, so a restart has to wait until the stop is complete, not
    // merely pending.
    if (Svc().state != service::kStopped) return Error("the service is already running");
    s_.MoveTo(service::kStartPending, service::kRunning, s_.start_takes);
    // An earlier process may still be running here if it outlives its stop; the new one is listed
    // beside it.
    s_.Launch();
    return {};
  }
  Error Configure(const service::ServiceConfig& c) override {
    s_.calls.push_back("Configure " + Describe(c));
    if (s_.fail.configure) return Refused("Configure");
    // Replaces the whole configuration; the optional settings kept outside it are untouched.
    Svc().config = c;
    return {};
  }
  Error SetSidType(std::uint32_t t) override {
    s_.calls.push_back("SetSidType " + std::to_string(t));
    if (s_.fail.sid_type) return Refused("SetSidType");
    Svc().sid_type = t;
    return {};
  }
  Error SetDelayedStart(bool on) override {
    s_.calls.push_back(std::string("SetDelayedStart ") + (on ? "on" : "off"));
    if (s_.fail.delayed_start) return Refused("SetDelayedStart");
    Svc().delayed_start = on;
    return {};
  }
  Error SetDescription(std::string_view d) override {
    s_.calls.push_back("SetDescription " + std::string(d));
    if (s_.fail.description) return Refused("SetDescription");
    Svc().description = std::string(d);
    return {};
  }
  Error SetFailureActions(const service::FailureActions& a) override {
    std::string text = "SetFailureActions";
    // Restarts are listed in order. Two of 1000 and 5000 with a reset period of 60 give
    // "SetFailureActions restart 1000ms restart 5000ms reset 60s".
    for (auto ms : a.restarts) text += " restart " + std::to_string(ms.count()) + "ms";
    text += " reset " + std::to_string(a.reset_period.count()) + "s";
    s_.calls.push_back(text);
    if (s_.fail.failure_actions) return Refused("SetFailureActions");
    Svc().failure_actions = a;
    return {};
  }
  Error SetFailureActionsOnNonCrash(bool on) override {
    // The recorded name differs from the method's, and expected lists must use the recorded one.
    s_.calls.push_back(std::string("SetFailureActionsFlag ") + (on ? "on" : "off"));
    if (s_.fail.failure_actions_flag) return Refused("SetFailureActionsFlag");
    Svc().failure_actions_on_non_crash = on;
    return {};
  }
  Error Delete() override {
    s_.calls.emplace_back("DeleteService");
    if (s_.fail.remove) return Refused("DeleteService");
    // Only marks the service. The record stays until Closed sees the last handle go, so this
    // handle remains usable.
    Svc().marked_for_deletion = true;
    return {};
  }

  // Shared by Configure and Create, so the same configuration reads alike in both entries.
  static std::string Describe(const service::ServiceConfig& c) {
    return "type=" + std::to_string(c.type) + " start=" + std::to_string(c.start) +
           " error=" + std::to_string(c.error_control) + " account=" + c.account +
           " display=" + c.display_name + " cmd=" + c.command_line;
  }

 private:
  // Looks the record up on each use. This handle's own count keeps Closed from removing it in the
  // meantime.
  FakeSystem::Svc& Svc() { return *s_.service; }
  FakeSystem& s_;
};

class FakeManager final : public service::Manager {
 public:
  explicit FakeManager(FakeSystem& s) : s_(s) { ++s_.live_managers; }
  ~FakeManager() override {
    // Checked while closing, when a service handle still alive proves the wrong order; service
    // handles should be released before their manager.
    if (s_.live_services > 0) s_.manager_closed_first = true;
    --s_.live_managers;
    s_.calls.emplace_back("CloseManager");
  }

  Result<std::unique_ptr<service::Service>> Open(std::string_view name) override {
    s_.calls.push_back("Open " + std::string(name));
    if (s_.fail.open) return Fail(Refused("Open"));
    // The name is recorded but not compared, as there is only one service to find.
    if (!s_.service || s_.service->marked_for_deletion) {
      return Fail("The specified service does not exist as an installed service");
    }
    return std::make_unique<FakeService>(s_);
  }
  Result<std::unique_ptr<service::Service>> Create(std::string_view name,
                                                   const service::ServiceConfig& c) override {
    s_.calls.push_back("CreateService " + std::string(name) + " " + FakeService::Describe(c));
    if (s_.fail.create) return Fail(Refused("CreateService"));
    // A marked service blocks this as well, so reinstalling works only after every handle to the
    // old one is closed.
    if (s_.service) return Fail("The specified service already exists");
    // The record must exist before the handle is built, because the handle's constructor counts
    // itself in it. The new service is stopped and has no process.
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
  FakeProcess(FakeSystem& s, std::uint32_t pid) : s_(s), pid_(pid) { ++s_.live_processes; }
  ~FakeProcess() override {
    --s_.live_processes;
    s_.calls.push_back("CloseProcess " + std::to_string(pid_));
  }
  // Sleeps on the clock until the process ends or the wait is over.
  Result<bool> AwaitEnd(Clock::duration wait) override {
    // Waiting is not recorded in the calls list, even when it is refused.
    if (s_.fail.await_process) return Fail(Refused("AwaitProcess"));
    s_.Step();
    const Clock& clock = s_.TheClock();
    // The entry is there because OpenProcess found it and ended processes are not erased from the
    // list.
    const std::optional<Clock::time_point> ends = s_.processes.at(pid_);
    const Clock::time_point until = clock.Now() + wait;
    // An end exactly at the limit counts as in time. With an end 3 s away, a wait of 5 s sleeps 3
    // s and returns true, while a wait of 2 s sleeps 2 s and returns false.
    if (ends && *ends <= until) {
      // A process that has already ended costs no time.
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

// Defined down here because it needs the complete FakeProcess, and inline because a header may be
// included in several places.
inline Result<std::unique_ptr<service::Process>> FakeSystem::OpenProcess(std::uint32_t pid) {
  calls.push_back("OpenProcess " + std::to_string(pid));
  if (fail.open_process) return Fail(Refused("OpenProcess"));
  Step();
  auto it = processes.find(pid);
  if (it == processes.end() || (it->second && *it->second <= clock_.Now())) {
    // An unknown or ended process is a success holding a null pointer, so callers must check the
    // pointer as well as the error.
    return std::unique_ptr<service::Process>();
  }
  return std::make_unique<FakeProcess>(*this, pid);
}

inline Result<std::unique_ptr<service::Manager>> FakeSystem::OpenManager() {
  calls.emplace_back("OpenManager");
  if (fail.open_manager) return Fail(Refused("OpenManager"));
  return std::make_unique<FakeManager>(*this);
}

// Files in memory: a path holds its content; folders are only names.
class FakeFiles final : public service::Files {
 public:
  // Works like the switches of FakeSystem. SelfPath, Read and Write leave no entry in the calls
  // list, so their failures show only in the result.
  struct Fails {
    bool self_path = false, make_dirs = false, open_read = false, create = false, read = false,
         write = false, flush = false, close = false, rename = false, remove = false,
         remove_dir = false;
  } fail;
  // Files that a running process holds: they can't be replaced or deleted, as
  // Windows refuses with "Access is denied".
  std::function<bool(const std::string& path)> locked;

  explicit FakeFiles(std::vector<std::string>& log) : calls(log) {}

  // Set by the test; it need not name an entry in files.
  std::string self;
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::vector<std::string>& calls;
  // Readers and writers together; back at zero means that none was left open.
  int open_files = 0;

  Result<std::string> SelfPath() override {
    if (fail.self_path) return Fail(Refused("SelfPath"));
    return self;
  }
  Error MakeDirs(const std::string& dir) override {
    calls.push_back("MakeDirs " + dir);
    if (fail.make_dirs) return Refused("MakeDirs");
    // Adds only the folder named, not its parents. Creating a file doesn't require its folder to
    // be here.
    dirs.insert(dir);
    return {};
  }
  Result<std::unique_ptr<service::FileReader>> OpenRead(const std::string& path) override {
    calls.push_back("OpenRead " + path);
    if (fail.open_read) return Fail(Refused("OpenRead"));
    auto it = files.find(path);
    if (it == files.end()) return Fail("open " + path + ": no such file");
    // The reader takes a copy of the content, so replacing or deleting the file later doesn't
    // change what it reads.
    return std::make_unique<Reader>(*this, it->second);
  }
  Result<std::unique_ptr<service::FileWriter>> Create(const std::string& path) override {
    calls.push_back("CreateFile " + path);
    if (fail.create) return Fail(Refused("CreateFile"));
    // Makes a missing file and empties an existing one, so the old content is lost before the
    // first write.
    files[path].clear();
    return std::make_unique<Writer>(*this, path);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    calls.push_back("RenameFile " + from + " " + to);
    if (fail.rename) return Refused("RenameFile");
    // Only the target is checked: a held file can be moved aside, but nothing can be put over it.
    // The test is skipped when no lock function is set.
    if (locked && locked(to)) return Error("rename " + from + " " + to + ": Access is denied");
    auto it = files.find(from);
    if (it == files.end()) return Error("rename: no such file");
    // Replaces a target that already exists.
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }
  Error Remove(const std::string& path) override {
    calls.push_back("RemoveFile " + path);
    if (fail.remove) return Refused("RemoveFile");
    if (locked && locked(path)) return Error("remove " + path + ": Access is denied");
    if (files.erase(path) == 0) return Error("remove: no such file");
    return {};
  }
  Error RemoveDir(const std::string& path) override {
    calls.push_back("RemoveDir " + path);
    if (fail.remove_dir) return Refused("RemoveDir");
    for (const auto& [name, content] : files) {
      // The added backslash keeps C:\app from matching C:\app2\x, and files deeper down count too.
      // Folders inside don't count, and removing an unknown folder succeeds.
      if (name.starts_with(path + "\\")) return Error("remove: the folder is not empty");
    }
    dirs.erase(path);
    return {};
  }

 private:
  class Reader final : public service::FileReader {
   public:
    Reader(FakeFiles& f, std::string content) : f_(f), content_(std::move(content)) {
      ++f_.open_files;
    }
    ~Reader() override { --f_.open_files; }
    Result<std::size_t> Read(std::span<char> buffer) override {
      if (f_.fail.read) return Fail(Refused("Read"));
      // Never more than what is left, and 0 at the end. Ten bytes read through a buffer of four
      // come as 4, 4, 2 and then 0.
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

  class Writer final : public service::FileWriter {
   public:
    Writer(FakeFiles& f, std::string path) : f_(f), path_(std::move(path)) { ++f_.open_files; }
    ~Writer() override {
      // A writer dropped without Close still gives its count back, but leaves no CloseFile entry.
      if (open_) --f_.open_files;
    }
    Error Write(std::string_view bytes) override {
      if (f_.fail.write) return Refused("Write");
      // Appends directly to the stored file, so the bytes are visible before Flush or Close and
      // remain if either of those fails.
      f_.files[path_] += bytes;
      return {};
    }
    Error Flush() override {
      f_.calls.push_back("FlushFile " + path_);
      if (f_.fail.flush) return Refused("Flush");
      return {};
    }
    Error Close() override {
      f_.calls.push_back("CloseFile " + path_);
      // Marks the writer closed before the failure check, so a refused close still releases it and
      // the destructor doesn't count it down twice. Call it once per writer, as each call lowers
      // the count.
      open_ = false;
      --f_.open_files;
      if (f_.fail.close) return Refused("Close");
      return {};
    }

   private:
    FakeFiles& f_;
    std::string path_;
    bool open_ = true;
  };
};

}  // namespace velmora::fakes
