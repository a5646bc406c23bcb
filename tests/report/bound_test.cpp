/*
 * Checks how a report is brought within its limits: first the single rules for times, percentages,
 * ranges, integers, texts and lists, then Bound, which applies them to a whole report. Values out
 * of range become absent, or zero for some counts, percentages slightly over are clamped, and long
 * texts and lists are cut. The tests that vary single fields start from Full, set a field through
 * an accessor, call Bound and read the same field back. Messy breaks many limits at once for the
 * last test, where a second Bound must change nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "report/normalise.h"
#include "report/print.h"
#include "report/report.h"

namespace velmora::report {
namespace {

using namespace internal;

// NaN compares false with every number, so a check written as "below lo or above hi" would let it
// through. The tables hold it to make sure that it counts as outside.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// prefix and i. Built with append: GCC 12 at -O3 warns wrongly (-Wrestrict) about
// "m" + std::to_string(i).
std::string Numbered(const char* prefix, std::size_t i) {
  std::string s(prefix);
  s.append(std::to_string(i));
  return s;
}

// n counts pieces, not bytes: Repeat(kCJK, 64) is 192 bytes long. With n zero the result is empty.
std::string Repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A valid time is moved to UTC and loses its fraction: 14:38:31.837 at -07:00 is seven hours later
// in UTC, so 21:38:31Z, and 12:00 at +05:45 becomes 06:15Z. The year is judged after the move,
// which is why a time written in year 0 can pass when its offset carries it into year 1.
TEST(TimeText, NormalisesValidTimesAndRefusesTheRest) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"2026-05-01T12:00:00Z", "2026-05-01T12:00:00Z"},
      {"2024-06-04T14:38:31.837-07:00", "2024-06-04T21:38:31Z"},
      {"2026-05-01T12:00:00+02:00", "2026-05-01T10:00:00Z"},
      {"2026-05-01T12:00:00-00:00", "2026-05-01T12:00:00Z"},
      {"2026-05-01T12:00:00+05:45", "2026-05-01T06:15:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},       // into the next year
      {"2026-05-01T12:00:00.999999999Z", "2026-05-01T12:00:00Z"},  // dropped, not rounded
      {"2026-05-01T12:00:00.5Z", "2026-05-01T12:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},  // leap year
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},  // divisible by 400
      {"2026-05-01T23:59:59Z", "2026-05-01T23:59:59Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:01Z", "0001-01-01T00:00:01Z"},
      // The unset time, also when written in another zone or with a fraction (which
      // Time drops, so the text would read back as unset); a second later is not.
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T01:00:00+01:00", std::nullopt},
      {"0001-01-01T00:00:00.000000001Z", std::nullopt},
      {"0001-01-01T00:00:00.5Z", std::nullopt},
      // Inside 0 to 9999 as written, outside as a UTC moment, or back inside.
      {"0001-01-01T00:30:00+01:00", std::nullopt},
      {"9999-12-31T23:30:00-01:00", std::nullopt},
      {"0000-12-31T23:59:59-00:01", "0001-01-01T00:00:59Z"},
      {"0000-06-01T00:00:00Z", std::nullopt},
      // Not RFC 3339 date-times.
      {"", std::nullopt},
      {"2026-05-01 12:00:00", std::nullopt},
      {"2026-05-01T12:00:00", std::nullopt},
      {"2026-05-01t12:00:00Z", std::nullopt},
      {"2026-05-01T12:00:00z", std::nullopt},
      {"2026-05-01T12:00Z", std::nullopt},
      {"2026-05-01T12:00:00.Z", std::nullopt},
      {"2026-05-01T12:00:00.1234567890Z", std::nullopt},  // ten digits
      {"2026-05-01T12:00:00,5Z", std::nullopt},
      {"2026-05-01T12:00:00+0200", std::nullopt},
      {"2026-05-01T12:00:00+02", std::nullopt},
      {"2026-05-01T12:00:00+24:00", std::nullopt},
      {"2026-05-01T12:00:00+02:60", std::nullopt},
      {"2026-05-01T12:00:00Z ", std::nullopt},
      {" 2026-05-01T12:00:00Z", std::nullopt},
      {"2026-5-01T12:00:00Z", std::nullopt},
      {"+2026-05-01T12:00:00Z", std::nullopt},
      {"20260-05-01T12:00:00Z", std::nullopt},
      {"2026-05-01T1:00:00Z", std::nullopt},
      {"2026-0a-01T12:00:00Z", std::nullopt},
      {"not a time", std::nullopt},
      // Impossible dates and times.
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},  // divisible by 100 only
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-05-00T00:00:00Z", std::nullopt},
      {"2026-05-01T24:00:00Z", std::nullopt},
      {"2026-05-01T12:60:00Z", std::nullopt},
      {"2026-05-01T12:00:60Z", std::nullopt},
  };
  for (const Case& c : cases) {
    // std::optional has no stream operator of its own, so GoogleTest's printer puts the input into
    // the failure message.
    EXPECT_EQ(TimeText(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// The tolerance is on the upper side only: 100.4 and 101 become 100 and 101.01 becomes absent,
// while -0.1 is already refused. Tiny values such as 1e-300 are not rounded to zero.
TEST(Percent, KeepsZeroToHundredAndClampsUpToHundredAndOne) {
  struct Case {
    std::optional<double> in;
    std::optional<double> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {55.5, 55.5},
      {0, 0},
      {100, 100},
      {100.4, 100},
      {101, 100},
      {101.01, std::nullopt},
      {-0.1, std::nullopt},
      {kNaN, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {1e-300, 1e-300},
  };
  for (const Case& c : cases) EXPECT_EQ(Percent(c.in), c.want) << testing::PrintToString(c.in);
}

// Unlike Percent, Within never clamps: with limits of -50 and 150, a value of 150.1 becomes
// absent, not 150.
TEST(Within, InclusiveAtBothEndsAndNaNIsOutside) {
  struct Case {
    std::optional<double> in;
    double lo, hi;
    std::optional<double> want;
  } cases[] = {
      {-50, -50, 150, -50},
      {150, -50, 150, 150},
      {-50.1, -50, 150, std::nullopt},
      {150.1, -50, 150, std::nullopt},
      {kNaN, -50, 150, std::nullopt},
      {kInf, 0, 5000, std::nullopt},
      {0, 0, 5000, 0},
      {5000, 0, 5000, 5000},
      {-0.5, 0, 5000, std::nullopt},
      {5000.5, 0, 5000, std::nullopt},
      {std::nullopt, 0, 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Within(c.in, c.lo, c.hi), c.want) << testing::PrintToString(c.in);
  }
}

// ByteCount stops at 2 to the power 53, or 9007199254740992, up to which a double holds every
// integer exactly. Count refuses only negative numbers and has no upper limit short of the type's
// own.
TEST(ByteCountAndCount, RangesOfTheIntegers) {
  EXPECT_EQ(ByteCount(std::nullopt), std::nullopt);
  EXPECT_EQ(ByteCount(0), 0u);
  EXPECT_EQ(ByteCount(9007199254740992ULL), 9007199254740992ULL);
  // One past the limit is dropped, not lowered to it.
  EXPECT_EQ(ByteCount(9007199254740993ULL), std::nullopt);
  EXPECT_EQ(ByteCount(std::numeric_limits<std::uint64_t>::max()), std::nullopt);

  EXPECT_EQ(Count(std::nullopt), std::nullopt);
  EXPECT_EQ(Count(0), 0);
  EXPECT_EQ(Count(std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Count(-1), std::nullopt);
  EXPECT_EQ(Count(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

const std::string kCJK = "\xe6\xbc\xa2";          // U+6F22: three bytes, one unit
const std::string kAstral = "\xf0\x9f\x98\x80";   // U+1F600: four bytes, two units
const std::string kTwoBytes = "\xc3\xa9";         // U+00E9: two bytes, one unit
const std::string kReplacement = "\xef\xbf\xbd";  // a valid U+FFFD: one unit

// A character above U+FFFF takes two units and goes whole or not at all. After 63 letters such a
// character would end at unit 65, so a limit of 64 leaves just the letters. With a limit of 65, 32
// of them fill 64 units and the last unit stays unused.
TEST(Cut, CountsUtf16UnitsAndNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"64 letters stay", Repeat("a", 64), 64, Repeat("a", 64)},
      {"65 letters lose the last", Repeat("a", 65), 64, Repeat("a", 64)},
      {"a two-unit character does not straddle the end", Repeat("a", 63) + kAstral, 64,
       Repeat("a", 63)},
      {"a two-unit character that fits", Repeat("a", 62) + kAstral + "b", 64,
       Repeat("a", 62) + kAstral},
      {"units, not bytes", Repeat(kCJK, 64), 64, Repeat(kCJK, 64)},
      {"65 ideographs", Repeat(kCJK, 65), 64, Repeat(kCJK, 64)},
      {"two-byte letters", Repeat(kTwoBytes, 41), 40, Repeat(kTwoBytes, 40)},
      {"astral only", Repeat(kAstral, 33), 64, Repeat(kAstral, 32)},
      {"astral only, odd limit", Repeat(kAstral, 33), 65, Repeat(kAstral, 32)},
      {"a valid U+FFFD is one unit", Repeat(kReplacement, 65), 64, Repeat(kReplacement, 64)},
      {"every invalid byte is one unit", "\xff\xfe\x80zz", 4, "\xff\xfe\x80z"},
      {"a cut-off sequence is a unit per byte", "ab\xe6\xbc", 3, "ab\xe6"},
      {"a surrogate encoded in UTF-8 is invalid", "\xed\xa0\x80x", 3, "\xed\xa0\x80"},
      {"an overlong form is invalid", "\xc0\xafx", 2, "\xc0\xaf"},
      {"empty", "", 5, ""},
      {"a limit of zero", "abc", 0, ""},
      {"zero bytes are characters", std::string("a\0b", 3), 2, std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    // CutLength takes its limit in UTF-16 units but answers in bytes, so the result fits substr:
    // 64 ideographs within a limit of 64 give 192.
    EXPECT_EQ(c.in.substr(0, CutLength(c.in, c.n)), c.want) << c.name;
    // A text that has been cut must pass the same limit untouched; the idempotence of Bound rests
    // on this.
    EXPECT_EQ(CutLength(c.want, c.n), c.want.size()) << c.name << " (cut again)";
  }
}

TEST(First, KeepsAtMostNAndMakesAbsentEmpty) {
  using List = std::optional<std::vector<int>>;
  // An absent list and an empty one come out alike, so a caller gets a vector in both cases.
  EXPECT_EQ(First(List(), 3), std::vector<int>{});
  EXPECT_EQ(First(List(std::vector<int>{}), 3), std::vector<int>{});
  EXPECT_EQ(First(List({1, 2, 3}), 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(First(List({1, 2, 3, 4, 5}), 3), (std::vector<int>{1, 2, 3}));
  const List kept({7, 8});
  EXPECT_EQ(First(kept, 1), std::vector<int>{7});
  EXPECT_EQ(kept, List({7, 8}));  // the input is left alone
}

// A report with all sections and one entry in every list, all in range.
Report Full() {
  // The accessors in the tests below dereference these optionals and take entry 0 of the lists
  // without checking. Whatever they reach must be set here, or they would read an absent value or
  // an empty list.
  Report r;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Agent.Version = "0.1.0";
  r.Host = {.Hostname = "pc", .OS = "Windows 11 Pro", .CPUModel = "CPU", .CPUPercent = 5};
  r.GPUs = std::vector<GPU>{{.Index = 0, .Name = "GPU", .Driver = "551.86"}};
  r.Ollama = report::Ollama{.Reachable = true,
                            .Error = "e",
                            .Version = "0.3.12",
                            .Loaded = std::vector<Model>{{.Name = "m"}},
                            .Installed = 1};
  r.Comfy = report::Comfy{.Reachable = true,
                          .Error = "e",
                          .Version = "0.2",
                          .Running = std::vector<Job>{{.ID = "j"}},
                          .Recent = std::vector<Finished>{{.ID = "f"}}};
  return r;
}

TEST(Bound, CutsEveryTextToItsLimit) {
  struct Case {
    const char* name;
    // Returns a reference so that one accessor both sets the field and reads it back. The lambdas
    // spell out their return type because without it they would return a copy.
    std::function<std::string&(Report&)> field;
    std::size_t limit;
  } cases[] = {
      {"agent version", [](Report& r) -> std::string& { return r.Agent.Version; }, 40},
      {"hostname", [](Report& r) -> std::string& { return r.Host.Hostname; }, 64},
      {"os", [](Report& r) -> std::string& { return *r.Host.OS; }, 80},
      {"cpu model", [](Report& r) -> std::string& { return *r.Host.CPUModel; }, 80},
      {"gpu name", [](Report& r) -> std::string& { return (*r.GPUs)[0].Name; }, 80},
      {"gpu driver", [](Report& r) -> std::string& { return *(*r.GPUs)[0].Driver; }, 40},
      {"ollama error", [](Report& r) -> std::string& { return *r.Ollama->Error; }, 200},
      {"ollama version", [](Report& r) -> std::string& { return *r.Ollama->Version; }, 40},
      {"model name", [](Report& r) -> std::string& { return (*r.Ollama->Loaded)[0].Name; }, 120},
      {"comfy error", [](Report& r) -> std::string& { return *r.Comfy->Error; }, 200},
      {"comfy version", [](Report& r) -> std::string& { return *r.Comfy->Version; }, 40},
      {"job id", [](Report& r) -> std::string& { return (*r.Comfy->Running)[0].ID; }, 64},
      {"finished id", [](Report& r) -> std::string& { return (*r.Comfy->Recent)[0].ID; }, 64},
  };
  for (const Case& c : cases) {
    // Each half starts from a fresh report, so that one field's change can't hide or cause
    // another's.
    Report at = Full();
    c.field(at) = Repeat("<", c.limit);
    at.Bound();
    EXPECT_EQ(c.field(at), Repeat("<", c.limit)) << c.name << " at the limit";

    Report past = Full();
    // The two-unit character begins on the last allowed unit. For a limit of 40 the text is 39
    // letters, two units and an x, 42 in all; the character can't be split, so 39 letters remain.
    c.field(past) = Repeat("<", c.limit - 1) + kAstral + "x";
    past.Bound();
    EXPECT_EQ(c.field(past), Repeat("<", c.limit - 1)) << c.name << " past the limit";
  }
}

// Shows which rule each field gets: processor load, GPU load and fan follow Percent, with its
// clamp up to 101, while temperature must lie in -50 to 150 and both power values in 0 to 5000,
// with no clamp.
TEST(Bound, NumbersOutsideTheirRangesBecomeAbsent) {
  using Field = std::function<std::optional<double>&(Report&)>;
  const Field cpu = [](Report& r) -> std::optional<double>& { return r.Host.CPUPercent; };
  const Field load = [](Report& r) -> std::optional<double>& { return (*r.GPUs)[0].LoadPercent; };
  const Field fan = [](Report& r) -> std::optional<double>& { return (*r.GPUs)[0].FanPercent; };
  const Field temp = [](Report& r) -> std::optional<double>& { return (*r.GPUs)[0].TemperatureC; };
  const Field power = [](Report& r) -> std::optional<double>& { return (*r.GPUs)[0].PowerWatts; };
  const Field limit = [](Report& r) -> std::optional<double>& {
    return (*r.GPUs)[0].PowerLimitWatts;
  };
  struct Case {
    const char* name;
    // Refers to one of the accessors named above, so several rows can share it.
    const Field& field;
    std::optional<double> in, want;
  } cases[] = {
      {"cpu", cpu, 100.5, 100},
      {"cpu", cpu, 101.5, std::nullopt},
      {"cpu", cpu, kNaN, std::nullopt},
      {"load", load, 0, 0},
      {"load", load, 101, 100},
      {"load", load, -1, std::nullopt},
      {"fan", fan, 101, 100},
      {"fan", fan, 102, std::nullopt},
      {"temperature", temp, -50, -50},
      {"temperature", temp, 150, 150},
      {"temperature", temp, -50.1, std::nullopt},
      {"temperature", temp, 150.1, std::nullopt},
      {"temperature", temp, kNaN, std::nullopt},
      {"power", power, 0, 0},
      {"power", power, 5000, 5000},
      {"power", power, -0.5, std::nullopt},
      {"power", power, 5000.5, std::nullopt},
      {"power limit", limit, 5000, 5000},
      {"power limit", limit, 5000.5, std::nullopt},
      {"power limit", limit, -kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    Report r = Full();
    c.field(r) = c.in;
    r.Bound();
    EXPECT_EQ(c.field(r), c.want) << c.name << " " << testing::PrintToString(c.in);
  }
}

// Uptime is in the table too: its seconds follow the same rule as the byte counts.
TEST(Bound, ByteCountsAboveTwoToTheFiftyThreeBecomeAbsent) {
  using Field = std::function<std::optional<std::uint64_t>&(Report&)>;
  const Field fields[] = {
      [](Report& r) -> std::optional<std::uint64_t>& { return r.Host.MemUsedBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return r.Host.MemTotalBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return r.Host.UptimeSeconds; },
      [](Report& r) -> std::optional<std::uint64_t>& { return (*r.GPUs)[0].MemUsedBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return (*r.GPUs)[0].MemTotalBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return (*r.Ollama->Loaded)[0].SizeBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return (*r.Ollama->Loaded)[0].VRAMBytes; },
      [](Report& r) -> std::optional<std::uint64_t>& { return r.Comfy->VRAMBytes; },
  };
  // The accessors have no names, so a failure gives the position in the table above, counted from
  // 0.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    Report at = Full();
    fields[i](at) = kExactIntegerBound;
    at.Bound();
    EXPECT_EQ(fields[i](at), kExactIntegerBound) << "field " << i;

    // One above the bound makes the field absent; it is not lowered to the bound.
    Report past = Full();
    fields[i](past) = kExactIntegerBound + 1;
    past.Bound();
    EXPECT_EQ(fields[i](past), std::nullopt) << "field " << i;
  }
}

// A negative number has two outcomes. Installed and ContextLength become absent, which says that
// they aren't known, while Pending and Outputs fall back to 0.
TEST(Bound, NegativeCountsBecomeAbsentOrZero) {
  Report r = Full();
  r.Ollama->Installed = -1;
  (*r.Ollama->Loaded)[0].ContextLength = -1;
  r.Comfy->Pending = -3;
  (*r.Comfy->Recent)[0].Outputs = -1;
  r.Bound();
  EXPECT_EQ(r.Ollama->Installed, std::nullopt);
  EXPECT_EQ((*r.Ollama->Loaded)[0].ContextLength, std::nullopt);
  EXPECT_EQ(r.Comfy->Pending, 0);
  EXPECT_EQ((*r.Comfy->Recent)[0].Outputs, 0);

  // Zero and positive counts pass unchanged, so an Installed of 0 is not mistaken for an absent
  // one.
  r = Full();
  r.Ollama->Installed = 0;
  (*r.Ollama->Loaded)[0].ContextLength = 131072;
  r.Comfy->Pending = 5;
  (*r.Comfy->Recent)[0].Outputs = 4;
  r.Bound();
  EXPECT_EQ(r.Ollama->Installed, 0);
  EXPECT_EQ((*r.Ollama->Loaded)[0].ContextLength, 131072);
  EXPECT_EQ(r.Comfy->Pending, 5);
  EXPECT_EQ((*r.Comfy->Recent)[0].Outputs, 4);
}

TEST(Bound, TimesAreNormalised) {
  Report r = Full();
  (*r.Ollama->Loaded)[0].ExpiresAt = "2024-06-04T14:38:31.837-07:00";
  // A second model whose time can't be read at all.
  r.Ollama->Loaded->push_back({.Name = "n", .ExpiresAt = "in five minutes"});
  (*r.Comfy->Running)[0].StartedAt = "2026-05-01T14:00:00+02:00";
  (*r.Comfy->Recent)[0].FinishedAt = "2026-02-30T00:00:00Z";
  r.SentAt = "not checked";  // the collector writes it with Time
  r.Bound();
  EXPECT_EQ((*r.Ollama->Loaded)[0].ExpiresAt, "2024-06-04T21:38:31Z");
  // Only the time goes; the model that carried it stays in the list.
  EXPECT_EQ((*r.Ollama->Loaded)[1].ExpiresAt, std::nullopt);
  EXPECT_EQ((*r.Comfy->Running)[0].StartedAt, "2026-05-01T12:00:00Z");
  EXPECT_EQ((*r.Comfy->Recent)[0].FinishedAt, std::nullopt);
  EXPECT_EQ(r.SentAt, "not checked");
}

// Dereferences the list unchecked, so the caller must know that it is present.
std::vector<std::int64_t> Indexes(const Report& r) {
  std::vector<std::int64_t> out;
  for (const GPU& g : *r.GPUs) out.push_back(g.Index);
  return out;
}

// Valid indexes run from 0 to 15, and the order of the two steps matters. In the row of nine with
// 20 in front, dropping first leaves eight GPUs and all stay; cutting to eight first would leave
// only seven.
TEST(Bound, GpuListDropsBadIndexesThenKeepsTheFirstEight) {
  struct Case {
    const char* name;
    // The lowest 64-bit number is spelled as a subtraction in the table because its digits without
    // the sign don't fit the type.
    std::vector<std::int64_t> in;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"bad indexes", {0, 16, -1, 1}, {0, 1}},
      {"ten valid", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"nine with a bad first", {20, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"edges", {15, 0, -9223372036854775807 - 1, 9223372036854775807}, {15, 0}},
      {"none valid", {16, -1}, {}},
      {"repeated and unordered indexes stay", {3, 3, 1}, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    Report r = Full();
    // Replaces the GPU from Full with a list that is present and empty.
    r.GPUs.emplace();
    // The name repeats the index, so the check at the end of the loop shows that entries are kept
    // whole and not mixed up.
    for (std::int64_t i : c.in) r.GPUs->push_back({.Index = i, .Name = std::to_string(i)});
    r.Bound();
    // The list must stay present even when every entry is dropped, as with 16 and -1. Indexes
    // relies on it, so the test stops here if it doesn't.
    ASSERT_TRUE(r.GPUs.has_value()) << c.name;
    EXPECT_EQ(Indexes(r), c.want) << c.name;
    for (const GPU& g : *r.GPUs) EXPECT_EQ(g.Name, std::to_string(g.Index)) << c.name;
  }
}

// Nine entries go in so that cutting the list and bounding its entries happen in the same pass;
// each of the eight left must have its own fields bounded, down to the last.
TEST(Bound, EveryKeptGpuIsBounded) {
  Report r = Full();
  r.GPUs = std::vector<GPU>();
  for (int i = 0; i < 9; ++i) {
    r.GPUs->push_back(
        {.Index = i, .Name = Repeat("n", 81), .LoadPercent = 101, .TemperatureC = 200});
  }
  r.Bound();
  ASSERT_EQ(r.GPUs->size(), 8u);
  for (const GPU& g : *r.GPUs) {
    EXPECT_EQ(g.Name, Repeat("n", 80));
    EXPECT_EQ(g.LoadPercent, 100);
    EXPECT_EQ(g.TemperatureC, std::nullopt);
  }
}

TEST(Bound, ListsAreAlwaysPresentAndCutToTheirLength) {
  Report r;
  // The sections are created by hand since Bound doesn't add them; only the lists inside them are
  // filled in.
  r.Ollama.emplace();
  r.Comfy.emplace();
  r.Bound();
  EXPECT_EQ(r.GPUs, std::vector<GPU>{});
  EXPECT_EQ(r.Ollama->Loaded, std::vector<Model>{});
  EXPECT_EQ(r.Comfy->Running, std::vector<Job>{});
  EXPECT_EQ(r.Comfy->Recent, std::vector<Finished>{});
  // In the JSON an empty list is written as [] and not left out.
  EXPECT_NE(ToJSON(r).find(R"("loaded":[],)"), std::string::npos);

  struct Case {
    // The sizes lie at and just above each of the three limits: 32 loaded models, 16 running jobs
    // and 10 recent ones.
    std::size_t in, want;
  } sizes[] = {{40, 32}, {33, 32}, {32, 32}, {17, 16}, {16, 16}, {11, 10}, {10, 10}, {1, 1}};
  for (const Case& c : sizes) {
    Report big = Full();
    // The entries from Full must go first, or every list would hold one more than c.in.
    big.Ollama->Loaded->clear();
    big.Comfy->Running->clear();
    big.Comfy->Recent->clear();
    for (std::size_t i = 0; i < c.in; ++i) {
      big.Ollama->Loaded->push_back({.Name = Numbered("m", i)});
      big.Comfy->Running->push_back({.ID = Numbered("j", i)});
      big.Comfy->Recent->push_back({.ID = Numbered("f", i)});
    }
    big.Bound();
    // One size tests all three lists: 17 keeps 17 models but 16 running jobs and 10 recent ones.
    const std::size_t loaded = std::min<std::size_t>(c.in, 32),
                      running = std::min<std::size_t>(c.in, 16),
                      recent = std::min<std::size_t>(c.in, 10);
    // The sizes are asserted because back() on an empty list below would be undefined.
    ASSERT_EQ(big.Ollama->Loaded->size(), loaded) << c.in;
    ASSERT_EQ(big.Comfy->Running->size(), running) << c.in;
    ASSERT_EQ(big.Comfy->Recent->size(), recent) << c.in;
    // The last name shows that the cut takes the tail and keeps the order: of 40 models, the last
    // one left is m31.
    EXPECT_EQ(big.Ollama->Loaded->back().Name, Numbered("m", loaded - 1));
    EXPECT_EQ(big.Comfy->Running->back().ID, Numbered("j", running - 1));
    EXPECT_EQ(big.Comfy->Recent->back().ID, Numbered("f", recent - 1));
  }
}

TEST(Bound, NeverCreatesASectionAndLeavesTheRestAlone) {
  Report r;
  // An arbitrary number, to show that Bound neither checks nor resets this field.
  r.V = 7;
  r.State = State::kStopping;
  r.SentAt = "2026-05-01T12:00:00Z";
  r.Bound();
  EXPECT_EQ(r.Ollama, std::nullopt);
  EXPECT_EQ(r.Comfy, std::nullopt);
  EXPECT_EQ(r.V, 7);
  EXPECT_EQ(r.State, State::kStopping);
  EXPECT_EQ(r.Host.OS, std::nullopt);
  EXPECT_EQ(r.Host.CPUPercent, std::nullopt);

  Report full = Full();
  // An absent text must stay absent and not turn into an empty one.
  full.Ollama->Error.reset();
  (*full.Comfy->Recent)[0].OK = true;
  // Copied before Bound runs, so the comparison covers the whole report and not just chosen
  // fields.
  Report want = full;
  full.Bound();
  EXPECT_EQ(full, want);  // everything already in range
}

// Every kind of excess at once, so that a second pass would show any step that
// does not reach its own fixed point.
Report Messy() {
  Report r = Full();
  // 25 characters of two units each make 50 units; the limit of 40 leaves 20 of them.
  r.Agent.Version = Repeat(kAstral, 25);
  // Each invalid byte counts as one unit, so 64 of the 70 stay and the final "<" is lost.
  r.Host.Hostname = Repeat("\xff", 70) + "<";
  r.Host.OS = Repeat(kCJK, 90);
  r.Host.CPUPercent = 100.7;
  r.Host.MemUsedBytes = kExactIntegerBound + 1;
  r.GPUs = std::vector<GPU>();
  // Fourteen GPUs with indexes from -2 to 11: the two negative ones are dropped, and of the twelve
  // left the first eight stay, 0 to 7.
  for (int i = -2; i < 12; ++i) {
    r.GPUs->push_back({.Index = i,
                       .Name = Repeat("g", 100),
                       .Driver = Repeat(kAstral, 21),
                       .LoadPercent = 100.2,
                       .TemperatureC = kNaN,
                       .PowerWatts = 5000,
                       .FanPercent = -1});
  }
  // Every piece is a letter and a character that lacks its last byte. The limit of 200 units falls
  // inside the 67th piece, so the cut text still ends in an invalid byte that a second pass must
  // count the same way.
  r.Ollama->Error = Repeat("e\xe4\xb8", 100);
  r.Ollama->Loaded->assign(35, {.Name = Repeat("m", 121),
                                .SizeBytes = ~0ULL,
                                .ExpiresAt = "2024-06-04T14:38:31.837-07:00",
                                .ContextLength = -5});
  r.Ollama->Installed = -2;
  r.Comfy->Running->assign(20, {.ID = Repeat("j", 70), .StartedAt = "2026-05-01T12:00:00+01:00"});
  // Each ID is 80 units long and is cut to 32 characters, which fill the limit of 64 exactly. The
  // finishing time is the unset moment, so it becomes absent.
  r.Comfy->Recent->assign(
      12,
      {.ID = Repeat(kAstral, 40), .FinishedAt = "0001-01-01T00:00:00Z", .OK = true, .Outputs = -4});
  r.Comfy->Pending = -1;
  return r;
}

TEST(Bound, IsIdempotent) {
  Report once = Messy();
  once.Bound();
  Report twice = once;
  twice.Bound();
  // This would fail if a NaN survived the first pass, since NaN is not equal to itself; the
  // temperatures set to NaN in Messy must have become absent.
  EXPECT_EQ(twice, once);
  EXPECT_EQ(ToJSON(twice), ToJSON(once));

  // And it did cut: spot checks on the first pass.
  EXPECT_EQ(once.Agent.Version, Repeat(kAstral, 20));
  EXPECT_EQ(once.Host.Hostname, Repeat("\xff", 64));
  EXPECT_EQ(once.Host.CPUPercent, 100);
  EXPECT_EQ(once.GPUs->size(), 8u);
  EXPECT_EQ(once.GPUs->front().Index, 0);
  EXPECT_EQ(*once.GPUs->front().Driver, Repeat(kAstral, 20));
  EXPECT_EQ(once.Ollama->Error->size(), 200u);  // "e" and two bad bytes, 3 units each
  EXPECT_EQ(once.Comfy->Recent->front().FinishedAt, std::nullopt);
  EXPECT_EQ(once.Comfy->Running->front().StartedAt, "2026-05-01T11:00:00Z");
}

}  // namespace
}  // namespace velmora::report
