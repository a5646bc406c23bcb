/*
 * Runs the command line's dispatcher on lists of words and compares its exit status and both
 * output streams with exact text. The streams are callbacks that append to strings, so no process
 * is started. Separate tests cover the help text, the choice of the settings path and the check
 * for administrator rights.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "texts.h"

namespace velmora::cli {
namespace {

using testing::kHelp;

using Words = std::vector<std::string>;

// Runs the dispatcher with both streams captured.
struct Captured {
  // No case expects -1, so it can't pass for a status that Dispatch returned.
  int status = -1;
  std::string out;
  std::string err;
};

Captured DispatchCaptured(const Words& words) {
  Captured r;
  // The callbacks refer to r, so they are valid only during this call.
  Output io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; }};
  r.status = Dispatch(words, io);
  return r;
}

TEST(Help, IsTheTextByteForByte) { EXPECT_EQ(HelpText(), kHelp); }

struct Case {
  const char* name;
  Words words;
  int status;
  std::string out;
  std::string err;
};

class Dispatch : public ::testing::TestWithParam<Case> {};

TEST_P(Dispatch, WritesAndExits) {
  const Case& c = GetParam();
  Captured r = DispatchCaptured(c.words);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// The first word alone decides: what follows help or version is ignored, even an unknown flag. Any
// other word, the empty one included, gives status 1 and one line on the error stream. That line
// quotes the word with quotes, backslashes and control characters escaped, so a tab becomes \t and
// byte 7F becomes \x7f, while valid UTF-8 stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Words, Dispatch,
    ::testing::Values(
        Case{"NoWord", {}, 0, kHelp, ""}, Case{"Help", {"help"}, 0, kHelp, ""},
        Case{"DashH", {"-h", "--nope"}, 0, kHelp, ""},
        Case{"DashDashHelp", {"--help", "pair", "x"}, 0, kHelp, ""},
        Case{"Version", {"version"}, 0, "0.1.0\n", ""},
        Case{"VersionIgnoresTheRest", {"version", "--nope", "x"}, 0, "0.1.0\n", ""},
        Case{"CaseCounts",
             {"HELP"},
             1,
             "",
             "error: there's no \"HELP\" command: see velmora-agent help\n"},
        Case{"VersionCaseCounts",
             {"Version"},
             1,
             "",
             "error: there's no \"Version\" command: see velmora-agent help\n"},
        Case{"EmptyWord", {""}, 1, "", "error: there's no \"\" command: see velmora-agent help\n"},
        Case{"DashDash",
             {"--"},
             1,
             "",
             "error: there's no \"--\" command: see velmora-agent help\n"},
        Case{"QuotedAndEscaped",
             {"a\"b\\c\xE2\x80\xBA\t\x7F"},
             1,
             "",
             "error: there's no \"a\\\"b\\\\c\xE2\x80\xBA\\t\\x7f\" command: see velmora-agent "
             "help\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ConfigPath, TakesTheVariableUnchangedWhenSet) {
  std::map<std::string, std::string> env{{"VELMORA_AGENT_CONFIG", " D:\\x y\\c.json "},
                                         {"ProgramData", "E:\\Data"}};
  // Indexing the map gives "" for a missing name, so an unset variable and an empty one look the
  // same to ConfigPath.
  auto getenv = [&](std::string_view name) { return env[std::string(name)]; };
  EXPECT_EQ(ConfigPath(getenv), " D:\\x y\\c.json ");
  env["VELMORA_AGENT_CONFIG"] = "";
  EXPECT_EQ(ConfigPath(getenv), config::DefaultPath());
  env.erase("VELMORA_AGENT_CONFIG");
  EXPECT_EQ(ConfigPath(getenv), config::DefaultPath());
}

TEST(NeedAdmin, NamesTheAction) {
  EXPECT_TRUE(NeedAdmin("Pairing", true).Ok());
  // Without the rights the action's name goes into the error text; with them the returned Error is
  // Ok.
  Error e = NeedAdmin("Pairing", false);
  EXPECT_EQ(e.Text(), testing::NeedsAdmin("Pairing"));
}

}  // namespace
}  // namespace velmora::cli
