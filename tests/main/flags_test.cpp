/*
 * Checks how command words are split into flags and positional words, and the exact text written
 * when that fails. FlagSet::Parse reads flags up to the first positional word and returns the
 * rest; the free function Parse carries on past such words, so flags may stand before, between or
 * after them. Values go straight into the flags struct given when the set is built, and messages
 * go to a callback. Most tests use ParsePair, which gathers the words, flags and messages of one
 * run.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {
namespace {

// Flags are listed by name with one dash, though two are accepted as well. A flag that takes a
// text shows "value" after its name; the boolean one doesn't.
const char kPairUsage[] =
    "Usage of pair:\n"
    "  -allow-http\n"
    "    \tallow an http dashboard address\n"
    "  -comfy value\n"
    "    \twhere ComfyUI is, or off\n"
    "  -ollama value\n"
    "    \twhere Ollama is, or off\n";

const char kConfigUsage[] =
    "Usage of config:\n"
    "  -comfy value\n"
    "    \twhere ComfyUI is, or off\n"
    "  -ollama value\n"
    "    \twhere Ollama is, or off\n";

using Words = std::vector<std::string>;
using Opt = std::optional<std::string>;

// What one parse leaves behind: the positional words or the error, the text sent to the callback,
// and the flags.
struct Outcome {
  Result<Words> words;
  std::string diagnostics;
  PairFlags flags;
};

Outcome ParsePair(const Words& words) {
  Outcome o{Words{}, "", {}};
  // The set writes into o through the pointer and the reference, so o must exist first and outlive
  // the set.
  FlagSet fs = PairFlagSet(&o.flags, [&](std::string_view s) { o.diagnostics += s; });
  o.words = Parse(fs, words);
  return o;
}

// An address without a value means the flag wasn't given; "" means it was given with an empty
// value. The two must stay distinct.
struct Good {
  const char* name;
  Words words;
  Words positional;
  Opt ollama;
  Opt comfy;
  bool allow_http;
};

class ParseGood : public testing::TestWithParam<Good> {};

TEST_P(ParseGood, GivesPositionalWordsAndFlags) {
  const Good& c = GetParam();
  Outcome o = ParsePair(c.words);
  ASSERT_TRUE(o.words.has_value()) << o.words.error().Text();
  EXPECT_EQ(*o.words, c.positional);
  EXPECT_EQ(o.flags.apps.ollama, c.ollama);
  EXPECT_EQ(o.flags.apps.comfy, c.comfy);
  EXPECT_EQ(o.flags.allow_http, c.allow_http);
  // A successful parse writes nothing.
  EXPECT_EQ(o.diagnostics, "");
}

// A text flag without "=" takes the next word whatever it looks like: "--ollama --comfy x" sets
// ollama to "--comfy" and leaves x. A boolean flag takes a value only after "=", so "--allow-http
// false" is true with "false" left over. A double dash protects just the word after it. In "-- -x
// --comfy c -- --" the first makes -x positional, then reading resumes and sets comfy to c, and
// the next one makes the last "--" positional.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseGood,
    testing::Values(
        Good{"Nothing", {}, {}, {}, {}, false},
        Good{"FlagsBefore",
             {"--ollama", "http://o", "-allow-http", "https://d", "CODE"},
             {"https://d", "CODE"},
             "http://o",
             {},
             true},
        Good{"FlagsBetween",
             {"https://d", "-comfy=off", "--allow-http", "CODE"},
             {"https://d", "CODE"},
             {},
             "off",
             true},
        Good{"FlagsAfter",
             {"https://d", "CODE", "--comfy", "http://c", "-ollama", "off"},
             {"https://d", "CODE"},
             "off",
             "http://c",
             false},
        Good{"EqualsWithNothingGivesEmptyText", {"--ollama=", "-comfy="}, {}, "", "", false},
        Good{"OnlyTheFirstEqualsSplits", {"-ollama=http://o/?a=b"}, {}, "http://o/?a=b", {}, false},
        Good{"NextWordTakenEvenWithDashes",
             {"--ollama", "--comfy", "x"},
             {"x"},
             "--comfy",
             {},
             false},
        Good{"NextWordTakenEvenIfDoubleDash", {"-ollama", "--", "d"}, {"d"}, "--", {}, false},
        Good{"NextWordTakenEvenIfEmpty", {"-comfy", "", "d"}, {"d"}, {}, "", false},
        Good{"BoolNeverTakesTheNextWord", {"--allow-http", "false"}, {"false"}, {}, {}, true},
        Good{"RepeatedFlagKeepsTheLast",
             {"-ollama", "a", "d", "--ollama=b", "-allow-http", "-allow-http=0"},
             {"d"},
             "b",
             {},
             false},
        Good{"DoubleDashEndsFlagsForOneWord",
             {"--", "--ollama", "x"},
             {"--ollama", "x"},
             {},
             {},
             false},
        Good{"FlagAfterDashDashWordIsReadAgain",
             {"--", "-x", "--comfy", "c", "--", "--"},
             {"-x", "--"},
             {},
             "c",
             false},
        Good{"DoubleDashAtTheEnd", {"d", "--"}, {"d"}, {}, {}, false},
        Good{"LoneDashIsPositional", {"-", "--comfy", "c", "-"}, {"-", "-"}, {}, "c", false},
        Good{"NonAsciiWordsPass", {"--ollama=http://ö", "пара"}, {"пара"}, "http://ö", {}, false}),
    [](const testing::TestParamInfo<Good>& i) { return std::string(i.param.name); });

struct BoolValue {
  const char* text;
  bool value;
};

class ParseBoolValue : public testing::TestWithParam<BoolValue> {};

TEST_P(ParseBoolValue, AcceptsTheUsualSpellings) {
  // Set first, so that a "no" value is seen to clear it.
  Outcome o = ParsePair({"-allow-http", std::string("--allow-http=") + GetParam().text});
  ASSERT_TRUE(o.words.has_value()) << o.words.error().Text();
  EXPECT_EQ(o.flags.allow_http, GetParam().value);
}

// Besides the digits and single letters, a word counts in lower case, in capitals or with a
// capital first letter. "yes" and an empty value are refused, as the failing cases below show.
INSTANTIATE_TEST_SUITE_P(Flags, ParseBoolValue,
                         testing::Values(BoolValue{"1", true}, BoolValue{"t", true},
                                         BoolValue{"T", true}, BoolValue{"TRUE", true},
                                         BoolValue{"true", true}, BoolValue{"True", true},
                                         BoolValue{"0", false}, BoolValue{"f", false},
                                         BoolValue{"F", false}, BoolValue{"FALSE", false},
                                         BoolValue{"false", false}, BoolValue{"False", false}));

struct Bad {
  const char* name;
  Words words;
  std::string error;  // also the message line before the usage block
};

class ParseBad : public testing::TestWithParam<Bad> {};

TEST_P(ParseBad, WritesMessageAndUsageThenFails) {
  const Bad& c = GetParam();
  Outcome o = ParsePair(c.words);
  ASSERT_FALSE(o.words.has_value());
  EXPECT_EQ(o.words.error().Text(), c.error);
  // The callback gets the error's text, a line feed and the whole usage block, so a caller that
  // printed the error again would show it twice.
  EXPECT_EQ(o.diagnostics, c.error + "\n" + kPairUsage);
}

// Messages name a flag with one dash and without its value, so "--nope" and "-nope=1" both give
// -nope. A word with bad syntax is shown as typed instead. A refused boolean value is quoted with
// quotes, backslashes and line feeds escaped, which keeps the message on one line.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseBad,
    testing::Values(
        Bad{"NotDefined", {"--nope"}, "flag provided but not defined: -nope"},
        Bad{"NotDefinedNamedWithoutValue",
            {"d", "-nope=1"},
            "flag provided but not defined: -nope"},
        Bad{"NotDefinedCaseCounts", {"--Ollama", "x"}, "flag provided but not defined: -Ollama"},
        Bad{"MissingValue", {"https://d", "CODE", "--ollama"}, "flag needs an argument: -ollama"},
        Bad{"ThreeDashes", {"---x"}, "bad flag syntax: ---x"},
        Bad{"EqualsAfterOneDash", {"-=x"}, "bad flag syntax: -=x"},
        Bad{"EqualsAfterTwoDashes", {"d", "--=x"}, "bad flag syntax: --=x"},
        Bad{"OnlyThreeDashes", {"---"}, "bad flag syntax: ---"},
        Bad{"BadBool",
            {"--allow-http=yes"},
            "invalid boolean value \"yes\" for -allow-http: parse error"},
        Bad{"EmptyBool",
            {"-allow-http="},
            "invalid boolean value \"\" for -allow-http: parse error"},
        Bad{"BadBoolIsQuoted",
            {"--allow-http=a\"b\\c›\n"},
            "invalid boolean value \"a\\\"b\\\\c›\\n\" for -allow-http: parse error"}),
    [](const testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

// Asking for help also ends in an error, but no message line comes before the usage. Words after
// the request aren't read: in the last list the undefined -nope goes unmentioned. A value, as in
// "-h=1", makes no difference.
TEST(ParseHelp, WritesOnlyTheUsageBlock) {
  for (const Words& words : {Words{"-h"}, Words{"--h"}, Words{"-help"}, Words{"--help"},
                             Words{"d", "c", "-h=1"}, Words{"--ollama", "x", "--help", "-nope"}}) {
    SCOPED_TRACE(words.back());
    Outcome o = ParsePair(words);
    ASSERT_FALSE(o.words.has_value());
    EXPECT_EQ(o.words.error().Text(), "flag: help requested");
    // A caller can tell help from a real mistake with Is(), without comparing texts.
    EXPECT_TRUE(o.words.error().Is(FlagSet::HelpRequested()));
    EXPECT_EQ(o.diagnostics, kPairUsage);
  }
}

TEST(ParseHelp, AfterDoubleDashIsPositional) {
  Outcome o = ParsePair({"--", "-h"});
  ASSERT_TRUE(o.words.has_value());
  EXPECT_EQ(*o.words, Words{"-h"});
}

TEST(ConfigFlags, HaveOnlyTheApplicationAddresses) {
  AppFlags apps;
  std::string diagnostics;
  FlagSet fs = ConfigFlagSet(&apps, [&](std::string_view s) { diagnostics += s; });
  EXPECT_EQ(fs.Usage(), kConfigUsage);

  // "extra" is positional and "--comfy off" is complete, so the error comes from -ollama, which
  // has no word left to take.
  Result<Words> words = Parse(fs, Words{"extra", "--comfy", "off", "-ollama"});
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().Text(), "flag needs an argument: -ollama");
  EXPECT_EQ(diagnostics, std::string("flag needs an argument: -ollama\n") + kConfigUsage);

  // The callback appends, so the first failure's text must go before the same set is used again.
  diagnostics.clear();
  words = Parse(fs, Words{"--allow-http"});
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(diagnostics,
            std::string("flag provided but not defined: -allow-http\n") + kConfigUsage);
}

TEST(FlagSet, SetterErrorNamesTheFlagAndValue) {
  std::string diagnostics;
  FlagSet fs("x", [&](std::string_view s) { diagnostics += s; });
  // This setter refuses any value. Its error text ends the message, after the value and the flag's
  // name.
  fs.Text("n", "a number", [](const std::string&) { return Error("not a number"); });
  // The letter passes unchanged and the control byte is written as \x01.
  Result<Words> words = Parse(fs, Words{"-n", "ä\x01"});
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().Text(), "invalid value \"ä\\x01\" for flag -n: not a number");
  EXPECT_EQ(diagnostics,
            "invalid value \"ä\\x01\" for flag -n: not a number\n"
            "Usage of x:\n"
            "  -n value\n"
            "    \ta number\n");
}

TEST(FlagSet, ReadsOnlyTheFrontAndGivesTheRest) {
  PairFlags f;
  FlagSet fs = PairFlagSet(&f, [](std::string_view) {});
  // The result of FlagSet::Parse is a span over these words, so they need a name and must outlive
  // it.
  const Words words{"-comfy", "c", "d", "-ollama", "o"};
  Result<std::span<const std::string>> rest = fs.Parse(words);
  ASSERT_TRUE(rest.has_value());
  // Reading stopped at "d", so the -ollama after it is still an unread word and its flag stays
  // without a value.
  EXPECT_EQ(Words(rest->begin(), rest->end()), (Words{"d", "-ollama", "o"}));
  EXPECT_EQ(f.apps.comfy, "c");
  EXPECT_FALSE(f.apps.ollama.has_value());
}

}  // namespace
}  // namespace velmora::cli
