// A scripted stand-in for the NVIDIA Management Library, built as a shared library so
// that the GPU reader loads it through its own loader. Every entry point the reader
// resolves is here (the "nofan" build leaves nvmlDeviceGetFanSpeed out), beside a few
// FakeNvml* functions that tests look up by name to script answers and read back the
// calls. Outputs are written even when a call is scripted to fail, so that a reader
// that ignores the return code shows it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define FAKE_API extern "C" __declspec(dllexport)
#else
#define FAKE_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kInsufficientSize = 7;
constexpr unsigned kDevices = 16;
constexpr std::size_t kNameMax = 96;

struct FakeDevice {
  std::string name;  // raw bytes, up to 96
  std::uint32_t util = 0;
  std::uint32_t util_memory = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t mem_used = 0;
  std::uint32_t temp = 0;
  std::uint32_t power = 0;
  std::uint32_t limit = 0;
  std::uint32_t fan = 0;
};

struct Utilization {
  std::uint32_t gpu;
  std::uint32_t memory;
};
struct MemoryInfo {
  std::uint64_t total;
  std::uint64_t free;
  std::uint64_t used;
};

struct State {
  std::mutex mu;
  std::array<FakeDevice, kDevices> devices;
  unsigned count = 0;
  std::string driver;
  int started = 0;  // NVML counts its starts; each shutdown undoes one
  std::map<std::pair<std::string, int>, int> codes;  // (entry, device or -1) -> code
  std::map<std::string, int> calls;
  std::string log;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
};

void ResetLocked(State& s);
void ScriptFromEnvironment(State& s);

State& S() {
  static State s;
  static const bool ready = (ResetLocked(s), ScriptFromEnvironment(s), true);
  (void)ready;
  return s;
}

void ResetLocked(State& s) {
  s.count = 0;
  s.driver = "555.42.02";
  s.started = 0;
  s.codes.clear();
  s.calls.clear();
  s.log.clear();
  for (unsigned i = 0; i < kDevices; ++i) {
    FakeDevice& d = s.devices[i];
    d = FakeDevice{};
    d.name = "Fake GPU " + std::to_string(i);
    d.util = 40 + i;
    d.util_memory = 10;
    d.mem_total = 8ull << 30;
    d.mem_used = (1ull << 30) + i;
    d.mem_free = d.mem_total - d.mem_used;
    d.temp = 50 + i;
    d.power = 123456;
    d.limit = 350000;
    d.fan = 30 + i;
  }
}

// A process that can't call the scripting functions (the built agent in the
// end-to-end tests) scripts the library through FAKE_NVML_SCRIPT: items separated
// by ";", each "count=N", "code=ENTRY,DEVICE,CODE", "value=DEVICE,FIELD,N" (fields
// as in FakeNvmlSetValue) or "name=DEVICE,TEXT".
void ScriptFromEnvironment(State& s) {
  const char* env = std::getenv("FAKE_NVML_SCRIPT");
  if (env == nullptr) return;
  auto split = [](const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) {
      parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
  };
  auto num = [](const std::string& t) { return std::strtoull(t.c_str(), nullptr, 10); };
  for (const std::string& item : split(env, ';')) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = item.substr(0, eq);
    const std::vector<std::string> args = split(item.substr(eq + 1), ',');
    if (key == "count") s.count = static_cast<unsigned>(num(args[0]));
    if (key == "code" && args.size() == 3) {
      s.codes[{args[0], std::atoi(args[1].c_str())}] = std::atoi(args[2].c_str());
    }
    if (key == "name" && args.size() == 2 && num(args[0]) < kDevices) {
      s.devices[num(args[0])].name = args[1].substr(0, kNameMax);
    }
    if (key == "value" && args.size() == 3 && num(args[0]) < kDevices) {
      FakeDevice& d = s.devices[num(args[0])];
      const auto v = num(args[2]);
      const auto u32 = static_cast<std::uint32_t>(v);
      if (args[1] == "util") d.util = u32;
      if (args[1] == "temp") d.temp = u32;
      if (args[1] == "power") d.power = u32;
      if (args[1] == "limit") d.limit = u32;
      if (args[1] == "fan") d.fan = u32;
      if (args[1] == "memTotal") d.mem_total = v;
      if (args[1] == "memUsed") d.mem_used = v;
      if (args[1] == "memFree") d.mem_free = v;
    }
  }
}

// One call of an entry point: counts it, logs it with its arguments, notices calls
// that overlap (the reader serialises them), and gives the scripted code.
class Entered {
 public:
  Entered(const char* name, const std::string& args, int device) : s_(S()) {
    if (s_.inside.fetch_add(1) > 0) s_.overlaps.fetch_add(1);
    std::this_thread::yield();  // widens the window in which an overlap shows
    lock_ = std::unique_lock(s_.mu);
    s_.calls[name]++;
    s_.log += name;
    s_.log += '(' + args + ")\n";
    auto it = s_.codes.find({name, device});
    if (it == s_.codes.end()) it = s_.codes.find({name, -1});
    code_ = it != s_.codes.end() ? it->second : kSuccess;
  }
  ~Entered() { s_.inside.fetch_sub(1); }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

  State& Fake() { return s_; }
  int Code() const { return code_; }

 private:
  State& s_;
  std::unique_lock<std::mutex> lock_;
  int code_ = kSuccess;
};

int IndexOf(FakeDevice* d) {
  State& s = S();
  if (d < s.devices.data() || d >= s.devices.data() + kDevices) return -1;
  return static_cast<int>(d - s.devices.data());
}

// The checks every per-device call makes before its own answer.
int DeviceCheck(Entered& e, int index) {
  if (e.Fake().started == 0) return kUninitialized;
  if (index < 0 || static_cast<unsigned>(index) >= e.Fake().count) return kInvalidArgument;
  return kSuccess;
}

}  // namespace

typedef FakeDevice* nvmlDevice_t;

FAKE_API int nvmlInit_v2(void) {
  Entered e("nvmlInit_v2", "", -1);
  if (e.Code() == kSuccess) e.Fake().started++;
  return e.Code();
}

FAKE_API int nvmlShutdown(void) {
  Entered e("nvmlShutdown", "", -1);
  if (e.Fake().started == 0) return kUninitialized;
  e.Fake().started--;
  return e.Code();
}

FAKE_API int nvmlSystemGetDriverVersion(char* version, unsigned length) {
  Entered e("nvmlSystemGetDriverVersion", std::to_string(length), -1);
  if (e.Fake().started == 0) return kUninitialized;
  const std::string& v = e.Fake().driver;
  if (v.size() + 1 > length) return kInsufficientSize;
  std::memcpy(version, v.c_str(), v.size() + 1);
  return e.Code();
}

FAKE_API int nvmlDeviceGetCount_v2(unsigned* count) {
  Entered e("nvmlDeviceGetCount_v2", "", -1);
  if (e.Fake().started == 0) return kUninitialized;
  *count = e.Fake().count;
  return e.Code();
}

FAKE_API int nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
  Entered e("nvmlDeviceGetHandleByIndex_v2", std::to_string(index), static_cast<int>(index));
  if (e.Fake().started == 0) return kUninitialized;
  if (index >= e.Fake().count || index >= kDevices) return kInvalidArgument;
  *device = &e.Fake().devices[index];
  return e.Code();
}

FAKE_API int nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetName", std::to_string(i) + "," + std::to_string(length), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  const std::string& n = e.Fake().devices[static_cast<unsigned>(i)].name;
  // A name of the full 96 bytes goes out without a NUL.
  std::size_t k = std::min<std::size_t>(n.size(), length);
  std::memcpy(name, n.data(), k);
  if (k < length) name[k] = '\0';
  return e.Code();
}

FAKE_API int nvmlDeviceGetUtilizationRates(nvmlDevice_t device, Utilization* rates) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetUtilizationRates", std::to_string(i), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  const FakeDevice& d = e.Fake().devices[static_cast<unsigned>(i)];
  *rates = Utilization{d.util, d.util_memory};
  return e.Code();
}

FAKE_API int nvmlDeviceGetMemoryInfo(nvmlDevice_t device, MemoryInfo* memory) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetMemoryInfo", std::to_string(i), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  const FakeDevice& d = e.Fake().devices[static_cast<unsigned>(i)];
  *memory = MemoryInfo{d.mem_total, d.mem_free, d.mem_used};
  return e.Code();
}

FAKE_API int nvmlDeviceGetTemperature(nvmlDevice_t device, int sensor, unsigned* celsius) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetTemperature", std::to_string(i) + "," + std::to_string(sensor), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  if (sensor != 0) return kInvalidArgument;
  *celsius = e.Fake().devices[static_cast<unsigned>(i)].temp;
  return e.Code();
}

FAKE_API int nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned* milliwatts) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetPowerUsage", std::to_string(i), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  *milliwatts = e.Fake().devices[static_cast<unsigned>(i)].power;
  return e.Code();
}

FAKE_API int nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned* milliwatts) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetEnforcedPowerLimit", std::to_string(i), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  *milliwatts = e.Fake().devices[static_cast<unsigned>(i)].limit;
  return e.Code();
}

#if !defined(FAKE_NVML_NO_FAN)
FAKE_API int nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned* percent) {
  int i = IndexOf(device);
  Entered e("nvmlDeviceGetFanSpeed", std::to_string(i), i);
  if (int rc = DeviceCheck(e, i); rc != kSuccess) return rc;
  *percent = e.Fake().devices[static_cast<unsigned>(i)].fan;
  return e.Code();
}
#endif

// ---- scripting, for the tests ----

// Back to the start: no GPUs, driver "555.42.02", every call succeeding, no calls seen.
FAKE_API void FakeNvmlReset(void) {
  State& s = S();
  std::lock_guard lock(s.mu);
  ResetLocked(s);
  s.overlaps = 0;
}

// The code that entry answers from now on: for one GPU index (for the handle call, the
// index asked for), or with device -1 for every call that has no code of its own.
FAKE_API void FakeNvmlSetCode(const char* entry, int device, int code) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.codes[{entry, device}] = code;
}

FAKE_API void FakeNvmlSetCount(unsigned count) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.count = count;
}

FAKE_API void FakeNvmlSetDriver(const char* version) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.driver = version;
}

// The name's bytes as given (no NUL needed), cut to 96.
FAKE_API void FakeNvmlSetName(unsigned device, const char* bytes, unsigned length) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (device >= kDevices) return;
  s.devices[device].name.assign(bytes, std::min<std::size_t>(length, kNameMax));
}

// One reading of a GPU: "util", "memTotal", "memFree", "memUsed", "temp", "power"
// (mW), "limit" (mW) or "fan".
FAKE_API void FakeNvmlSetValue(unsigned device, const char* field, unsigned long long value) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (device >= kDevices) return;
  FakeDevice& d = s.devices[device];
  std::string f = field;
  auto u32 = static_cast<std::uint32_t>(value);
  if (f == "util") d.util = u32;
  if (f == "memTotal") d.mem_total = value;
  if (f == "memFree") d.mem_free = value;
  if (f == "memUsed") d.mem_used = value;
  if (f == "temp") d.temp = u32;
  if (f == "power") d.power = u32;
  if (f == "limit") d.limit = u32;
  if (f == "fan") d.fan = u32;
}

FAKE_API int FakeNvmlCalls(const char* entry) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(entry);
  return it != s.calls.end() ? it->second : 0;
}

// The calls since the last reset or take, one "name(arguments)" a line; copies up to
// cap bytes and gives the whole length. Clears the log when it fitted.
FAKE_API unsigned FakeNvmlTakeLog(char* buf, unsigned cap) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto n = static_cast<unsigned>(s.log.size());
  if (n <= cap) {
    if (n != 0) std::memcpy(buf, s.log.data(), n);
    s.log.clear();
  }
  return n;
}

// How many calls began while another was still under way.
FAKE_API int FakeNvmlOverlaps(void) { return S().overlaps.load(); }
