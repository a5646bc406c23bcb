// A scripted stand-in for the NVIDIA Management Library, built as a shared library so
// that the GPU reader loads it through its own loader. Every entry point the reader
// resolves is here (the "nofan" build leaves nvmlDeviceGetFanSpeed out), beside a few
// fakeNvml* functions that tests look up by name to script answers and read back the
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

struct fakeDevice {
  std::string name;  // raw bytes, up to 96
  std::uint32_t util = 0;
  std::uint32_t utilMemory = 0;
  std::uint64_t memTotal = 0;
  std::uint64_t memFree = 0;
  std::uint64_t memUsed = 0;
  std::uint32_t temp = 0;
  std::uint32_t power = 0;
  std::uint32_t limit = 0;
  std::uint32_t fan = 0;
};

struct utilization {
  std::uint32_t gpu;
  std::uint32_t memory;
};
struct memoryInfo {
  std::uint64_t total;
  std::uint64_t free;
  std::uint64_t used;
};

struct state {
  std::mutex mu;
  std::array<fakeDevice, kDevices> devices;
  unsigned count = 0;
  std::string driver;
  int started = 0;  // NVML counts its starts; each shutdown undoes one
  std::map<std::pair<std::string, int>, int> codes;  // (entry, device or -1) -> code
  std::map<std::string, int> calls;
  std::string log;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
};

void resetLocked(state& s);
void scriptFromEnvironment(state& s);

state& S() {
  static state s;
  static const bool ready = (resetLocked(s), scriptFromEnvironment(s), true);
  (void)ready;
  return s;
}

void resetLocked(state& s) {
  s.count = 0;
  s.driver = "555.42.02";
  s.started = 0;
  s.codes.clear();
  s.calls.clear();
  s.log.clear();
  for (unsigned i = 0; i < kDevices; ++i) {
    fakeDevice& d = s.devices[i];
    d = fakeDevice{};
    d.name = "Fake GPU " + std::to_string(i);
    d.util = 40 + i;
    d.utilMemory = 10;
    d.memTotal = 8ull << 30;
    d.memUsed = (1ull << 30) + i;
    d.memFree = d.memTotal - d.memUsed;
    d.temp = 50 + i;
    d.power = 123456;
    d.limit = 350000;
    d.fan = 30 + i;
  }
}

// A process that can't call the scripting functions (the built agent in the
// end-to-end tests) scripts the library through FAKE_NVML_SCRIPT: items separated
// by ";", each "count=N", "code=ENTRY,DEVICE,CODE", "value=DEVICE,FIELD,N" (fields
// as in fakeNvmlSetValue) or "name=DEVICE,TEXT".
void scriptFromEnvironment(state& s) {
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
      fakeDevice& d = s.devices[num(args[0])];
      const auto v = num(args[2]);
      const auto u32 = static_cast<std::uint32_t>(v);
      if (args[1] == "util") d.util = u32;
      if (args[1] == "temp") d.temp = u32;
      if (args[1] == "power") d.power = u32;
      if (args[1] == "limit") d.limit = u32;
      if (args[1] == "fan") d.fan = u32;
      if (args[1] == "memTotal") d.memTotal = v;
      if (args[1] == "memUsed") d.memUsed = v;
      if (args[1] == "memFree") d.memFree = v;
    }
  }
}

// One call of an entry point: counts it, logs it with its arguments, notices calls
// that overlap (the reader serialises them), and gives the scripted code.
class entered {
 public:
  entered(const char* name, const std::string& args, int device) : s_(S()) {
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
  ~entered() { s_.inside.fetch_sub(1); }
  entered(const entered&) = delete;
  entered& operator=(const entered&) = delete;

  state& Fake() { return s_; }
  int code() const { return code_; }

 private:
  state& s_;
  std::unique_lock<std::mutex> lock_;
  int code_ = kSuccess;
};

int indexOf(fakeDevice* d) {
  state& s = S();
  if (d < s.devices.data() || d >= s.devices.data() + kDevices) return -1;
  return static_cast<int>(d - s.devices.data());
}

// The checks every per-device call makes before its own answer.
int deviceCheck(entered& e, int index) {
  if (e.Fake().started == 0) return kUninitialized;
  if (index < 0 || static_cast<unsigned>(index) >= e.Fake().count) return kInvalidArgument;
  return kSuccess;
}

}  // namespace

typedef fakeDevice* nvmlDevice_t;

FAKE_API int nvmlInit_v2(void) {
  entered e("nvmlInit_v2", "", -1);
  if (e.code() == kSuccess) e.Fake().started++;
  return e.code();
}

FAKE_API int nvmlShutdown(void) {
  entered e("nvmlShutdown", "", -1);
  if (e.Fake().started == 0) return kUninitialized;
  e.Fake().started--;
  return e.code();
}

FAKE_API int nvmlSystemGetDriverVersion(char* version, unsigned length) {
  entered e("nvmlSystemGetDriverVersion", std::to_string(length), -1);
  if (e.Fake().started == 0) return kUninitialized;
  const std::string& v = e.Fake().driver;
  if (v.size() + 1 > length) return kInsufficientSize;
  std::memcpy(version, v.c_str(), v.size() + 1);
  return e.code();
}

FAKE_API int nvmlDeviceGetCount_v2(unsigned* count) {
  entered e("nvmlDeviceGetCount_v2", "", -1);
  if (e.Fake().started == 0) return kUninitialized;
  *count = e.Fake().count;
  return e.code();
}

FAKE_API int nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
  entered e("nvmlDeviceGetHandleByIndex_v2", std::to_string(index), static_cast<int>(index));
  if (e.Fake().started == 0) return kUninitialized;
  if (index >= e.Fake().count || index >= kDevices) return kInvalidArgument;
  *device = &e.Fake().devices[index];
  return e.code();
}

FAKE_API int nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetName", std::to_string(i) + "," + std::to_string(length), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  const std::string& n = e.Fake().devices[static_cast<unsigned>(i)].name;
  // A name of the full 96 bytes goes out without a NUL.
  std::size_t k = std::min<std::size_t>(n.size(), length);
  std::memcpy(name, n.data(), k);
  if (k < length) name[k] = '\0';
  return e.code();
}

FAKE_API int nvmlDeviceGetUtilizationRates(nvmlDevice_t device, utilization* rates) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetUtilizationRates", std::to_string(i), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  const fakeDevice& d = e.Fake().devices[static_cast<unsigned>(i)];
  *rates = utilization{d.util, d.utilMemory};
  return e.code();
}

FAKE_API int nvmlDeviceGetMemoryInfo(nvmlDevice_t device, memoryInfo* memory) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetMemoryInfo", std::to_string(i), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  const fakeDevice& d = e.Fake().devices[static_cast<unsigned>(i)];
  *memory = memoryInfo{d.memTotal, d.memFree, d.memUsed};
  return e.code();
}

FAKE_API int nvmlDeviceGetTemperature(nvmlDevice_t device, int sensor, unsigned* celsius) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetTemperature", std::to_string(i) + "," + std::to_string(sensor), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  if (sensor != 0) return kInvalidArgument;
  *celsius = e.Fake().devices[static_cast<unsigned>(i)].temp;
  return e.code();
}

FAKE_API int nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned* milliwatts) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetPowerUsage", std::to_string(i), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  *milliwatts = e.Fake().devices[static_cast<unsigned>(i)].power;
  return e.code();
}

FAKE_API int nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned* milliwatts) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetEnforcedPowerLimit", std::to_string(i), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  *milliwatts = e.Fake().devices[static_cast<unsigned>(i)].limit;
  return e.code();
}

#if !defined(FAKE_NVML_NO_FAN)
FAKE_API int nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned* percent) {
  int i = indexOf(device);
  entered e("nvmlDeviceGetFanSpeed", std::to_string(i), i);
  if (int rc = deviceCheck(e, i); rc != kSuccess) return rc;
  *percent = e.Fake().devices[static_cast<unsigned>(i)].fan;
  return e.code();
}
#endif

// ---- scripting, for the tests ----

// Back to the start: no GPUs, driver "555.42.02", every call succeeding, no calls seen.
FAKE_API void fakeNvmlReset(void) {
  state& s = S();
  std::lock_guard lock(s.mu);
  resetLocked(s);
  s.overlaps = 0;
}

// The code that entry answers from now on: for one GPU index (for the handle call, the
// index asked for), or with device -1 for every call that has no code of its own.
FAKE_API void fakeNvmlSetCode(const char* entry, int device, int code) {
  state& s = S();
  std::lock_guard lock(s.mu);
  s.codes[{entry, device}] = code;
}

FAKE_API void fakeNvmlSetCount(unsigned count) {
  state& s = S();
  std::lock_guard lock(s.mu);
  s.count = count;
}

FAKE_API void fakeNvmlSetDriver(const char* version) {
  state& s = S();
  std::lock_guard lock(s.mu);
  s.driver = version;
}

// The name's bytes as given (no NUL needed), cut to 96.
FAKE_API void fakeNvmlSetName(unsigned device, const char* bytes, unsigned length) {
  state& s = S();
  std::lock_guard lock(s.mu);
  if (device >= kDevices) return;
  s.devices[device].name.assign(bytes, std::min<std::size_t>(length, kNameMax));
}

// One reading of a GPU: "util", "memTotal", "memFree", "memUsed", "temp", "power"
// (mW), "limit" (mW) or "fan".
FAKE_API void fakeNvmlSetValue(unsigned device, const char* field, unsigned long long value) {
  state& s = S();
  std::lock_guard lock(s.mu);
  if (device >= kDevices) return;
  fakeDevice& d = s.devices[device];
  std::string f = field;
  auto u32 = static_cast<std::uint32_t>(value);
  if (f == "util") d.util = u32;
  if (f == "memTotal") d.memTotal = value;
  if (f == "memFree") d.memFree = value;
  if (f == "memUsed") d.memUsed = value;
  if (f == "temp") d.temp = u32;
  if (f == "power") d.power = u32;
  if (f == "limit") d.limit = u32;
  if (f == "fan") d.fan = u32;
}

FAKE_API int fakeNvmlCalls(const char* entry) {
  state& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(entry);
  return it != s.calls.end() ? it->second : 0;
}

// The calls since the last reset or take, one "name(arguments)" a line; copies up to
// cap bytes and gives the whole length. Clears the log when it fitted.
FAKE_API unsigned fakeNvmlTakeLog(char* buf, unsigned cap) {
  state& s = S();
  std::lock_guard lock(s.mu);
  auto n = static_cast<unsigned>(s.log.size());
  if (n <= cap) {
    if (n != 0) std::memcpy(buf, s.log.data(), n);
    s.log.clear();
  }
  return n;
}

// How many calls began while another was still under way.
FAKE_API int fakeNvmlOverlaps(void) { return S().overlaps.load(); }
