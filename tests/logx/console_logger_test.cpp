/*
 * Logs through a Console into a temporary file and compares the bytes read back with whole
 * expected lines. The fixture points the console at that file, at a clock the test sets and at the
 * UTC zone, which makes the time on each line predictable; Written() then rewinds the file and
 * returns all of it. The time zone belongs to the process, so the tests that change it put it
 * back. JournalLines is checked by itself, on plain text.
 */
#include "logx/console_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "fakes/clock.h"
#include "logx/zone.h"

namespace velmora::logx {
namespace {

using namespace std::chrono;

// 2026-05-01 14:03:22.987 UTC.
const system_clock::time_point kMoment = sys_days(2026y / May / 1) + 14h + 3min + 22s + 987ms;

// unique_ptr calls this only for a non-null pointer, so a failed tmpfile() doesn't reach fclose.
// Closing the stream also deletes the temporary file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetZone("UTC0");
    file_.reset(std::tmpfile());
    // A fatal failure in SetUp skips the test body, so no test logs through a null stream, which
    // would go to standard error.
    ASSERT_NE(file_, nullptr);
    // The console borrows the file and the clock. Both are declared before console_, so they are
    // destroyed after it.
    console_.W = file_.get();
    console_.clock = &clock_;
  }
  void TearDown() override { testing::SetZone(""); }

  // Everything written to the stream so far.
  std::string Written() {
    std::string out;
    // A stream open for update needs a repositioning call between a write and a read; rewind also
    // flushes what was just logged.
    std::rewind(file_.get());
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) out.append(buf, n);
    return out;
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  fakes::ManualClock clock_{fakes::ManualClock::time_point{}, kMoment};
  Console console_;
};

TEST_F(ConsoleTest, EachLevelWritesTimeBlankPrefixMessageAndLineFeed) {
  Logger& log = console_;
  log.Warning(
      "This PC is paused on the dashboard, so its reports are refused. Turn it back on from the "
      "dashboard.");
  log.Info("Reporting to the dashboard again.");
  log.Error("could not start");
  log.Info("");
  log.Info("Can't reach · 20 °C — ›");
  EXPECT_EQ(Written(),
            "14:03:22 warning: This PC is paused on the dashboard, so its reports are refused. "
            "Turn it back on from the dashboard.\n"
            "14:03:22 Reporting to the dashboard again.\n"
            "14:03:22 error: could not start\n"
            "14:03:22 \n"
            "14:03:22 Can't reach · 20 °C — ›\n");
}

// Into the journal: the priority instead of the time, the words as they are.
TEST_F(ConsoleTest, IntoTheJournalEachLineCarriesItsPriority) {
  console_.journal = true;
  console_.Info("Velmora agent 0.1.0 reporting to https://d as \"pc\".");
  console_.Warning("No GPU readings: no NVIDIA driver");
  // The line feed comes out as a backslash and an n, so the message can't start a second line
  // without a priority.
  console_.Error("bad\nforged");
  EXPECT_EQ(Written(),
            "<6>Velmora agent 0.1.0 reporting to https://d as \"pc\".\n"
            "<4>warning: No GPU readings: no NVIDIA driver\n"
            "<3>error: bad\\nforged\n");
}

TEST(JournalLines, EachLineStartsWithThePriority) {
  EXPECT_EQ(JournalLines("<3>", "error: this PC isn't paired yet\n"),
            "<3>error: this PC isn't paired yet\n");
  EXPECT_EQ(
      JournalLines("<3>", "flag needs an argument: -ollama\nUsage of config:\n  -comfy value"),
      "<3>flag needs an argument: -ollama\n<3>Usage of config:\n<3>  -comfy value");
  // Two line feeds end two empty lines; nothing follows the second, so there is no third priority.
  EXPECT_EQ(JournalLines("<3>", "\n\n"), "<3>\n<3>\n");
  EXPECT_EQ(JournalLines("<3>", ""), "");
}

// A dashboard's error text that tries to end the line, forge another one, clear
// the screen and set the window title stays on its own line, written out.
TEST_F(ConsoleTest, ControlCharactersInAMessageAreWrittenOut) {
  console_.Warning("bad\n14:03:23 Reporting to the dashboard again.\x1b[2J\x1b]0;owned\x07\r");
  // The explicit length of 4 keeps the NUL; without it the string would end after "nul".
  console_.Error(std::string("nul\0", 4));
  EXPECT_EQ(Written(),
            "14:03:22 warning: bad\\n14:03:23 Reporting to the dashboard again.\\x1b[2J"
            "\\x1b]0;owned\\x07\\r\n"
            "14:03:22 error: nul\\x00\n");
}

TEST_F(ConsoleTest, TimeOfDayHasTwoDigitsEachAndDropsTheFraction) {
  struct Case {
    system_clock::duration since_midnight;
    const char* want;
  } cases[] = {
      {7h + 5min + 9s, "07:05:09 x\n"},
      {23h + 59min + 59s + 999ms, "23:59:59 x\n"},
      {0s, "00:00:00 x\n"},
      {12h + 999999us, "12:00:00 x\n"},
  };
  std::string want;
  for (const Case& c : cases) {
    clock_.SetWall(sys_days(2026y / May / 1) + c.since_midnight);
    console_.Info("x");
    want += c.want;
  }
  EXPECT_EQ(Written(), want);
}

// The same moment shows the hours of the machine's zone, not UTC's.
TEST_F(ConsoleTest, TimeIsLocal) {
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"AAA-5:30", "19:33:22 x\n"},  // east of UTC
      {"BBB+7", "07:03:22 x\n"},     // west of UTC
      {"CCC-10", "00:03:22 x\n"},    // already the next day there
  };
  std::string want;
  for (const Case& c : cases) {
    // The zone changes between lines of one console, so the offset must be looked up for each
    // line: 14:03 plus 5:30 gives 19:33, minus 7 gives 07:03, and plus 10 wraps past midnight to
    // 00:03.
    testing::SetZone(c.zone);
    console_.Info("x");
    want += c.want;
  }
  EXPECT_EQ(Written(), want);
}

TEST_F(ConsoleTest, CopiesWriteToTheSameStream) {
  // Copied after SetUp has set the stream and the clock, so both objects append to one file in
  // call order.
  Console copy = console_;
  copy.Info("a");
  console_.Warning("b");
  EXPECT_EQ(Written(), "14:03:22 a\n14:03:22 warning: b\n");
}

TEST(Console, WithoutAStreamWritesToStandardError) {
  const fakes::ManualClock clock{fakes::ManualClock::time_point{}, kMoment};
  Console console;
  console.clock = &clock;
  testing::SetZone("UTC0");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  console.Warning("to stderr");
  std::fflush(stderr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // There is no fixture here to restore the zone, so the test does it before the checks.
  testing::SetZone("");
  EXPECT_EQ(err, "14:03:22 warning: to stderr\n");
  EXPECT_EQ(out, "");
}

TEST(Console, DefaultClockIsTheSystemClock) {
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  ASSERT_NE(file, nullptr);
  Console console;
  console.W = file.get();
  console.Info("now");
  std::rewind(file.get());
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, file.get());
  const std::string line(buf, n);
  // HH:MM:SS, a blank, the message: the exact time is the machine's.
  ASSERT_EQ(line.size(), 13u) << line;
  // The line is 8 characters of time, a blank, "now" and a line feed, 13 in all; within the time,
  // positions 2 and 5 are the colons.
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
    EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
  EXPECT_EQ(line.substr(2, 1), ":");
  EXPECT_EQ(line.substr(5, 1), ":");
  EXPECT_EQ(line.substr(8), " now\n");
}

}  // namespace
}  // namespace velmora::logx
