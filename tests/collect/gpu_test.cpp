/*
 * Drives the NVML reader against a fake library whose codes, values and names the tests script,
 * with a clock moved by hand. FakeNvml reaches the same library the reader loads, so what a test
 * sets is what the reader sees, and the log shows the reader's calls in order. That state outlives
 * a single test, so SetUp resets it before a reader is opened. Reading the log empties it, which
 * lets a test check the calls of one step at a time.
 */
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
  // Device -1 goes with entry points that take no device, such as nvmlInit_v2. A code stays in
  // force until it is set to 0 or the fake is reset.
  void (*set_code)(const char* entry, int device, int code);
  void (*set_count)(unsigned count);
  void (*set_driver)(const char* version);
  // The length is passed separately, so a name can lack the closing NUL or hold one in the middle.
  void (*set_name)(unsigned device, const char* bytes, unsigned length);
  void (*set_value)(unsigned device, const char* field, unsigned long long value);
  // Counts since the last reset. Reading the log doesn't lower it.
  int (*calls)(const char* entry);
  unsigned (*take_log)(char* buf, unsigned cap);
  int (*overlaps)();

  static FakeNvml At(const std::string& path) {
    // The braces set the pointers to null, so a library that can't be loaded gives a value whose
    // Ok() is false.
    FakeNvml f{};
    std::unique_ptr<NvmlLibrary> lib = LoadNvmlAt(path);
    if (!lib) return f;
    // Fn is taken from the field itself, so the cast follows the declared signature. A name that
    // isn't found leaves null for Ok() to catch.
    auto get = [&]<class Fn>(Fn& fn, const char* name) {
      Result<Proc> p = lib->Resolve(name);
      fn = p ? reinterpret_cast<Fn>(*p) : nullptr;
    };
    get(f.reset, "FakeNvmlReset");
    get(f.set_code, "FakeNvmlSetCode");
    get(f.set_count, "FakeNvmlSetCount");
    get(f.set_driver, "FakeNvmlSetDriver");
    get(f.set_name, "FakeNvmlSetName");
    get(f.set_value, "FakeNvmlSetValue");
    get(f.calls, "FakeNvmlCalls");
    get(f.take_log, "FakeNvmlTakeLog");
    get(f.overlaps, "FakeNvmlOverlaps");
    return f;
  }
  bool Ok() const {
    return reset && set_code && set_count && set_driver && set_name && set_value && calls &&
           take_log && overlaps;
  }

  // The calls since the last look, one "name(arguments)" a line.
  std::string Log() const {
    // The first call, without a buffer, gives the size needed. The second fills the string and
    // returns the length it is cut to.
    std::string s(take_log(nullptr, 0), '\0');
    s.resize(take_log(s.data(), static_cast<unsigned>(s.size())));
    return s;
  }
};

// The calls one started GPU's reading makes, in order.
std::string DeviceCalls(int i) {
  // The handle comes first because the readings need it. 96 is the size of the name buffer.
  std::string n = std::to_string(i);
  return "nvmlDeviceGetHandleByIndex_v2(" + n + ")\n" + "nvmlDeviceGetName(" + n + ",96)\n" +
         "nvmlDeviceGetUtilizationRates(" + n + ")\n" + "nvmlDeviceGetMemoryInfo(" + n + ")\n" +
         "nvmlDeviceGetTemperature(" + n + ",0)\n" + "nvmlDeviceGetPowerUsage(" + n + ")\n" +
         "nvmlDeviceGetEnforcedPowerLimit(" + n + ")\n" + "nvmlDeviceGetFanSpeed(" + n + ")\n";
}

// The log of a start that worked. The driver version is read here and not at each reading, so a
// log that begins with these lines shows a restart.
const std::string kStart = "nvmlInit_v2()\nnvmlSystemGetDriverVersion(80)\n";

std::vector<std::int64_t> Indices(const std::vector<report::GPU>& gpus) {
  std::vector<std::int64_t> out;
  for (const report::GPU& g : gpus) out.push_back(g.Index);
  return out;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the reset, which would call through a null pointer if the library had not
    // loaded. A failure here also skips the test's body.
    ASSERT_TRUE(fake_.Ok()) << "cannot load " << FAKE_NVML_PATH;
    fake_.reset();
  }
  Opened Open() { return OpenGPUsFrom(FAKE_NVML_PATH, clock_); }

  FakeNvml fake_ = FakeNvml::At(FAKE_NVML_PATH);
  fakes::ManualClock clock_;
};

TEST_F(GpuTest, StartsAndReadsEveryField) {
  fake_.set_count(2);
  // GPU 1 is the one scripted and checked, so a reader that asked for device 0 each time would be
  // found out.
  fake_.set_value(1, "util", 97);
  fake_.set_value(1, "memTotal", 25'757'220'864);
  fake_.set_value(1, "memUsed", 3'221'225'472);
  fake_.set_value(1, "temp", 71);
  fake_.set_value(1, "power", 287'654);
  fake_.set_value(1, "limit", 450'000);
  fake_.set_value(1, "fan", 64);
  fake_.set_name(1, "NVIDIA GeForce RTX 4090", 23);
  Opened o = Open();
  ASSERT_NE(o.reader, nullptr);
  EXPECT_TRUE(o.err.Ok()) << o.err.Text();
  EXPECT_EQ(fake_.Log(), kStart);

  std::vector<report::GPU> gpus = o.reader->Read();
  // The count is asked for again at each read, and one GPU is finished before the next begins.
  EXPECT_EQ(fake_.Log(), "nvmlDeviceGetCount_v2()\n" + DeviceCalls(0) + DeviceCalls(1));
  ASSERT_EQ(gpus.size(), 2u);
  const report::GPU& g = gpus[1];
  EXPECT_EQ(g.Index, 1);
  EXPECT_EQ(g.Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(g.Driver, "555.42.02");
  EXPECT_EQ(g.LoadPercent, 97);
  EXPECT_EQ(g.MemTotalBytes, 25'757'220'864u);
  EXPECT_EQ(g.MemUsedBytes, 3'221'225'472u);
  EXPECT_EQ(g.TemperatureC, 71);
  // 287,654 mW is 287.654 W, shown with one decimal.
  EXPECT_EQ(g.PowerWatts, 287.7);
  EXPECT_EQ(g.PowerLimitWatts, 450);
  EXPECT_EQ(g.FanPercent, 64);
  EXPECT_EQ(gpus[0].Index, 0);
  EXPECT_EQ(gpus[0].Name, "Fake GPU 0");
}

TEST_F(GpuTest, NoGPUsGivesAnEmptyList) {
  Opened o = Open();
  std::vector<report::GPU> gpus = o.reader->Read();
  EXPECT_TRUE(gpus.empty());
  EXPECT_EQ(fake_.Log(), kStart + "nvmlDeviceGetCount_v2()\n");
}

TEST_F(GpuTest, MissingEntryPointGivesNoGPUsAndNoCall) {
  // This library has a state and a log of its own, which the fixture's reset doesn't touch.
  FakeNvml nofan = FakeNvml::At(FAKE_NVML_NOFAN_PATH);
  ASSERT_TRUE(nofan.Ok());
  nofan.reset();
  nofan.set_count(1);
  Opened o = OpenGPUsFrom(FAKE_NVML_NOFAN_PATH);
  ASSERT_NE(o.reader, nullptr);
  ASSERT_FALSE(o.err.Ok());
  ASSERT_FALSE(o.err.Cause().Ok());
  EXPECT_EQ(o.err.Text(),
            std::string(NvmlFileName()) + " has no nvmlDeviceGetFanSpeed: " + o.err.Cause().Text());
  EXPECT_TRUE(o.reader->Read().empty());
  o.reader->Close();
  // The entry points are looked up before the library is started, so one missing name means no
  // start, and Close then has nothing to shut down.
  EXPECT_EQ(nofan.Log(), "");
}

// Open makes the first try at 0 s. Further tries happen inside Read, and the minute counts from
// the last failed try: the second comes at 60 s and the third, which works, at 120 s.
TEST_F(GpuTest, InitFailureRetriesOnceAMinute) {
  fake_.set_code("nvmlInit_v2", -1, 9);
  fake_.set_count(1);
  Opened o = Open();
  ASSERT_NE(o.reader, nullptr);
  EXPECT_EQ(o.err.Text(), "NVML didn't start (error 9)");
  EXPECT_EQ(fake_.Log(), "nvmlInit_v2()\n");

  EXPECT_TRUE(o.reader->Read().empty());
  clock_.Advance(59'999ms);
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake_.Log(), "");  // not before 60 s

  clock_.Advance(1ms);  // 60 s after the failed start: tried again, and it fails again
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake_.Log(), "nvmlInit_v2()\n");

  // The library would start from now on, but the reader must still wait out its minute.
  fake_.set_code("nvmlInit_v2", -1, 0);
  clock_.Advance(59'999ms);  // the next try is 60 s after that one
  EXPECT_TRUE(o.reader->Read().empty());
  EXPECT_EQ(fake_.Log(), "");
  clock_.Advance(1ms);  // and a start that works reads the GPUs in the same call
  EXPECT_EQ(Indices(o.reader->Read()), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(fake_.Log(), kStart + "nvmlDeviceGetCount_v2()\n" + DeviceCalls(0));
  // Started: no more starts, whatever the time.
  clock_.Advance(1h);
  (void)o.reader->Read();
  EXPECT_EQ(fake_.calls("nvmlInit_v2"), 3);
}

TEST_F(GpuTest, ReadsAtMostEightGPUs) {
  fake_.set_count(10);
  Opened o = Open();
  (void)fake_.Log();
  // Devices 8 and 9 are left out of the calls too, as the log below shows, and not just out of the
  // result.
  EXPECT_EQ(Indices(o.reader->Read()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  std::string want = "nvmlDeviceGetCount_v2()\n";
  for (int i = 0; i < 8; ++i) want += DeviceCalls(i);
  EXPECT_EQ(fake_.Log(), want);
}

TEST_F(GpuTest, AFailingHandleLeavesThatGPUOut) {
  fake_.set_count(3);
  fake_.set_code("nvmlDeviceGetHandleByIndex_v2", 1, 999);
  Opened o = Open();
  // GPU 2 keeps its index although GPU 1 is missing: the index is the library's number, not a
  // place in the list.
  EXPECT_EQ(Indices(o.reader->Read()), (std::vector<std::int64_t>{0, 2}));
  (void)fake_.Log();
  // 999 says nothing about NVML itself: no restart.
  EXPECT_EQ(Indices(o.reader->Read()), (std::vector<std::int64_t>{0, 2}));
  // rfind with position 0 tests how the text begins. The count comes first, so no start went
  // before it.
  EXPECT_EQ(fake_.Log().rfind("nvmlDeviceGetCount_v2()\n", 0), 0u);
}

// Codes 1 and 15 from the handle or the count mean that the library must be started again. Codes 3
// and 999 there don't, and neither do 1 and 15 from a reading. The restart waits for the next
// read, so the read that sees the code still reports the GPUs it can reach.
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
    fake_.reset();
    fake_.set_count(2);
    Opened o = Open();
    // Set after Open, so that the start itself works.
    fake_.set_code(c.entry, c.device, c.code);
    EXPECT_EQ(Indices(o.reader->Read()), c.first);
    fake_.set_code(c.entry, c.device, 0);
    (void)fake_.Log();
    // No time passes: a restart happens at once, before anything else.
    EXPECT_EQ(Indices(o.reader->Read()), (std::vector<std::int64_t>{0, 1}));
    std::string log = fake_.Log();
    EXPECT_EQ(log.rfind(c.restarts ? kStart : "nvmlDeviceGetCount_v2()\n", 0), 0u) << log;
  }
}

TEST_F(GpuTest, PowerRoundsHalvesAwayFromZero) {
  struct Case {
    unsigned milliwatts;
    double watts;  // draw, one decimal
    double limit;  // enforced limit, whole watts
  };
  // Draw and limit are both rounded from the milliwatts, not one from the other: 349,499 gives a
  // draw of 349.5 but a limit of 349, where rounding the draw again would give 350. 123,450 is
  // half of a tenth and goes up to 123.5. The last row is the largest 32-bit value, where adding a
  // half before dividing would wrap in 32 bits.
  const Case cases[] = {
      {123'456, 123.5, 123}, {123'449, 123.4, 123},
      {123'450, 123.5, 123}, {349'500, 349.5, 350},
      {349'499, 349.5, 349}, {350'000, 350, 350},
      {350'500, 350.5, 351}, {0, 0, 0},
      {50, 0.1, 0},          {49, 0, 0},
      {500, 0.5, 1},         {4'294'967'295, 4294967.3, 4294967},
  };
  fake_.set_count(1);
  Opened o = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliwatts);
    fake_.set_value(0, "power", c.milliwatts);
    fake_.set_value(0, "limit", c.milliwatts);
    std::vector<report::GPU> gpus = o.reader->Read();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].PowerWatts, c.watts);
    EXPECT_EQ(gpus[0].PowerLimitWatts, c.limit);
  }
}

TEST_F(GpuTest, NameFromItsBuffer) {
  fake_.set_count(3);
  const std::string full(96, 'N');  // fills the buffer, no NUL
  fake_.set_name(0, full.data(), 96);
  // 13 bytes: "RTX", the NUL and nine more. The name ends at the NUL, so what is left in the
  // buffer must not show.
  fake_.set_name(1, "RTX\0left over", 13);
  fake_.set_code("nvmlDeviceGetName", 2, 3);  // the fake still writes "Fake GPU 2"
  Opened o = Open();
  std::vector<report::GPU> gpus = o.reader->Read();
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].Name, full);
  EXPECT_EQ(gpus[1].Name, "RTX");
  // With a failing code the buffer's content is ignored and the fixed name is used.
  EXPECT_EQ(gpus[2].Name, "NVIDIA GPU");
}

TEST_F(GpuTest, AFailingReadingLeavesOnlyItsFieldsAbsent) {
  struct Case {
    const char* entry;
    std::vector<std::string> absent;
  };
  // The memory call fills two fields, so its failure takes both away.
  const Case cases[] = {
      {"nvmlDeviceGetUtilizationRates", {"load"}},
      {"nvmlDeviceGetMemoryInfo", {"memUsed", "memTotal"}},
      {"nvmlDeviceGetTemperature", {"temperature"}},
      {"nvmlDeviceGetPowerUsage", {"power"}},
      {"nvmlDeviceGetEnforcedPowerLimit", {"limit"}},
      {"nvmlDeviceGetFanSpeed", {"fan"}},
  };
  auto absent_of = [](const report::GPU& g) {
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
  fake_.set_count(2);
  Opened o = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fake_.set_code(c.entry, 1, 3);
    std::vector<report::GPU> gpus = o.reader->Read();
    // Lifted before the checks, so that the next case has a single failing entry point even if a
    // check fails here.
    fake_.set_code(c.entry, 1, 0);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(absent_of(gpus[0]), std::vector<std::string>{});
    EXPECT_EQ(absent_of(gpus[1]), c.absent);
    EXPECT_EQ(gpus[1].Name, "Fake GPU 1");
  }
}

TEST_F(GpuTest, DriverVersionSurvivesAFailedReread) {
  fake_.set_count(1);
  Opened o = Open();
  EXPECT_EQ(o.reader->Read().at(0).Driver, "555.42.02");
  // The GPU is lost; the restart cannot read the version this time.
  fake_.set_code("nvmlDeviceGetCount_v2", -1, 15);
  EXPECT_TRUE(o.reader->Read().empty());
  fake_.set_code("nvmlDeviceGetCount_v2", -1, 0);
  fake_.set_code("nvmlSystemGetDriverVersion", -1, 3);
  // A new version that can't be read tells the remembered text apart from a fresh one: the report
  // must still show the old.
  fake_.set_driver("999.99");
  EXPECT_EQ(o.reader->Read().at(0).Driver, "555.42.02");
  // A restart that reads it takes the new one.
  fake_.set_code("nvmlSystemGetDriverVersion", -1, 0);
  fake_.set_code("nvmlDeviceGetCount_v2", -1, 1);
  EXPECT_TRUE(o.reader->Read().empty());
  fake_.set_code("nvmlDeviceGetCount_v2", -1, 0);
  EXPECT_EQ(o.reader->Read().at(0).Driver, "999.99");
}

TEST_F(GpuTest, NoDriverVersionAtTheFirstStart) {
  fake_.set_count(1);
  fake_.set_code("nvmlSystemGetDriverVersion", -1, 3);
  Opened o = Open();
  // The version is optional. Failing to read it doesn't make the start a failed one.
  EXPECT_TRUE(o.err.Ok());
  std::vector<report::GPU> gpus = o.reader->Read();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Driver, std::nullopt);
}

TEST_F(GpuTest, CloseShutsDownOnlyAStartedLibrary) {
  fake_.set_code("nvmlInit_v2", -1, 9);
  Opened failed = Open();
  (void)fake_.Log();
  failed.reader->Close();
  EXPECT_EQ(fake_.Log(), "");

  fake_.reset();
  Opened started = Open();
  (void)fake_.Log();
  started.reader->Close();
  EXPECT_EQ(fake_.Log(), "nvmlShutdown()\n");
  // A second Close finds the library already shut down and calls nothing.
  started.reader->Close();
  EXPECT_EQ(fake_.Log(), "");
  EXPECT_EQ(fake_.calls("nvmlShutdown"), 1);
}

TEST_F(GpuTest, CloseAfterALostGPUMakesNoCall) {
  fake_.set_count(1);
  Opened o = Open();
  fake_.set_code("nvmlDeviceGetCount_v2", -1, 15);
  (void)o.reader->Read();
  (void)fake_.Log();
  // The read above got code 15 and gave up the started state, so there is no start left for Close
  // to undo.
  o.reader->Close();
  EXPECT_EQ(fake_.Log(), "");
}

// The library must be entered by one thread at a time, and the fake counts calls that meet another
// still inside. Close runs at an unknown moment among 800 reads, so a read may also find the
// reader already closed and must cope with that.
TEST_F(GpuTest, ConcurrentReadsAndCloseNeverOverlapInTheLibrary) {
  fake_.set_count(2);
  Opened o = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)o.reader->Read();
    });
  }
  threads.emplace_back([&] { o.reader->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake_.overlaps(), 0);
}

// Uses whatever driver the machine has, so it checks just what holds with a GPU or without one:
// there is a reader, and it gives at most eight GPUs.
TEST(GpuLive, OpenGPUsAlwaysGivesAReader) {
  Opened o = OpenGPUs();
  ASSERT_NE(o.reader, nullptr);
  std::printf("gpus: %s\n", o.err.Ok() ? "started" : o.err.Text().c_str());
  EXPECT_LE(o.reader->Read().size(), 8u);
  o.reader->Close();
}

}  // namespace
}  // namespace velmora::collect
