/*
 * Turns NVML's C entry points into report::GPU records behind the GPUs interface. Opening resolves
 * the entry points by name into a table, hands library and table to the reader and starts NVML
 * once; if the library or an entry point is missing, the caller gets a reader that returns nothing
 * instead. Each Read first makes sure NVML is running, retrying a failed start at intervals, then
 * asks for the device count and queries the devices one by one. One mutex covers starting, reading
 * and closing, so the ready flag, retry time and driver version change together.
 */
#include "collect/gpu.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread.h"
#include "collect/gpu_nvml.h"

namespace velmora::collect {

namespace {

// NVML's own declarations, written from how the agent calls it: every entry point
// returns an nvmlReturn_t (an int, 0 for success) and a device is an opaque handle.
struct nvmlDevice;
using Device = nvmlDevice*;
// The library writes straight into this struct and MemoryInfo through a pointer, so field order
// and widths must match NVML's own layout.
struct Utilization {
  std::uint32_t gpu;
  std::uint32_t memory;
};
struct MemoryInfo {
  std::uint64_t total;
  std::uint64_t free;
  std::uint64_t used;
};

using InitFn = int (*)();
using ShutdownFn = int (*)();
using DriverVersionFn = int (*)(char* version, unsigned length);
using CountFn = int (*)(std::uint32_t* count);
using HandleFn = int (*)(std::uint32_t index, Device* device);
using NameFn = int (*)(Device device, char* name, unsigned length);
using UtilizationFn = int (*)(Device device, Utilization* rates);
using MemoryFn = int (*)(Device device, MemoryInfo* memory);
using TemperatureFn = int (*)(Device device, int sensor, std::uint32_t* celsius);
using ValueFn = int (*)(Device device, std::uint32_t* value);

// The entry points in the order they are resolved.
enum Entry : std::size_t {
  kInit,
  kShutdown,
  kDriverVersion,
  kCount,
  kHandle,
  kName,
  kUtilization,
  kMemory,
  kTemperature,
  kPower,
  kPowerLimit,
  kFan,
  kEntries
};
// Indexed by Entry, so both lists must keep the same order: a swapped pair would make Call cast a
// function to the wrong type. A name left out at the end would still compile and leave a null
// pointer here.
constexpr std::array<const char*, kEntries> kNames = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlSystemGetDriverVersion",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetTemperature",
    "nvmlDeviceGetPowerUsage",
    "nvmlDeviceGetEnforcedPowerLimit",
    "nvmlDeviceGetFanSpeed",
};

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;   // NVML_ERROR_UNINITIALIZED
constexpr int kGpuIsLost = 15;      // NVML_ERROR_GPU_IS_LOST
constexpr int kTemperatureGpu = 0;  // NVML_TEMPERATURE_GPU, the die
constexpr std::size_t kDriverBytes = 80;
constexpr std::size_t kNameBytes = 96;
constexpr auto kRetryEvery = std::chrono::seconds(60);
constexpr std::string_view kDefaultName = "NVIDIA GPU";

// The text before the first NUL byte, or the whole buffer when there is none.
template <std::size_t N>
std::string CString(const std::array<char, N>& buf) {
  std::string_view s(buf.data(), buf.size());
  // Without a NUL, find gives npos and substr then takes the whole buffer.
  return std::string(s.substr(0, s.find('\0')));
}

class NoGpus final : public GPUs {
 public:
  std::vector<report::GPU> Read() override { return {}; }
  void Close() override {}
};

// The reader over a resolved library. It keeps a reference to the clock, which must outlive it.
// procs_ needs no guard because it is not changed after construction.
class Nvml final : public GPUs {
 public:
  using Procs = std::array<Proc, kEntries>;
  Nvml(std::unique_ptr<NvmlLibrary> dll, Procs procs, const Clock& clock)
      : dll_(std::move(dll)), procs_(procs), clock_(clock) {}

  // The first start of NVML: its failure, if any.
  Error Start() {
    MutexLock lock(mu_);
    Init();
    return init_err_;
  }

  std::vector<report::GPU> Read() override {
    MutexLock lock(mu_);
    std::vector<report::GPU> out;
    if (!ready_) {
      // At 59 seconds after the last attempt this returns an empty list; at 60 it tries again. An
      // empty last_try_ skips the wait.
      if (last_try_ && clock_.Now() - *last_try_ < kRetryEvery) return out;
      Init();
      if (!ready_) return out;
    }
    std::uint32_t count = 0;
    if (int rc = Call<CountFn>(kCount, &count); rc != kSuccess) {
      Lost(rc);
      return out;
    }
    // One device's failure skips only that device. Index is NVML's own, so if device 0 of two
    // fails, the single record still carries Index 1.
    for (std::uint32_t i = 0; i < count && i < report::kMaxGPUs; ++i) {
      Device d = nullptr;
      if (int rc = Call<HandleFn>(kHandle, i, &d); rc != kSuccess) {
        Lost(rc);
        continue;
      }
      out.push_back(ReadDevice(i, d));
    }
    return out;
  }

  void Close() override {
    MutexLock lock(mu_);
    // Shutdown is called only to match a successful start. A Read after this could start NVML
    // again once the retry interval has passed, which is why Close must come last.
    if (!ready_) return;
    (void)Call<ShutdownFn>(kShutdown);
    ready_ = false;
  }

 private:
  // Starts NVML; the outcome is in initErr_.
  void Init() REQUIRES(mu_) {
    // Set before the attempt, so a failed start also counts towards the retry interval.
    last_try_ = clock_.Now();
    if (int rc = Call<InitFn>(kInit); rc != kSuccess) {
      init_err_ = Error("NVML didn't start (error " + std::to_string(rc) + ")");
      return;
    }
    ready_ = true;
    init_err_ = Error();
    std::array<char, kDriverBytes> version{};
    // A failed version query does not undo the start; driver_ then keeps what an earlier start
    // stored, or stays empty.
    if (Call<DriverVersionFn>(kDriverVersion, version.data(),
                              static_cast<unsigned>(version.size())) == kSuccess) {
      driver_ = CString(version);
    }
  }

  // Fn must be the type that belongs to e, since the cast is unchecked. Args are deduced from the
  // call and converted to Fn's parameter types.
  template <class Fn, class... Args>
  int Call(Entry e, Args... args) {
    return reinterpret_cast<Fn>(procs_[e])(args...);
  }

  // Codes 1 and 15 say that NVML or the GPU went away (a driver restart or update):
  // start again on the next Read, without waiting for the retry interval.
  void Lost(int rc) REQUIRES(mu_) {
    if (rc != kUninitialized && rc != kGpuIsLost) return;
    ready_ = false;
    // With no last attempt recorded, Read goes directly to Init. If that start fails too, Init has
    // set the time again and the normal interval applies.
    last_try_.reset();
  }

  // Each value is queried on its own and stored only on success, so a card without a fan reading,
  // for example, still reports the rest. The name falls back to kDefaultName.
  report::GPU ReadDevice(std::uint32_t index, Device d) REQUIRES(mu_) {
    report::GPU g;
    g.Index = index;
    g.Name = std::string(kDefaultName);
    g.Driver = driver_;
    std::array<char, kNameBytes> name{};
    if (Call<NameFn>(kName, d, name.data(), static_cast<unsigned>(name.size())) == kSuccess) {
      g.Name = CString(name);
    }
    Utilization rates{};
    if (Call<UtilizationFn>(kUtilization, d, &rates) == kSuccess) g.LoadPercent = rates.gpu;
    MemoryInfo mem{};
    if (Call<MemoryFn>(kMemory, d, &mem) == kSuccess) {
      g.MemUsedBytes = mem.used;
      g.MemTotalBytes = mem.total;
    }
    std::uint32_t celsius = 0;
    if (Call<TemperatureFn>(kTemperature, d, kTemperatureGpu, &celsius) == kSuccess) {
      g.TemperatureC = celsius;
    }
    std::uint32_t mw = 0;
    // Watts with one decimal; std::round takes halves away from zero.
    if (Call<ValueFn>(kPower, d, &mw) == kSuccess) g.PowerWatts = std::round(mw / 100.0) / 10;
    std::uint32_t limit = 0;
    if (Call<ValueFn>(kPowerLimit, d, &limit) == kSuccess) {
      // Whole watts here: a limit of 249500 mW gives 250.
      g.PowerLimitWatts = std::round(limit / 1000.0);
    }
    std::uint32_t fan = 0;
    if (Call<ValueFn>(kFan, d, &fan) == kSuccess) g.FanPercent = fan;
    return g;
  }

  Mutex mu_;
  std::unique_ptr<NvmlLibrary> dll_;
  bool ready_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> last_try_ GUARDED_BY(mu_);  // none: try at once
  std::optional<std::string> driver_ GUARDED_BY(mu_);
  Procs procs_;
  Error init_err_ GUARDED_BY(mu_);
  const Clock& clock_;
};

}  // namespace

Opened OpenGPUsOn(std::unique_ptr<NvmlLibrary> lib, const Clock& clock) {
  std::string file(NvmlFileName());
  if (!lib) return {std::make_unique<NoGpus>(), Error("no NVIDIA driver (" + file + " not found)")};
  Nvml::Procs procs{};
  for (std::size_t i = 0; i < kEntries; ++i) {
    Result<Proc> p = lib->Resolve(kNames[i]);
    if (!p) {
      // The module stays loaded all the same (see NvmlLibrary).
      return {std::make_unique<NoGpus>(), Error::Wrap(file + " has no " + kNames[i], p.error())};
    }
    procs[i] = *p;
  }
  auto reader = std::make_unique<Nvml>(std::move(lib), procs, clock);
  Error err = reader->Start();
  // The reader is returned even when the start failed, with the error beside it, because its later
  // Reads can still bring NVML up.
  return {std::move(reader), std::move(err)};
}

Opened OpenGPUsFrom(const std::string& path, const Clock& clock) {
  return OpenGPUsOn(LoadNvmlAt(path), clock);
}

Opened OpenGPUs() { return OpenGPUsOn(LoadNvml(), SystemClock()); }

}  // namespace velmora::collect
