/*
 * Checks the parsers that turn Linux system text into host facts: the distribution's name, the CPU
 * model, the CPU time counters and the memory sizes. Each parser is given literal text, so the
 * machine running the tests has no say in the results. When a line or number it needs is missing
 * or malformed, the parser must return nullopt, not a zero or a partial result.
 */
#include "collect/host_linux.h"

#include <gtest/gtest.h>

namespace velmora::collect::linuxhost {
namespace {

TEST(LinuxHost, PrettyNameUnquoted) {
  struct Case {
    const char* text;
    // An empty name and no name differ: PRETTY_NAME="" gives "", while a text without that key
    // gives nullopt.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"", "Say \"hi\" \\ $HOME"},
      {"# PRETTY_NAME=\"commented\"\nNAME=x\n", std::nullopt},
      {"NOT_PRETTY_NAME=\"x\"\n", std::nullopt},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME=\"crlf\"\r\n", "crlf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PrettyName(c.text), c.want);
  }
}

TEST(LinuxHost, ModelNameIsTheFirstProcessors) {
  const char* cpuinfo =
      "processor\t: 0\n"
      "vendor_id\t: GenuineIntel\n"
      "model\t\t: 183\n"
      "model name\t: 13th Gen Intel(R) Core(TM) i9-13900K\n"
      "\n"
      "processor\t: 1\n"
      "model name\t: other\n";
  // The value is what follows the colon, leading space included; nothing is trimmed at this stage.
  EXPECT_EQ(ModelName(cpuinfo), " 13th Gen Intel(R) Core(TM) i9-13900K");
  EXPECT_EQ(ModelName("processor\t: 0\nHardware\t: BCM2835\n"), std::nullopt);
}

TEST(LinuxHost, TimesFromTheCpuLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::optional<CpuTimes> t =
      Times("cpu  100 20 30 4000 50 6 7 8 900 1000\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t.has_value());
  // Idle is idle plus iowait, 4000 + 50. Kernel includes that sum and adds system, irq, softirq
  // and steal, giving 4101. The guest fields, 900 and 1000, enter no sum.
  EXPECT_EQ(t->idle, 4050u);
  EXPECT_EQ(t->kernel, 4050u + 30 + 6 + 7 + 8);
  EXPECT_EQ(t->user, 120u);
  // An old kernel's four fields.
  t = Times("cpu 1 2 3 4\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->idle, 4u);
  EXPECT_EQ(t->kernel, 7u);
  EXPECT_EQ(t->user, 3u);
  EXPECT_EQ(Times("cpu 1 2 3\n"), std::nullopt);
  EXPECT_EQ(Times("cpu 1 2 x 4\n"), std::nullopt);
  EXPECT_EQ(Times("cpu0 1 2 3 4\n"), std::nullopt);
  EXPECT_EQ(Times(""), std::nullopt);
}

TEST(LinuxHost, MemoryInBytes) {
  std::optional<MemoryStatus> m = Memory(
      "MemTotal:       32768000 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->total_phys, 32768000ull * 1024);
  EXPECT_EQ(m->avail_phys, 20000000ull * 1024);
  // MemFree does not stand in for a missing MemAvailable; the whole result is absent.
  EXPECT_EQ(Memory("MemTotal:       32768000 kB\nMemFree:         1000000 kB\n"), std::nullopt);
  EXPECT_EQ(Memory("MemTotal: lots kB\nMemAvailable: 1 kB\n"), std::nullopt);
}

}  // namespace
}  // namespace velmora::collect::linuxhost
