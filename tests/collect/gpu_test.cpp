#include "collect/gpu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "collect/gpu_nvml.h"
#include "fakes/clock.h"

namespace velmora::collect {
namespace {

using namespace std::chrono_literals;

// The fake library's scripting functions, looked up through the reader's own loader.
struct FakeNvml {
  void (*reset)();
  void (*setCode)(const char* entry, int device, int code);
  void (*setCount)(unsigned count);
  void (*setDriver)(const char* version);
  void (*setName)(unsigned device, const char* bytes, unsigned length);
  void (*setValue)(unsigned device, const char* field, unsigned long long value);
  int (*calls)(const char* entry);
  unsigned (*takeLog)(char* buf, unsigned cap);
  int (*overlaps)();

  static FakeNvml At(const std::string& path) {
    FakeNvml f{};
    std::unique_ptr<NvmlLibrary> lib = LoadNvmlAt(path);
    if (!lib) return f;
    auto get = [&]<class Fn>(Fn& fn, const char* name) {
      Result<Proc> p = lib->Resolve(name);
      fn = p ? reinterpret_cast<Fn>(*p) : nullptr;
    };
    get(f.reset, "fakeNvmlReset");
    get(f.setCode, "fakeNvmlSetCode");
    get(f.setCount, "fakeNvmlSetCount");
    get(f.setDriver, "fakeNvmlSetDriver");
    get(f.setName, "fakeNvmlSetName");
    get(f.setValue, "fakeNvmlSetValue");
    get(f.calls, "fakeNvmlCalls");
    get(f.takeLog, "fakeNvmlTakeLog");
    get(f.overlaps, "fakeNvmlOverlaps");
    return f;
  }
  bool ok() const {
    return reset && setCode && setCount && setDriver && setName && setValue && calls && takeLog &&
           overlaps;
  }

  // The calls since the last look, one "name(arguments)" a line.
  std::string log() const {
    std::string s(takeLog(nullptr, 0), '\0');
    s.resize(takeLog(s.data(), static_cast<unsigned>(s.size())));
    return s;
  }
};

// The calls one started GPU's reading makes, in order.
std::string deviceCalls(int i) {
  std::string n = std::to_string(i);
  return "nvmlDeviceGetHandleByIndex_v2(" + n + ")\n" + "nvmlDeviceGetName(" + n + ",96)\n" +
         "nvmlDeviceGetUtilizationRates(" + n + ")\n" + "nvmlDeviceGetMemoryInfo(" + n + ")\n" +
         "nvmlDeviceGetTemperature(" + n + ",0)\n" + "nvmlDeviceGetPowerUsage(" + n + ")\n" +
         "nvmlDeviceGetEnforcedPowerLimit(" + n + ")\n" + "nvmlDeviceGetFanSpeed(" + n + ")\n";
}

const std::string kStart = "nvmlInit_v2()\nnvmlSystemGetDriverVersion(80)\n";

std::vector<std::int64_t> indices(const std::vector<report::GPU>& gpus) {
  std::vector<std::int64_t> out;
  for (const report::GPU& g : gpus) out.push_back(g.Index);
  return out;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << "cannot load " << FAKE_NVML_PATH;
    fake.reset();
  }
  Opened open() { return OpenGPUsFrom(FAKE_NVML_PATH, clock); }

  FakeNvml fake = FakeNvml::At(FAKE_NVML_PATH);
  fakes::ManualClock clock;
};

TEST_F(GpuTest, StartsAndReadsEveryField) {
  fake.setCount(2);
  fake.setValue(1, "util", 97);
  fake.setValue(1, "memTotal", 25'757'220'864);
  fake.setValue(1, "memUsed", 3'221'225'472);
  fake.setValue(1, "temp", 71);
  fake.setValue(1, "power", 287'654);
  fake.setValue(1, "limit", 450'000);
  fake.setValue(1, "fan", 64);
  fake.setName(1, "NVIDIA GeForce RTX 4090", 23);
  Opened o = open();
  ASSERT_NE(o.reader, nullptr);
  EXPECT_TRUE(o.err.ok()) << o.err.text();
  EXPECT_EQ(fake.log(), kStart);

  std::vector<report::GPU> gpus = o.reader->Read();
  EXPECT_EQ(fake.log(), "nvmlDeviceGetCount_v2()\n" + deviceCalls(0) + deviceCalls(1));
  ASSERT_EQ(gpus.size(), 2u);
  const report::GPU& g = gpus[1];
  EXPECT_EQ(g.Index, 1);
  EXPECT_EQ(g.Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(g.Driver, "555.42.02");
  EXPECT_EQ(g.LoadPercent, 97);
  EXPECT_EQ(g.MemTotalBytes, 25'757'220'864u);
  EXPECT_EQ(g.MemUsedBytes, 3'221'225'472u);
  EXPECT_EQ(g.TemperatureC, 71);
  EXPECT_EQ(g.PowerWatts, 287.7);
  EXPECT_EQ(g.PowerLimitWatts, 450);
  EXPECT_EQ(g.FanPercent, 64);
  EXPECT_EQ(gpus[0].Index, 0);
  EXPECT_EQ(gpus[0].Name, "Fake GPU 0");
}

TEST_F(GpuTest, NoGPUsGivesAnEmptyList) {
  Opened o = open();
  std::vector<report::GPU> gpus = o.reader->Read();
  EXPECT_TRUE(gpus.empty());
  EXPECT_EQ(fake.log(), kStart + "nvmlDeviceGetCount_v2()\n");
}

TEST_F(GpuTest, MissingEntryPointGivesNoGPUsAndNoCall) {
  FakeNvml nofan = FakeNvml::At(FAKE_NVML_NOFAN_PATH);
  ASSERT_TRUE(nofan.ok());
  nofan.reset();
  nofan.setCount(1);
  Opened o = OpenGPUsFrom(FAKE_NVML_NOFAN_PATH);
  ASSERT_NE(o.reader, nullptr);
  ASSERT_FALSE(o.err.ok());
  ASSERT_FALSE(o.err.cause().ok());
  EXPECT_EQ(o.err.text(),
            std::string(NvmlFileName()) + " has no nvmlDeviceGetFanSpeed: " + o.err.cause().text());
  EXPECT_TRUE(o.reader->Read().empty());
  o.reader->Close();
  EXPECT_EQ(nofan.log(), "");
}

TEST_F(GpuTest, InitFailureRetriesOnceAMinute) {
  fake.setCode("nvmlInit_v2", -1, 9);
  fake.setCount(1);
  Opened o = open();
  ASSERT_NE(o.reader, nullptr);
  EXPECT_EQ(o.err.text(), "NVML didn't start (error 9)");
  EXPECT_EQ(fake.log(), "nvmlInit_v2()\n");

  EXPECT_TRUE(o.reader->Read().empty());
  clock.Advance(59'999ms);
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake.log(), "");  // not before 60 s

  clock.Advance(1ms);  // 60 s after the failed start: tried again, and it fails again
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake.log(), "nvmlInit_v2()\n");

  fake.setCode("nvmlInit_v2", -1, 0);
  clock.Advance(59'999ms);  // the next try is 60 s after that one
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake.log(), "");
  clock.Advance(1ms);  // and a start that works reads the GPUs in the same call
  EXPECT_EQ(indices(o.reader->Read()), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(fake.log(), kStart + "nvmlDeviceGetCount_v2()\n" + deviceCalls(0));
  // Started: no more starts, whatever the time.
  clock.Advance(1h);
  (void)o.reader->Read();
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 3);
}

TEST_F(GpuTest, ReadsAtMostEightGPUs) {
  fake.setCount(10);
  Opened o = open();
  (void)fake.log();
  EXPECT_EQ(indices(o.reader->Read()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  std::string want = "nvmlDeviceGetCount_v2()\n";
  for (int i = 0; i < 8; ++i) want += deviceCalls(i);
  EXPECT_EQ(fake.log(), want);
}

TEST_F(GpuTest, AFailingHandleLeavesThatGPUOut) {
  fake.setCount(3);
  fake.setCode("nvmlDeviceGetHandleByIndex_v2", 1, 999);
  Opened o = open();
  EXPECT_EQ(indices(o.reader->Read()), (std::vector<std::int64_t>{0, 2}));
  (void)fake.log();
  // 999 says nothing about NVML itself: no restart.
  EXPECT_EQ(indices(o.reader->Read()), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(fake.log().rfind("nvmlDeviceGetCount_v2()\n", 0), 0u);
}

TEST_F(GpuTest, LostCodesRestartAtTheNextRead) {
  struct Case {
    const char* entry;
    int device;
    int code;
    std::vector<std::int64_t> first;  // the GPUs of the report that sees the code
    bool restarts;
  };
  const Case cases[] = {
      {"nvmlDeviceGetHandleByIndex_v2", 0, 15, {1}, true},
      {"nvmlDeviceGetHandleByIndex_v2", 0, 1, {1}, true},
      {"nvmlDeviceGetHandleByIndex_v2", 0, 3, {1}, false},
      {"nvmlDeviceGetCount_v2", -1, 15, {}, true},
      {"nvmlDeviceGetCount_v2", -1, 1, {}, true},
      {"nvmlDeviceGetCount_v2", -1, 999, {}, false},
      // A failing reading of a started GPU is only a missing field.
      {"nvmlDeviceGetName", 0, 15, {0, 1}, false},
      {"nvmlDeviceGetFanSpeed", 0, 1, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.code));
    fake.reset();
    fake.setCount(2);
    Opened o = open();
    fake.setCode(c.entry, c.device, c.code);
    EXPECT_EQ(indices(o.reader->Read()), c.first);
    fake.setCode(c.entry, c.device, 0);
    (void)fake.log();
    // No time passes: a restart happens at once, before anything else.
    EXPECT_EQ(indices(o.reader->Read()), (std::vector<std::int64_t>{0, 1}));
    std::string log = fake.log();
    EXPECT_EQ(log.rfind(c.restarts ? kStart : "nvmlDeviceGetCount_v2()\n", 0), 0u) << log;
  }
}

TEST_F(GpuTest, PowerRoundsHalvesAwayFromZero) {
  struct Case {
    unsigned milliwatts;
    double watts;  // draw, one decimal
    double limit;  // enforced limit, whole watts
  };
  const Case cases[] = {
      {123'456, 123.5, 123}, {123'449, 123.4, 123},
      {123'450, 123.5, 123}, {349'500, 349.5, 350},
      {349'499, 349.5, 349}, {350'000, 350, 350},
      {350'500, 350.5, 351}, {0, 0, 0},
      {50, 0.1, 0},          {49, 0, 0},
      {500, 0.5, 1},         {4'294'967'295, 4294967.3, 4294967},
  };
  fake.setCount(1);
  Opened o = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliwatts);
    fake.setValue(0, "power", c.milliwatts);
    fake.setValue(0, "limit", c.milliwatts);
    std::vector<report::GPU> gpus = o.reader->Read();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].PowerWatts, c.watts);
    EXPECT_EQ(gpus[0].PowerLimitWatts, c.limit);
  }
}

TEST_F(GpuTest, NameFromItsBuffer) {
  fake.setCount(3);
  const std::string full(96, 'N');  // fills the buffer, no NUL
  fake.setName(0, full.data(), 96);
  fake.setName(1, "RTX\0left over", 13);
  fake.setCode("nvmlDeviceGetName", 2, 3);  // the fake still writes "Fake GPU 2"
  Opened o = open();
  std::vector<report::GPU> gpus = o.reader->Read();
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].Name, full);
  EXPECT_EQ(gpus[1].Name, "RTX");
  EXPECT_EQ(gpus[2].Name, "NVIDIA GPU");
}

TEST_F(GpuTest, AFailingReadingLeavesOnlyItsFieldsAbsent) {
  struct Case {
    const char* entry;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"nvmlDeviceGetUtilizationRates", {"load"}},
      {"nvmlDeviceGetMemoryInfo", {"memUsed", "memTotal"}},
      {"nvmlDeviceGetTemperature", {"temperature"}},
      {"nvmlDeviceGetPowerUsage", {"power"}},
      {"nvmlDeviceGetEnforcedPowerLimit", {"limit"}},
      {"nvmlDeviceGetFanSpeed", {"fan"}},
  };
  auto absentOf = [](const report::GPU& g) {
    std::vector<std::string> out;
    if (!g.LoadPercent) out.push_back("load");
    if (!g.MemUsedBytes) out.push_back("memUsed");
    if (!g.MemTotalBytes) out.push_back("memTotal");
    if (!g.TemperatureC) out.push_back("temperature");
    if (!g.PowerWatts) out.push_back("power");
    if (!g.PowerLimitWatts) out.push_back("limit");
    if (!g.FanPercent) out.push_back("fan");
    return out;
  };
  fake.setCount(2);
  Opened o = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fake.setCode(c.entry, 1, 3);
    std::vector<report::GPU> gpus = o.reader->Read();
    fake.setCode(c.entry, 1, 0);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(absentOf(gpus[0]), std::vector<std::string>{});
    EXPECT_EQ(absentOf(gpus[1]), c.absent);
    EXPECT_EQ(gpus[1].Name, "Fake GPU 1");
  }
}

TEST_F(GpuTest, DriverVersionSurvivesAFailedReread) {
  fake.setCount(1);
  Opened o = open();
  EXPECT_EQ(o.reader->Read().at(0).Driver, "555.42.02");
  // The GPU is lost; the restart cannot read the version this time.
  fake.setCode("nvmlDeviceGetCount_v2", -1, 15);
  EXPECT_TRUE(o.reader->Read().empty());
  fake.setCode("nvmlDeviceGetCount_v2", -1, 0);
  fake.setCode("nvmlSystemGetDriverVersion", -1, 3);
  fake.setDriver("999.99");
  EXPECT_EQ(o.reader->Read().at(0).Driver, "555.42.02");
  // A restart that reads it takes the new one.
  fake.setCode("nvmlSystemGetDriverVersion", -1, 0);
  fake.setCode("nvmlDeviceGetCount_v2", -1, 1);
  EXPECT_TRUE(o.reader->Read().empty());
  fake.setCode("nvmlDeviceGetCount_v2", -1, 0);
  EXPECT_EQ(o.reader->Read().at(0).Driver, "999.99");
}

TEST_F(GpuTest, NoDriverVersionAtTheFirstStart) {
  fake.setCount(1);
  fake.setCode("nvmlSystemGetDriverVersion", -1, 3);
  Opened o = open();
  EXPECT_TRUE(o.err.ok());
  std::vector<report::GPU> gpus = o.reader->Read();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Driver, std::nullopt);
}

TEST_F(GpuTest, CloseShutsDownOnlyAStartedLibrary) {
  fake.setCode("nvmlInit_v2", -1, 9);
  Opened failed = open();
  (void)fake.log();
  failed.reader->Close();
  EXPECT_EQ(fake.log(), "");

  fake.reset();
  Opened started = open();
  (void)fake.log();
  started.reader->Close();
  EXPECT_EQ(fake.log(), "nvmlShutdown()\n");
  started.reader->Close();
  EXPECT_EQ(fake.log(), "");
  EXPECT_EQ(fake.calls("nvmlShutdown"), 1);
}

TEST_F(GpuTest, CloseAfterALostGPUMakesNoCall) {
  fake.setCount(1);
  Opened o = open();
  fake.setCode("nvmlDeviceGetCount_v2", -1, 15);
  (void)o.reader->Read();
  (void)fake.log();
  o.reader->Close();
  EXPECT_EQ(fake.log(), "");
}

TEST_F(GpuTest, ConcurrentReadsAndCloseNeverOverlapInTheLibrary) {
  fake.setCount(2);
  Opened o = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)o.reader->Read();
    });
  }
  threads.emplace_back([&] { o.reader->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.overlaps(), 0);
}

TEST(GpuLive, OpenGPUsAlwaysGivesAReader) {
  Opened o = OpenGPUs();
  ASSERT_NE(o.reader, nullptr);
  std::printf("gpus: %s\n", o.err.ok() ? "started" : o.err.text().c_str());
  EXPECT_LE(o.reader->Read().size(), 8u);
  o.reader->Close();
}

}  // namespace
}  // namespace velmora::collect
