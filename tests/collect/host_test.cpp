/*
 * Tests how Host turns raw system answers into a report, mostly on a scripted system, so that
 * every number can be worked out by hand. A test fills a Script, builds a Host over a FakeSystem
 * that refers to it, and compares what Read returns. Building the Host already reads the two
 * registry keys and takes the first CPU sample, so the script must be filled before that;
 * hostname, memory, ticks and later CPU samples are fetched at each Read. The Script has to
 * outlive the Host. One last test runs against the real system and checks ranges instead of
 * values.
 */
#include "collect/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collect/host_system.h"

namespace velmora::collect {
namespace {

// What the fake system answers, and how many of its keys are open.
struct Script {
  std::optional<std::string> hostname = "pc-1";
  // The keys that exist and their text values.
  std::map<std::string, std::map<std::string, std::string>> keys;
  // One answer per GetSystemTimes call; a call beyond the end fails. A generator,
  // when set, answers instead.
  std::deque<std::optional<CpuTimes>> times;
  // Called in place of the queue, possibly from several threads at once, so what it captures must
  // allow for that.
  std::function<std::optional<CpuTimes>()> sampler;
  // Absent by default, which stands for a failed memory call.
  std::optional<MemoryStatus> memory;
  std::uint64_t ticks = 0;

  // Goes up in FakeSystem::OpenKey and down in ~FakeKey, so zero after a Host is built shows that
  // it let go of all the keys it opened.
  int open_keys = 0;
};

// Holds its own copy of the key's values, so changing Script::keys while a key is open does not
// alter what that key answers. The reference to the Script is needed for the count in the
// destructor.
class FakeKey final : public HostKey {
 public:
  FakeKey(Script& s, std::map<std::string, std::string> values)
      : s_(s), values_(std::move(values)) {}
  ~FakeKey() override { s_.open_keys--; }
  std::optional<std::string> Text(std::string_view name) override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Script& s_;
  std::map<std::string, std::string> values_;
};

class FakeSystem final : public HostSystem {
 public:
  explicit FakeSystem(Script& s) : s_(s) {}
  std::optional<std::string> HostName() override { return s_.hostname; }
  // A path missing from the script gives nullptr and leaves the count alone, since no FakeKey
  // exists to lower it again.
  std::unique_ptr<HostKey> OpenKey(std::string_view path) override {
    auto it = s_.keys.find(std::string(path));
    if (it == s_.keys.end()) return nullptr;
    s_.open_keys++;
    return std::make_unique<FakeKey>(s_, it->second);
  }
  // Takes answers from the front of the queue, one per call. An entry that is itself nullopt is a
  // scripted failure and is used up like any other, so failures can be placed between good
  // samples.
  std::optional<CpuTimes> SystemTimes() override {
    if (s_.sampler) return s_.sampler();
    if (s_.times.empty()) return std::nullopt;
    std::optional<CpuTimes> t = s_.times.front();
    s_.times.pop_front();
    return t;
  }
  std::optional<MemoryStatus> Memory() override { return s_.memory; }
  std::uint64_t TickCount() override { return s_.ticks; }

 private:
  Script& s_;
};

// A sample with the given idle time and total (kernel plus user); the kernel time
// holds the idle time and half of the rest.
CpuTimes At(std::uint64_t idle, std::uint64_t total) {
  // The total must not be below idle, or the unsigned subtraction wraps. Giving the remainder to
  // user time keeps the sum exact when the halving drops a unit: At(1015, 2016) has kernel 1015 +
  // 500 = 1515 and user 501, which add up to 2016.
  std::uint64_t kernel = idle + (total - idle) / 2;
  return CpuTimes{idle, kernel, total - kernel};
}

// Script::keys is indexed by std::string, so the key paths are kept in that form.
const std::string kVersion(kVersionKey);
const std::string kProcessor(kProcessorKey);

class HostTest : public ::testing::Test {
 protected:
  // Takes the first CPU sample from s_ at once, so set up s_ before calling this. The Host owns
  // the FakeSystem, which refers to the fixture's Script.
  std::unique_ptr<Host> Make() { return NewHostOn(std::make_unique<FakeSystem>(s_)); }
  Script s_;
};

TEST_F(HostTest, ReadFillsEveryFieldFromTheSystem) {
  s_.keys[kVersion] = {{"ProductName", "Windows 10 Pro"},
                       {"CurrentBuildNumber", "22631"},
                       {"DisplayVersion", "23H2"}};
  s_.keys[kProcessor] = {{"ProcessorNameString", "AMD Ryzen 9 7950X 16-Core Processor  "}};
  // The first sample is used when the Host is built, the second by Read. Between them 15 of 16
  // units are idle, so the load is 1/16 = 6.25 %, reported as 6.3.
  s_.times = {At(1000, 2000), At(1015, 2016)};
  s_.memory = MemoryStatus{34'359'738'368, 20'000'000'000};
  s_.ticks = 90'061'999;
  report::Host h = Make()->Read();
  EXPECT_EQ(h.Hostname, "pc-1");
  EXPECT_EQ(h.OS, "Windows 11 Pro 23H2");
  EXPECT_EQ(h.CPUModel, "AMD Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(h.CPUPercent, 6.3);
  EXPECT_EQ(h.MemTotalBytes, 34'359'738'368u);
  // Used memory is total minus available: 34,359,738,368 - 20,000,000,000.
  EXPECT_EQ(h.MemUsedBytes, 14'359'738'368u);
  // Ticks are milliseconds, and the last 999 of them are dropped, not rounded up to 90062.
  EXPECT_EQ(h.UptimeSeconds, 90061u);
}

TEST_F(HostTest, NamesAreReadAtStartAndTheRestOnEveryRead) {
  s_.keys[kVersion] = {{"ProductName", "Windows 10 Pro"}};
  s_.keys[kProcessor] = {{"ProcessorNameString", "CPU one"}};
  s_.memory = MemoryStatus{1000, 400};
  s_.ticks = 5000;
  auto host = Make();
  EXPECT_EQ(s_.open_keys, 0);  // every key closed again
  // What changes later: the names stay as they were at start, the rest follows.
  s_.keys[kVersion] = {{"ProductName", "Windows 10 Home"}};
  s_.keys[kProcessor] = {{"ProcessorNameString", "CPU two"}};
  // Two rounds with different values show that hostname, memory and uptime are fetched again each
  // time, not just once after the start.
  for (const char* name : {"pc-1", "pc-2"}) {
    s_.hostname = name;
    s_.memory->avail_phys -= 100;
    s_.ticks += 1000;
    report::Host h = host->Read();
    EXPECT_EQ(h.Hostname, name);
    EXPECT_EQ(h.OS, "Windows 10 Pro");
    EXPECT_EQ(h.CPUModel, "CPU one");
    EXPECT_EQ(h.MemUsedBytes, s_.memory->total_phys - s_.memory->avail_phys);
    EXPECT_EQ(h.UptimeSeconds, s_.ticks / 1000);
  }
  // Read must not have opened a key and kept it.
  EXPECT_EQ(s_.open_keys, 0);
}

// With nothing scripted, each reading fails on its own and Read still returns a report. The
// hostname has no absent state here and becomes an empty string; the other fields are nullopt. A
// tick count of zero counts as unknown.
TEST_F(HostTest, FailedReadingsLeaveTheirFieldsAbsent) {
  s_.hostname.reset();
  s_.ticks = 0;
  report::Host h = Make()->Read();
  EXPECT_EQ(h.Hostname, "");
  EXPECT_EQ(h.OS, std::nullopt);
  EXPECT_EQ(h.CPUModel, std::nullopt);
  EXPECT_EQ(h.CPUPercent, std::nullopt);
  EXPECT_EQ(h.MemTotalBytes, std::nullopt);
  EXPECT_EQ(h.MemUsedBytes, std::nullopt);
  EXPECT_EQ(h.UptimeSeconds, std::nullopt);
}

TEST_F(HostTest, UptimeIsCutToWholeSeconds) {
  s_.ticks = 999;  // not zero, so known: zero whole seconds
  EXPECT_EQ(Make()->Read().UptimeSeconds, 0u);
}

struct NameCase {
  const char* what;
  // nullopt leaves the value out of the key, whereas "" stores an empty one.
  std::optional<std::string> product, build, display;
  std::optional<std::string> want;
};

// The product name says "Windows 10" even on Windows 11, so the build number decides: from 22000
// on, the first "Windows 10" in the name becomes "Windows 11". A build that is not wholly a signed
// 64-bit decimal number leaves the name as it is. A display version that is present and not empty
// is appended after a space.
TEST_F(HostTest, WindowsName) {
  const NameCase cases[] = {
      {"11 by build", "Windows 10 Pro", "22631", "23H2", "Windows 11 Pro 23H2"},
      {"10 stays 10", "Windows 10 Pro", "19045", "22H2", "Windows 10 Pro 22H2"},
      {"just below", "Windows 10 Pro", "21999", std::nullopt, "Windows 10 Pro"},
      {"first build of 11", "Windows 10 Pro", "22000", std::nullopt, "Windows 11 Pro"},
      {"server", "Windows Server 2022 Datacenter", "26100", std::nullopt,
       "Windows Server 2022 Datacenter"},
      {"first occurrence only", "Windows 10 Windows 10", "22000", std::nullopt,
       "Windows 11 Windows 10"},
      {"inside a longer name", "Microsoft Windows 10 Enterprise", "22621", std::nullopt,
       "Microsoft Windows 11 Enterprise"},
      {"plus sign", "Windows 10 Pro", "+22000", std::nullopt, "Windows 11 Pro"},
      {"leading zeros", "Windows 10 Pro", "0022631", std::nullopt, "Windows 11 Pro"},
      {"negative", "Windows 10 Pro", "-22631", std::nullopt, "Windows 10 Pro"},
      {"leading space", "Windows 10 Pro", " 22631", std::nullopt, "Windows 10 Pro"},
      {"trailing space", "Windows 10 Pro", "22631 ", std::nullopt, "Windows 10 Pro"},
      {"not a number", "Windows 10 Pro", "22631a", std::nullopt, "Windows 10 Pro"},
      {"sign alone", "Windows 10 Pro", "+", std::nullopt, "Windows 10 Pro"},
      {"empty build", "Windows 10 Pro", "", std::nullopt, "Windows 10 Pro"},
      {"too large for 64 bits", "Windows 10 Pro", "99999999999999999999", std::nullopt,
       "Windows 10 Pro"},
      {"largest 64-bit", "Windows 10 Pro", "9223372036854775807", std::nullopt, "Windows 11 Pro"},
      {"no build", "Windows 10 Pro", std::nullopt, "22H2", "Windows 10 Pro 22H2"},
      {"empty display version", "Windows 10 Pro", "19045", "", "Windows 10 Pro"},
      {"no product name", std::nullopt, "22631", "23H2", std::nullopt},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    Script sc;
    // Indexing creates the key even if no value follows, so the last case tests a key without
    // ProductName; a missing key has a test of its own.
    auto& key = sc.keys[kVersion];
    if (c.product) key["ProductName"] = *c.product;
    if (c.build) key["CurrentBuildNumber"] = *c.build;
    if (c.display) key["DisplayVersion"] = *c.display;
    auto host = NewHostOn(std::make_unique<FakeSystem>(sc));
    EXPECT_EQ(host->Read().OS, c.want);
    EXPECT_EQ(sc.open_keys, 0);
  }
}

TEST_F(HostTest, NoVersionKeyMeansNoName) {
  s_.keys[kProcessor] = {{"ProcessorNameString", "x"}};
  EXPECT_EQ(Make()->Read().OS, std::nullopt);
}

// Runs of white space become one space and both ends are trimmed. The text is UTF-8, so the wider
// spaces span two or three bytes and must be matched as whole sequences; bytes that form no valid
// character are kept unchanged.
TEST_F(HostTest, CpuModelFoldsUnicodeWhiteSpace) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"  Intel(R) Core(TM)   i9-13900K  ", "Intel(R) Core(TM) i9-13900K"},
      {"      ", ""},
      {"", ""},
      {"\tA\r\n\v\fB\t", "A B"},
      {"A\xC2\xA0\xC2\x85"
       "B",
       "A B"},  // U+00A0, U+0085
      {"A\xE3\x80\x80"
       "B\xE2\x80\x83"
       "C",
       "A B C"},  // U+3000, U+2003
      {"A\xE1\x9A\x80"
       "B\xE2\x80\xA8\xE2\x80\xA9"
       "C\xE2\x80\xAF"
       "D\xE2\x81\x9F"
       "E",
       "A B C D E"},
      {"A\xE2\x80\x8B"
       "B",
       "A\xE2\x80\x8B"
       "B"},  // U+200B is not white space
      {"A\xE2\x80\x8C"
       "B",
       "A\xE2\x80\x8C"
       "B"},                                           // nor U+200C
      {"\xE2\x80 A", "\xE2\x80 A"},                    // a broken sequence is a word
      {"Prozessor\xC2\xAE X", "Prozessor\xC2\xAE X"},  // U+00AE stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Script sc;
    sc.keys[kProcessor] = {{"ProcessorNameString", c.raw}};
    auto host = NewHostOn(std::make_unique<FakeSystem>(sc));
    // A value that is blank or empty gives a present but empty model, unlike a missing value,
    // which gives nullopt.
    EXPECT_EQ(host->Read().CPUModel, std::optional<std::string>(c.want));
    EXPECT_EQ(sc.open_keys, 0);
  }
}

TEST_F(HostTest, CpuModelAbsentWithoutKeyOrValue) {
  EXPECT_EQ(Make()->Read().CPUModel, std::nullopt);
  s_.keys[kProcessor] = {{"Identifier", "x"}};
  EXPECT_EQ(Make()->Read().CPUModel, std::nullopt);
  EXPECT_EQ(s_.open_keys, 0);
}

// The load is the part of the elapsed total that was not idle, in percent. For example 1/2000 is
// 0.05 and rounds up to 0.1, while 1/2500 is 0.04 and becomes 0.
TEST_F(HostTest, CpuShareRoundsToOneDecimalHalvesUp) {
  struct Case {
    const char* what;
    CpuTimes before, after;
    double want;
  };
  // Near 2^62 neighbouring doubles are 1024 apart, so a difference of 15 or 16 survives only if
  // the counters are subtracted as integers before any conversion.
  constexpr std::uint64_t kBig = std::uint64_t{1} << 62;
  const Case cases[] = {
      {"1/16 busy", At(0, 0), At(15, 16), 6.3},
      {"1/8 busy", At(0, 0), At(7, 8), 12.5},
      {"all idle", At(500, 1000), At(600, 1100), 0},
      {"all busy", At(500, 1000), At(500, 1100), 100},
      {"1/3 busy", At(0, 0), At(2, 3), 33.3},
      {"2/3 busy", At(0, 0), At(1, 3), 66.7},
      {"1/2000 busy", At(0, 0), At(1999, 2000), 0.1},
      {"1/2500 busy", At(0, 0), At(2499, 2500), 0},
      // Kernel time includes idle time: 50 idle of 100, not of 150.
      {"kernel holds idle", CpuTimes{0, 0, 0}, CpuTimes{50, 80, 20}, 50},
      // Counts beyond a double's 53 bits still differ exactly.
      {"large counts", CpuTimes{kBig, 2 * kBig, 0}, CpuTimes{kBig + 15, 2 * kBig + 16, 0}, 6.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script sc;
    sc.times = {c.before, c.after};
    auto host = NewHostOn(std::make_unique<FakeSystem>(sc));
    EXPECT_EQ(host->Read().CPUPercent, c.want);
  }
}

// A load needs two samples with a growing total, idle time that did not go back, and no more idle
// than total growth. A sample that breaks this gives no load but still becomes the base for the
// next read; a failed call leaves the base alone. In the second case, keeping the old base would
// give 50 on the last read, as idle grew by 50 of 100; the replaced base gives 100.
TEST_F(HostTest, CpuSampleRules) {
  struct Case {
    const char* what;
    // The first answer goes to NewHost, the rest to one Read each.
    std::vector<std::optional<CpuTimes>> samples;
    std::vector<std::optional<double>> want;
  };
  // Left empty on purpose: an entry that makes the SystemTimes call fail.
  const std::optional<CpuTimes> fail;
  const Case cases[] = {
      {"the first read covers the time since start", {At(100, 1000), At(150, 1100)}, {50}},
      {"no time passed, then the sample is replaced",
       {At(100, 1000), At(150, 1000), At(150, 1100)},
       {std::nullopt, 100}},
      {"idle went backwards, then replaced",
       {At(500, 1000), At(400, 1100), At(450, 1200)},
       {std::nullopt, 50}},
      {"total went backwards, then replaced",
       {At(100, 1000), At(100, 900), At(100, 1000)},
       {std::nullopt, 100}},
      {"idle outgrew the total, then replaced",
       {At(100, 1000), At(300, 1100), At(350, 1200)},
       {std::nullopt, 50}},
      {"a failed call keeps the stored sample",
       {At(100, 1000), fail, At(200, 1200)},
       {std::nullopt, 50}},
      {"not primed at start: the first read primes",
       {fail, At(100, 1000), At(110, 1020)},
       {std::nullopt, 50}},
      {"failures never prime",
       {fail, fail, At(100, 1000), At(100, 1100)},
       {std::nullopt, std::nullopt, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script sc;
    sc.times.assign(c.samples.begin(), c.samples.end());
    auto host = NewHostOn(std::make_unique<FakeSystem>(sc));
    std::vector<std::optional<double>> got;
    // There is one expected value fewer than there are samples, because building the Host has
    // already used the first.
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(host->Read().CPUPercent);
    EXPECT_EQ(got, c.want);
  }
}

// Each CPU sample advances by the same step, so each call sees exactly one step
// (1/16 busy) only if taking and storing a sample is one step for the reader.
TEST_F(HostTest, ConcurrentReadsEachSeeOneConsistentStep) {
  std::atomic<std::uint64_t> n = 0;
  s_.sampler = [&] {
    // The increment is atomic, so no two calls share a k. Sample k has idle 15k and total 16k;
    // neighbouring samples thus differ by 15 idle units in 16.
    std::uint64_t k = ++n;
    return std::optional<CpuTimes>(CpuTimes{15 * k, 15 * k, k});
  };
  auto host = Make();
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // If a later sample were stored before an earlier one, the earlier one would seem to run
        // backwards and its read would have no load. An empty optional is unequal to 6.3, so that
        // counts as wrong too.
        if (host->Read().CPUPercent != 6.3) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One sample when the Host is built and one for each of the 16,000 reads: a read must not sample
  // twice or skip its sample.
  EXPECT_EQ(n.load(), 1u + 8 * 2000);
}

// The real system of this build: ranges, not values.
TEST(HostLive, ReadsThisMachine) {
  auto host = NewHost();
  // Wait, bounded, until the system's CPU times have moved past the sample NewHost
  // took, keeping a core busy meanwhile so that they do.
  auto probe = NewHostSystem();
  // Taken after NewHost took its own sample, so once the counters have moved past this one they
  // have also moved past the Host's.
  std::optional<CpuTimes> start = probe->SystemTimes();
  ASSERT_TRUE(start.has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Being volatile keeps the compiler from dropping the busy loop.
  volatile std::uint64_t sink = 0;
  for (;;) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    std::optional<CpuTimes> now = probe->SystemTimes();
    ASSERT_TRUE(now.has_value());
    // These mirror what Read needs for a load: a total that grew and idle time that did not fall.
    // Stopping earlier could leave CPUPercent absent and fail the test below.
    if (now->kernel + now->user > start->kernel + start->user && now->idle >= start->idle) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the CPU times never moved";
  }
  report::Host h = host->Read();
  std::printf("host: %s | os: %s | cpu: %s | load %.1f%% | mem %llu of %llu | up %llu s\n",
              h.Hostname.c_str(), h.OS.value_or("(none)").c_str(),
              h.CPUModel.value_or("(none)").c_str(), h.CPUPercent.value_or(-1),
              static_cast<unsigned long long>(h.MemUsedBytes.value_or(0)),
              static_cast<unsigned long long>(h.MemTotalBytes.value_or(0)),
              static_cast<unsigned long long>(h.UptimeSeconds.value_or(0)));
  EXPECT_FALSE(h.Hostname.empty());
  ASSERT_TRUE(h.CPUPercent.has_value());
  EXPECT_GE(*h.CPUPercent, 0);
  EXPECT_LE(*h.CPUPercent, 100);
  ASSERT_TRUE(h.MemTotalBytes.has_value());
  ASSERT_TRUE(h.MemUsedBytes.has_value());
  EXPECT_GT(*h.MemTotalBytes, 0u);
  EXPECT_LE(*h.MemUsedBytes, *h.MemTotalBytes);
  ASSERT_TRUE(h.UptimeSeconds.has_value());
  EXPECT_GT(*h.UptimeSeconds, 0u);
  // The model may be absent on some machines; where there is one, folding must have left no two
  // spaces in a row.
  if (h.CPUModel) {
    EXPECT_EQ(h.CPUModel->find("  "), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::collect
