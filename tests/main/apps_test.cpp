/*
 * Checks how ChooseApps settles the address of each of two applications and what it tells the
 * user. For each application a flag comes first, then a stored address, and only with neither are
 * the usual local addresses probed, in order, until one answers. Ollama is settled before ComfyUI,
 * so an error in its flag ends the call before anything happens for the other. The table cases use
 * a probe that records its calls, while the RealProbe tests send the product's probe to local HTTP
 * servers.
 */
#include "main/apps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collect/probe.h"
#include "fakes/answers.h"
#include "fakes/http_server.h"

namespace velmora::cli {
namespace {

using Opt = std::optional<std::string>;
using Lines = std::string;

const char kOllama[] = "http://127.0.0.1:11434";
const char kComfy1[] = "http://127.0.0.1:8188";
// The second address tried for ComfyUI, asked only when the first doesn't answer.
const char kComfy2[] = "http://127.0.0.1:8000";

const char kOllamaDown[] =
    "Ollama: not answering on http://127.0.0.1:11434, so it isn't watched. If it runs on this PC, "
    "start it, then run velmora-agent config --ollama http://127.0.0.1:11434\n";
const char kComfyDown[] =
    "ComfyUI: not answering on http://127.0.0.1:8188, so it isn't watched. If it runs on this PC, "
    "start it, then run velmora-agent config --comfy http://127.0.0.1:8188\n";

// A probe that answers yes for the addresses given and records every call.
struct FakeProbe {
  std::set<std::string> answering;
  std::vector<std::string> asked;  // "ollama <address>" / "comfy <address>"
  // Optional because a context may carry no deadline; the deadline test requires one on each call.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines;

  // The probe captures this object by pointer, so the FakeProbe must outlive the options and any
  // copy of them.
  ChooseOptions Options() {
    ChooseOptions o;
    o.probe = [this](const Context& ctx, App app, const std::string& address) {
      asked.push_back((app == App::kOllama ? "ollama " : "comfy ") + address);
      deadlines.push_back(ctx.Deadline());
      return answering.count(address) > 0;
    };
    return o;
  }
};

// One call of ChooseApps and all it should leave behind. A flag without a value was not given,
// while an empty one was given and means off. In stored, an empty address counts as nothing
// stored, so that application is probed again.
struct Case {
  const char* name;
  Opt ollama_flag, comfy_flag;
  Apps stored;
  std::set<std::string> answering;
  // The outcome: the two addresses, or the error's text.
  std::optional<Apps> want;
  // Compared only when want is empty; successful cases leave it "".
  std::string want_err;
  Lines out;
  std::vector<std::string> asked;
};

class Choose : public ::testing::TestWithParam<Case> {};

TEST_P(Choose, DecidesEachApplicationAndSaysSo) {
  const Case& c = GetParam();
  FakeProbe probe{c.answering, {}, {}};
  std::string out;
  AppFlags flags{c.ollama_flag, c.comfy_flag};
  // The callback appends, so out holds the lines of both applications in the order they were
  // decided.
  Result<Apps> got = ChooseApps(
      flags, c.stored, [&](std::string_view s) { out += s; }, probe.Options());
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->ollama, c.want->ollama);
    EXPECT_EQ(got->comfy, c.want->comfy);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want_err);
  }
  // Checked after a failure too: a bad ComfyUI flag comes to light when the Ollama line is already
  // written and its probe already made.
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(probe.asked, c.asked);
}

// The end of the error for either flag, from the closing quote of the refused value on. The cases
// put the flag's name, the opening quote and the value in front, so "OFF" gives --ollama: "OFF"
// followed by this text.
const char kNotAddress[] = "\" isn't an address like http://127.0.0.1:11434 (or off)";

// The meaning of {} depends on its place: no flag, nothing stored, no address answering, no probe
// expected, or, as the outcome, an expected error. Apps{"", ""} is different: a success with
// neither application watched. Flag values are tidied, so " off " is off and trailing slashes go,
// even two of them, while a stored address keeps its slash and isn't checked at all. "off" counts
// in lower case only. The names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choose,
    ::testing::Values(
        Case{"BothFound",
             {},
             {},
             {},
             {kOllama, kComfy1},
             Apps{kOllama, kComfy1},
             "",
             "Ollama: found at http://127.0.0.1:11434, so it's watched.\n"
             "ComfyUI: found at http://127.0.0.1:8188, so it's watched.\n",
             {"ollama http://127.0.0.1:11434", "comfy http://127.0.0.1:8188"}},
        Case{"OnlyComfyUIsSecondAddress",
             {},
             {},
             {},
             {kComfy2},
             Apps{"", kComfy2},
             "",
             std::string(kOllamaDown) +
                 "ComfyUI: found at http://127.0.0.1:8000, so it's watched.\n",
             {"ollama http://127.0.0.1:11434", "comfy http://127.0.0.1:8188",
              "comfy http://127.0.0.1:8000"}},
        // Both ComfyUI addresses are probed, the line names the first.
        Case{"NothingAnswers",
             {},
             {},
             {},
             {},
             Apps{"", ""},
             "",
             std::string(kOllamaDown) + kComfyDown,
             {"ollama http://127.0.0.1:11434", "comfy http://127.0.0.1:8188",
              "comfy http://127.0.0.1:8000"}},
        Case{"FlagsTakenWithoutProbes",
             " off ",
             "http://127.0.0.1:8188/",
             {"http://x:1", "http://y:2"},
             {kOllama, kComfy1},
             Apps{"", kComfy1},
             "",
             "Ollama: not watched.\nComfyUI: watched at http://127.0.0.1:8188.\n",
             {}},
        Case{"EmptyFlagIsOffToo",
             "",
             "http://192.168.1.30:8188/comfy//",
             {},
             {},
             Apps{"", "http://192.168.1.30:8188/comfy"},
             "",
             "Ollama: not watched.\nComfyUI: watched at http://192.168.1.30:8188/comfy.\n",
             {}},
        // A stored address is kept as it is, without a probe and without a line.
        Case{"StoredKept",
             {},
             {},
             {"http://10.0.0.5:11434/", "not even an address"},
             {kOllama, kComfy1},
             Apps{"http://10.0.0.5:11434/", "not even an address"},
             "",
             "",
             {}},
        Case{"StoredOffIsProbedAgain",
             {},
             {},
             {"", "http://10.0.0.5:8188"},
             {kOllama},
             Apps{kOllama, "http://10.0.0.5:8188"},
             "",
             "Ollama: found at http://127.0.0.1:11434, so it's watched.\n",
             {"ollama http://127.0.0.1:11434"}},
        // A failing Ollama flag leaves ComfyUI undecided: no line, no probe.
        Case{"UpperCaseOffFails",
             "OFF",
             {},
             {},
             {kComfy1},
             {},
             std::string("--ollama: \"OFF") + kNotAddress,
             "",
             {}},
        Case{"ComfyFlagFailsAfterOllamaIsDecided",
             {},
             "ftp://127.0.0.1:8188",
             {},
             {kOllama},
             {},
             std::string("--comfy: \"ftp://127.0.0.1:8188") + kNotAddress,
             "Ollama: found at http://127.0.0.1:11434, so it's watched.\n",
             {"ollama http://127.0.0.1:11434"}},
        Case{"BadBytesQuoted",
             "\xff\xfe",
             {},
             {},
             {},
             {},
             std::string("--ollama: \"\\xff\\xfe") + kNotAddress,
             "",
             {}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// With nothing answering, all three usual addresses are probed. They must share one deadline, so
// the limit covers the whole call and not each probe.
TEST(Choose, OneDeadlineForEveryProbeOfTheCall) {
  FakeProbe probe;
  ChooseOptions options = probe.Options();
  options.limit = std::chrono::seconds(5);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ChooseApps(
                  {}, {}, [](std::string_view) {}, options)
                  .has_value());
  const auto after = std::chrono::steady_clock::now();
  // A fatal check, because the lines below index the first deadline.
  ASSERT_EQ(probe.deadlines.size(), 3u);
  for (const auto& d : probe.deadlines) {
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, *probe.deadlines[0]);
  }
  // The deadline is set at some moment between before and after, so it must lie between those two
  // times plus the 5 second limit.
  EXPECT_GE(*probe.deadlines[0], before + std::chrono::seconds(5));
  EXPECT_LE(*probe.deadlines[0], after + std::chrono::seconds(5));
}

// The product's probe over real servers that stand in for the usual addresses.
class RealProbe : public ::testing::Test {
 protected:
  RealProbe() {
    ollama_.Route("/api/version", fakes::Answer(200, R"({"version":"0.5.7"})"));
    comfy_.Route("/system_stats", fakes::Answer(200, R"({"system":{},"devices":[{"name":"x"}]})"));
  }
  ChooseOptions Options(std::chrono::milliseconds limit) {
    ChooseOptions o;
    o.limit = limit;
    Probe real = AnswersProbe(collect::NewAppClient());
    // Leads the usual addresses to the test servers, both ComfyUI ones to the same server. An
    // address that isn't listed makes at() throw, so a probe can't reach a real application on the
    // machine.
    std::map<std::string, std::string> at{
        {kOllama, ollama_.Base()}, {kComfy1, comfy_.Base()}, {kComfy2, comfy_.Base()}};
    // The probe and the map are captured by value because both are locals that end with this
    // function.
    o.probe = [real, at](const Context& ctx, App app, const std::string& address) {
      return real(ctx, app, at.at(address));
    };
    return o;
  }
  fakes::HttpServer ollama_, comfy_;
};

TEST_F(RealProbe, AsksEachApplicationItsOwnQuestion) {
  std::string out;
  auto got = ChooseApps(
      {}, {}, [&](std::string_view s) { out += s; }, Options(std::chrono::seconds(5)));
  ASSERT_TRUE(got.has_value());
  // The result is the usual address that was asked for, not the test server's own.
  EXPECT_EQ(got->ollama, kOllama);
  EXPECT_EQ(got->comfy, kComfy1);
  ASSERT_EQ(ollama_.Requests().size(), 1u);
  EXPECT_EQ(ollama_.Requests()[0].target, "/api/version");
  // One request shows that probing stopped at the first answer; asking the second address would
  // have reached this server as well.
  ASSERT_EQ(comfy_.Requests().size(), 1u);
  EXPECT_EQ(comfy_.Requests()[0].target, "/system_stats");
}

TEST_F(RealProbe, APassedDeadlineEndsEveryProbe) {
  std::string out;
  // Both servers would answer, so the zero limit alone makes the probes fail. That isn't an error
  // of the call: it succeeds with both addresses empty and writes the two "not answering" lines.
  auto got = ChooseApps(
      {}, {}, [&](std::string_view s) { out += s; }, Options(std::chrono::milliseconds(0)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ollama, "");
  EXPECT_EQ(got->comfy, "");
  EXPECT_EQ(out, std::string(kOllamaDown) + kComfyDown);
}

}  // namespace
}  // namespace velmora::cli
