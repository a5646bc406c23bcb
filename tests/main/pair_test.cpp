/*
 * Runs the pair command against a local HTTP server and a fake system, then checks the error, the
 * printed lines, the stored file, the requests, the probes and the restarts. The fixture answers
 * the pairing path from fields that a test may change before a run. Together the cases pin an
 * order that protects the one-time code: the settings path is checked before the application lines
 * are printed, those lines come before the code is sent, and the save comes before the restart.
 * The last test covers the clean-up of a typed code on its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dashboard/client.h"
#include "fakes/answers.h"
#include "fakes/http_server.h"
#include "main/commands.h"
#include "main/fake_system.h"
#include "texts.h"

namespace velmora::cli {
namespace {

using testing::Capture;
using testing::FakeSystem;
using testing::Ran;
using Words = std::vector<std::string>;

// Printed when both applications are switched off by flag, whether as "off" or as an empty value.
const char kOff[] = "Ollama: not watched.\nComfyUI: not watched.\n";
const char* const kNew = testing::kInstallNext;
// Its token, name and Ollama address differ from what the tests pair with, so an untouched file or
// a kept address can be told from a newly written one. The ComfyUI address is empty on purpose: a
// stored empty address is probed again.
const char kOld[] =
    "{\n  \"dashboard\": \"https://old.example.com\",\n  \"token\": \"old-token\",\n"
    "  \"name\": \"old\",\n  \"ollama\": \"http://10.0.0.5:11434\",\n  \"comfy\": \"\"\n}\n";

// Builds the exact text a save writes, key order and indentation included, so a whole file can be
// compared at once. The values are pasted in without escaping, so pass only text that JSON would
// leave as it is.
std::string SettingsFile(const std::string& dashboard, const std::string& token,
                         const std::string& name, const std::string& ollama,
                         const std::string& comfy) {
  return "{\n  \"dashboard\": \"" + dashboard + "\",\n  \"token\": \"" + token +
         "\",\n  \"name\": \"" + name + "\",\n  \"ollama\": \"" + ollama + "\",\n  \"comfy\": \"" +
         comfy + "\"\n}\n";
}

class PairCommand : public ::testing::Test {
 protected:
  // The handler reads status_ and answer_ when a request arrives, not when the route is made, so a
  // test can set them any time before Run.
  PairCommand() {
    dash_.Route("/api/agents/pair", [this](const fakes::Recorded&) {
      fakes::Reply r;
      r.status = status_;
      r.body = answer_;
      return r;
    });
  }
  // sys_.get() is called inside the lambda, at the moment of the run, so what a test sets on sys_
  // beforehand counts.
  Ran Run(Words words) {
    return Capture([this](std::span<const std::string> w,
                          const Output& io) { return Pair(w, io, sys_.get()); },
                   words);
  }
  std::vector<std::string> CodesSent() const {
    std::vector<std::string> bodies;
    for (const auto& r : dash_.Requests()) bodies.push_back(r.body);
    return bodies;
  }

  FakeSystem sys_;
  fakes::HttpServer dash_;
  int status_ = 200;
  // The name differs from the host name sent in the request, "render-box", which shows that the
  // dashboard's choice is the one stored and printed.
  std::string answer_ =
      R"j({"token":"tok-1","name":"render-box (2)","reportPath":"/api/agents/report","intervalSeconds":5})j";
};

// With elevation off, a check in the other order would give the administrator error instead of the
// usage.
TEST_F(PairCommand, WordsOtherThanTwoGiveTheUsageBeforeTheElevationCheck) {
  sys_.elevated = false;
  // No word, one word, three words, and a flag with one word: flags don't count towards the two. A
  // code typed with a blank and left unquoted arrives as two words, so it is refused here and not
  // joined.
  for (const Words& w : {Words{}, Words{"https://velmora.example.com"},
                         Words{"https://velmora.example.com", "J4WN", "8TQC"},
                         Words{"--allow-http", "http://127.0.0.1:1"}}) {
    Ran r = Run(w);
    EXPECT_EQ(r.err.Text(),
              "give the dashboard's address and the pairing code: velmora-agent pair "
              "https://velmora.example.com J4WN-8TQC");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PairCommand, RefusedWithoutElevationBeforeAnythingElse) {
  sys_.elevated = false;
  sys_.Write(kOld);
  // The address and the --ollama value are both bad, so getting the elevation error proves that
  // neither was looked at first.
  Ran r = Run({"not an address", "code", "--ollama", "OFF"});
  EXPECT_EQ(r.err.Text(), testing::NeedsAdmin("Pairing"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sys_.File(), kOld);
}

TEST_F(PairCommand, FailuresBeforeTheDashboardIsAskedChangeNothing) {
  struct Case {
    Words words;
    std::string err;
    std::string out;
  };
  // The address of the running fake dashboard, so a request sent too early would be recorded and
  // fail the check after the loop.
  const std::string http = dash_.Base();
  const std::string usage =
      "Usage of pair:\n  -allow-http\n    \tallow an http dashboard address\n  -comfy value\n"
      "    \twhere ComfyUI is, or off\n  -ollama value\n    \twhere Ollama is, or off\n";
  for (const Case& c : {
           Case{{"--nope", http, "c"}, "flag provided but not defined: -nope", ""},
           Case{{http, "c"},
                http.substr(7) +
                    " is http, so the PC's token would cross the network unencrypted: use the "
                    "dashboard's https address (or add --allow-http if you mean it)",
                ""},
           Case{{"velmora.example.com:443", "c"},
                "\"velmora.example.com:443\" isn't the dashboard's address: give it like "
                "https://velmora.example.com",
                ""},
           Case{{http, "c", "--allow-http", "--ollama", "OFF"},
                "--ollama: \"OFF\" isn't an address like http://127.0.0.1:11434 (or off)",
                ""},
           Case{{http, "c", "--allow-http", "--ollama", "off", "--comfy", "ftp://x"},
                "--comfy: \"ftp://x\" isn't an address like http://127.0.0.1:11434 (or off)",
                "Ollama: not watched.\n"},
       }) {
    // Written again for each case, so that a case is judged against the old file whatever the one
    // before it did.
    sys_.Write(kOld);
    Ran r = Run(c.words);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.out, c.out);
    // Only the unknown flag writes to the error stream, the message followed by the usage. The
    // other failures just return their error.
    EXPECT_EQ(r.err_text, c.words[0] == "--nope" ? c.err + "\n" + usage : "");
    EXPECT_EQ(sys_.File(), kOld);
  }
  EXPECT_TRUE(dash_.Requests().empty());
  EXPECT_TRUE(sys_.probed.empty());
  EXPECT_EQ(sys_.restarts, 0);
}

// The outcome of the restart changes only the last line or the error; the pairing itself is
// complete by then in all four cases.
TEST_F(PairCommand, SendsTheCodeSavesAndTellsWhatComesNext) {
  struct Case {
    service::Restarted restart;
    std::string last;  // the last line, or the error
    bool fails;
  };
  for (const Case& c : {
           Case{testing::Restarts(false), kNew, false},
           // Not installed counts whatever else Restart says.
           Case{testing::Restarts(false, Error("no service manager")), kNew, false},
           Case{testing::Restarts(true), "The service restarted with the new token.\n", false},
           Case{testing::Restarts(true, Error("access denied")),
                "couldn't restart the service with the new token: access denied", true},
       }) {
    sys_.restart_answer = c.restart;
    // Flags stand before, between and after the two words, with one dash or two, and with the
    // value attached or separate. The address loses its path, the code its blanks and lower case,
    // and the ComfyUI address its final slash.
    Ran r = Run({"--ollama", "off", dash_.Base() + "/some/page/", "-allow-http", " j4wn\t8tqc ",
                 "--comfy=http://127.0.0.1:8188/"});
    const std::string lines =
        "Ollama: not watched.\nComfyUI: watched at http://127.0.0.1:8188.\n"
        "Paired: this PC is \"render-box (2)\" on the dashboard.\n";
    // A failed restart comes after the pairing lines, so they are printed all the same and just
    // the closing line gives way to the error.
    if (c.fails) {
      EXPECT_EQ(r.err.Text(), c.last);
      EXPECT_EQ(r.out, lines);
    } else {
      EXPECT_TRUE(r.err.Ok()) << r.err.Text();
      EXPECT_EQ(r.out, lines + c.last);
    }
    // Checked in the failing case too: the new token is saved before the restart is tried, so a
    // restart by hand would be enough to use it.
    EXPECT_EQ(sys_.File(),
              SettingsFile(dash_.Base(), "tok-1", "render-box (2)", "", "http://127.0.0.1:8188"));
  }
  // One for each run, also where no service is installed: the answer to the restart is what tells
  // the command that.
  EXPECT_EQ(sys_.restarts, 4);
  ASSERT_EQ(dash_.Requests().size(), 4u);
  const fakes::Recorded req = dash_.Requests()[0];
  EXPECT_EQ(req.target, "/api/agents/pair");
  // The code is sent cleaned, "J4WN8TQC" for " j4wn\t8tqc ", and the host name is the PC's own.
  EXPECT_EQ(req.body, R"({"agentVersion":"0.1.0","code":"J4WN8TQC","hostname":"render-box"})");
  // The code in the body takes the place of a token, which comes only with the answer.
  EXPECT_FALSE(req.HasHeader("Authorization"));
}

TEST_F(PairCommand, AFailedPairingLeavesTheOldFileAlone) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::ClosedPort());
  struct Case {
    const char* name;
    std::string dashboard;
    int status;
    std::string answer;
    std::string err;  // the whole text, or its start when it ends in ": "
    // What dashboard::Status finds in the error: the HTTP status when the dashboard refused, 0 for
    // the other failures.
    int dashboard_status;
  };
  const std::string reach = "couldn't reach the dashboard at " + dash_.Base() + ": ";
  // Just the refusal carries a status, 404. A 200 whose body has no token, or isn't JSON, is
  // reported as a failure to reach the dashboard and gives 0, the same as a port where nothing
  // listens.
  for (const Case& c : {
           Case{"Refused", dash_.Base(), 404,
                R"({"error":"that pairing code is unknown or used up","issues":[]})",
                "the dashboard answered 404: that pairing code is unknown or used up", 404},
           Case{"NoToken", dash_.Base(), 200, R"({"name":"x"})",
                reach + "the dashboard didn't send a token", 0},
           Case{"NotTheDashboard", dash_.Base(), 200, "<html></html>",
                reach + "that address answered, but not as the dashboard: is it the right one?", 0},
           Case{"NotAnswering", closed, 200, "", "couldn't reach the dashboard at " + closed + ": ",
                0},
       }) {
    SCOPED_TRACE(c.name);
    sys_.Write(kOld);
    status_ = c.status;
    answer_ = c.answer;
    // "--ollama=" has an empty value, which means off, so both lines read "not watched" and
    // nothing is probed.
    Ran r = Run({c.dashboard, "J4WN-8TQC", "--allow-http", "--ollama=", "--comfy", "off"});
    // The reason for a failed connection is the system's wording, so only the start is compared.
    // The size check then makes sure that some reason follows the colon.
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.Text().starts_with(c.err)) << r.err.Text();
      EXPECT_GT(r.err.Text().size(), c.err.size());
    } else {
      EXPECT_EQ(r.err.Text(), c.err);
    }
    EXPECT_EQ(dashboard::Status(r.err), c.dashboard_status);
    // The application lines come first, also when the pairing then fails.
    EXPECT_EQ(r.out, kOff);
    EXPECT_EQ(sys_.File(), kOld);
    // The stored token is still in the file during these runs, and no error may quote it.
    EXPECT_EQ(r.err.Text().find("old-token"), std::string::npos);
  }
  EXPECT_EQ(sys_.restarts, 0);
}

// A token that would break the settings file or every report's request was stored
// and failed later, far from its cause.
TEST_F(PairCommand, ATokenThisAgentCantUseIsRefusedAndNothingIsStored) {
  // The doubled backslashes reach the command as JSON escapes, so the control characters appear
  // only once the answer is decoded. "tok\xff" is a raw byte that isn't UTF-8, and 4097 characters
  // are one more than the longest token accepted.
  for (const std::string& token :
       {std::string("tok\\r\\nX-Injected: 1"), std::string("tok\\n"), std::string("tok\\u0000"),
        std::string("tok\\tx"), std::string("\\u001b[2J"), std::string("tok\\u007f"),
        std::string("tok\xff"), std::string(4097, 'x')}) {
    // Cut to 20 bytes so that the token of 4097 characters doesn't fill the failure message.
    SCOPED_TRACE(token.substr(0, 20));
    sys_.Write(kOld);
    answer_ = R"({"token":")" + token + R"(","name":"pc"})";
    Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http", "--ollama=off", "--comfy=off"});
    EXPECT_EQ(r.err.Text(), "the dashboard sent a token this agent can't use");
    EXPECT_EQ(r.out, kOff);
    EXPECT_EQ(sys_.File(), kOld);
  }
  EXPECT_EQ(sys_.restarts, 0);
  // As long a token as it takes.
  answer_ = R"({"token":")" + std::string(4096, 'x') + R"(","name":"pc"})";
  Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http", "--ollama=off", "--comfy=off"});
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(sys_.File(), SettingsFile(dash_.Base(), std::string(4096, 'x'), "pc", "", ""));
}

// A code is good for one pairing: it was spent before a save that was bound to fail.
TEST_F(PairCommand, WhatKeepsTheSettingsFromBeingSavedIsFoundBeforeTheCodeIsSpent) {
  // Makes the two obstacles: a plain file where a folder is needed, and a folder where the
  // settings file should be. The cases then meet the plain file as the parent and as the
  // grandparent of the settings file.
  config::testing::WriteBytes(sys_.dir.Path("afile"), "x");
  std::filesystem::create_directories(sys_.dir.Root() / "folder.json");
  const std::string afile = sys_.dir.Path("afile");
  struct Case {
    std::string path, err;
  } cases[] = {
      {sys_.dir.Path("folder.json"),
       sys_.dir.Path("folder.json") + " is a folder, not a settings file"},
      // It said "mkdir …/afile/: File exists".
      {sys_.dir.Path("afile/config.json"),
       "couldn't make " + afile + " private: " + afile + " isn't a folder"},
      {sys_.dir.Path("afile/sub/config.json"),
       "couldn't make " + sys_.dir.Path("afile/sub") + " private: " + afile + " isn't a folder"},
  };
  for (const Case& c : cases) {
    sys_.path = c.path;
    // No address flags are given, so a run that got past the path check would probe for both
    // applications and leave a trace in sys_.probed.
    Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http"});
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(dash_.Requests().empty());
  EXPECT_TRUE(sys_.probed.empty());
  EXPECT_EQ(config::testing::ReadBytes(afile), "x");
}

TEST_F(PairCommand, ASaveThatFailsAfterTheAnswerSaysTheCodeIsUsedUp) {
  sys_.Write(kOld);
  // Between the check and the save, a folder takes the settings file's place.
  const std::string path = sys_.path;
  // Takes over the fixture's route. The handler runs while the command waits for its answer, which
  // is after the path check and before the save. The folder it makes isn't empty, so the new file
  // can't be renamed over it.
  dash_.Route("/api/agents/pair", [this, path](const fakes::Recorded&) {
    std::filesystem::remove(config::testing::FromU8(path));
    std::filesystem::create_directories(config::testing::FromU8(path + "/inside"));
    fakes::Reply reply;
    reply.body = answer_;
    return reply;
  });
  Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http", "--ollama=off", "--comfy=off"});
  // Ends at "rename " because the paths and the system's reason come after it.
  const std::string want =
      "the pairing code is used up, but the settings couldn't be saved (get a new code on the "
      "dashboard and pair again): rename ";
  EXPECT_TRUE(r.err.Text().starts_with(want)) << r.err.Text();
  EXPECT_EQ(r.out, kOff);
  // Nothing was saved, so the service has no new token to pick up and isn't restarted.
  EXPECT_EQ(sys_.restarts, 0);
  // No temporary file is left beside what took the file's place.
  EXPECT_EQ(config::testing::Names(config::testing::U8(sys_.dir.Root())),
            std::set<std::string>{"config.json"});
  EXPECT_EQ(config::testing::Names(path), std::set<std::string>{"inside"});
}

// "Paired: this PC is …" quoted every character of a name of any length.
TEST_F(PairCommand, ALongNameIsCutWhereItIsShown) {
  // 300 letters and then U+202E, sent as a JSON escape. The shown name stops after 256 characters
  // with an ellipsis, so the last 44 letters and the U+202E don't appear, while the file holds
  // them all.
  answer_ = R"({"token":"tok-1","name":")" + std::string(300, 'n') + "\\u202e" + R"("})";
  Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http", "--ollama=off", "--comfy=off"});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.out, std::string(kOff) + "Paired: this PC is \"" + std::string(256, 'n') +
                       "\u2026\" on the dashboard.\n" + kNew);
  // The name is stored whole.
  EXPECT_EQ(sys_.File(),
            SettingsFile(dash_.Base(), "tok-1", std::string(300, 'n') + "\u202e", "", ""));
}

TEST_F(PairCommand, APassedDeadlineIsAFailureToReachTheDashboard) {
  // The limit is set on this System, so the test calls Pair with it directly and not through Run,
  // which would fetch another. With zero seconds the deadline has passed before an answer can
  // come. No file was written beforehand, so an empty File() means that nothing was stored.
  System s = sys_.get();
  s.pair_limit = std::chrono::seconds(0);
  Ran r = Capture([&](std::span<const std::string> w, const Output& io) { return Pair(w, io, s); },
                  {dash_.Base(), "c", "--allow-http", "--ollama=off", "--comfy=off"});
  EXPECT_TRUE(r.err.Text().starts_with("couldn't reach the dashboard at " + dash_.Base() + ": "))
      << r.err.Text();
  EXPECT_EQ(sys_.File(), "");
}

TEST_F(PairCommand, KeepsStoredAddressesAndProbesTheRest) {
  struct Case {
    const char* name;
    std::string old;
    std::vector<std::string> probed;
    std::string out;
    std::string ollama;
  };
  // ComfyUI is tried on two ports, 8188 and then 8000, but the advice names just the first.
  const std::string comfy_down =
      "ComfyUI: not answering on http://127.0.0.1:8188, so it isn't watched. If it runs on this "
      "PC, start it, then run velmora-agent config --comfy http://127.0.0.1:8188\n";
  for (const Case& c : {
           // The stored Ollama address isn't probed; the stored empty ComfyUI address is.
           Case{"Stored",
                kOld,
                {"http://127.0.0.1:8188", "http://127.0.0.1:8000"},
                comfy_down,
                "http://10.0.0.5:11434"},
           // A damaged file counts as none: both are probed afresh.
           Case{"Damaged",
                "{\"ollama\": \"http://10.0.0.5:11434\", \xff",
                {"http://127.0.0.1:11434", "http://127.0.0.1:8188", "http://127.0.0.1:8000"},
                "Ollama: found at http://127.0.0.1:11434, so it's watched.\n" + comfy_down,
                "http://127.0.0.1:11434"},
       }) {
    SCOPED_TRACE(c.name);
    sys_.Write(c.old);
    // The list grows from run to run, so it is emptied to hold this case's probes alone.
    sys_.probed.clear();
    sys_.answering = {"http://127.0.0.1:11434"};
    Ran r = Run({dash_.Base(), "J4WN-8TQC", "--allow-http"});
    ASSERT_TRUE(r.err.Ok()) << r.err.Text();
    EXPECT_EQ(sys_.probed, c.probed);
    EXPECT_EQ(r.out, c.out + "Paired: this PC is \"render-box (2)\" on the dashboard.\n" + kNew);
    EXPECT_EQ(sys_.File(), SettingsFile(dash_.Base(), "tok-1", "render-box (2)", c.ollama, ""));
  }
}

TEST(PairingCode, DropsWhiteSpaceAndUpperCases) {
  struct Case {
    std::string typed, sent;
  };
  // A hyphen stays, as the second case shows. Upper-casing touches ASCII letters only: in the case
  // with é, z becomes Z and é keeps its bytes. The literal with Unicode blanks is split before b,
  // c and d because a \x escape takes in every hex digit that follows, so "\xA0b" would be read as
  // one number.
  for (const Case& c : {
           Case{"j4wn 8tqc", "J4WN8TQC"},
           Case{"j4wn-8tqc", "J4WN-8TQC"},
           Case{"\tj4\nwn\r\v\f 8t", "J4WN8T"},
           Case{"a\xC2\xA0"
                "b\xE3\x80\x80"
                "c\xE2\x80\x83"
                "d\xC2\x85",
                "ABCD"},                            // Unicode blanks
           Case{"\xC3\xA9z\xff", "\xC3\xA9Z\xff"},  // other bytes stay as typed
           Case{"", ""},
       }) {
    EXPECT_EQ(PairingCode(c.typed), c.sent) << c.typed;
  }
}

}  // namespace
}  // namespace velmora::cli
