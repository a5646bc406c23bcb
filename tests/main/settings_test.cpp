/*
 * Checks the command that shows or changes the stored settings, and the printing it relies on. A
 * table of cases runs Configure on a fake system and compares the error, the output, the file
 * afterwards and the number of restarts, so each case also states what must stay untouched. The
 * tests of PrintConfig then pass settings straight in and look at the text, mainly at how a name
 * chosen elsewhere is made fit for a terminal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/commands.h"
#include "main/fake_system.h"
#include "texts.h"

namespace velmora::cli {
namespace {

using testing::Capture;
using testing::FakeSystem;
using testing::Ran;
using testing::Restarts;
using Words = std::vector<std::string>;

// A PC that watches Ollama only, with a token that must never show.
const char kOllamaOnly[] =
    "{\n  \"dashboard\": \"https://velmora.example.com\",\n  \"token\": \"SECRET-token\",\n"
    "  \"name\": \"render-box\",\n  \"ollama\": \"http://127.0.0.1:11434\",\n  \"comfy\": "
    "\"\"\n}\n";
// How kOllamaOnly is shown: the empty ComfyUI address reads as off, and the token gets no line at
// all.
const char kShown[] =
    "Dashboard: https://velmora.example.com\nName there: render-box\nOllama: "
    "http://127.0.0.1:11434\nComfyUI: off\n";
const char kNotPaired[] =
    "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first";

// One run of the command: the state before it, the words given, and all that may be seen or
// changed afterwards.
struct Case {
  const char* name;
  std::string file;  // "" for none
  bool elevated;
  service::Restarted restart;
  Words words;
  std::string err;
  std::string out;
  // Compared as a whole, so a refused change must leave the same bytes. "" means that there is
  // still no file.
  std::string after;  // the file afterwards
  int restarts;
};

class ConfigureCommand : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigureCommand, ShowsOrChanges) {
  const Case& c = GetParam();
  FakeSystem sys;
  sys.elevated = c.elevated;
  sys.restart_answer = c.restart;
  if (!c.file.empty()) sys.Write(c.file);
  Ran r = Capture(
      [&](std::span<const std::string> w, const Output& io) { return Configure(w, io, sys.get()); },
      c.words);
  EXPECT_EQ(r.err.Text(), c.err);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(sys.File(), c.after);
  EXPECT_EQ(sys.restarts, c.restarts);
  // Unlike pairing, this command takes addresses as given and doesn't look for the applications.
  EXPECT_TRUE(sys.probed.empty());
  // The token in the test files contains SECRET, so one search over output and error covers every
  // case, the failing ones included.
  EXPECT_EQ((r.out + r.err.Text()).find("SECRET"), std::string::npos);
}

std::string WithComfy(std::string file, const std::string& ollama, const std::string& comfy) {
  auto put = [&](const std::string& key, const std::string& value) {
    const std::string from = "\"" + key + "\": \"";
    const std::size_t at = file.find(from) + from.size();
    file.replace(at, file.find('"', at) - at, value);
  };
  put("ollama", ollama);
  put("comfy", comfy);
  return file;
}

// An address whose flag isn't given keeps its stored value. ComfyOff changes nothing in the file,
// yet it still saves and restarts. Changes counts one restart although no service is installed.
// NeverPairedWithFlags isn't elevated but gets the pairing error, so that check comes before
// elevation. In ExtraWordsChangeNothing "--" ends the flags, which makes "-y" a plain word.
// StoredTokenThatIsNotUtf8 prints its lines before the save is refused, so there is output, but no
// restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureCommand,
    ::testing::Values(
        // Showing needs no elevation beyond reading the file.
        Case{"Shows", kOllamaOnly, false, Restarts(false), {}, "", kShown, kOllamaOnly, 0},
        Case{"ExtraWordsChangeNothing",
             kOllamaOnly,
             true,
             Restarts(false),
             {"x", "--", "-y"},
             "",
             kShown,
             kOllamaOnly,
             0},
        Case{"ComfyOff",
             kOllamaOnly,
             true,
             Restarts(true),
             {"w", "--comfy", "off"},
             "",
             "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: not watched.\n",
             kOllamaOnly,
             1},
        Case{"Changes",
             kOllamaOnly,
             true,
             Restarts(false),
             {"--ollama=off", "-comfy", "http://127.0.0.1:8000//"},
             "",
             "Ollama: not watched.\nComfyUI: watched at http://127.0.0.1:8000.\n",
             WithComfy(kOllamaOnly, "", "http://127.0.0.1:8000"),
             1},
        Case{"NotElevated",
             kOllamaOnly,
             false,
             Restarts(false),
             {"--comfy", "off"},
             testing::NeedsAdmin("Changing the settings"),
             "",
             kOllamaOnly,
             0},
        Case{"NeverPaired", "", true, Restarts(false), {}, kNotPaired, "", "", 0},
        Case{"NeverPairedWithFlags",
             "",
             false,
             Restarts(false),
             {"--ollama", "off"},
             kNotPaired,
             "",
             "",
             0},
        // A hand-edited address fails under its flag's name, though none was given.
        Case{"StoredAddressNoLongerPasses",
             WithComfy(kOllamaOnly, "ftp://x", ""),
             true,
             Restarts(false),
             {"--comfy", "off"},
             "--ollama: \"ftp://x\" isn't an address like http://127.0.0.1:11434 (or off)",
             "",
             WithComfy(kOllamaOnly, "ftp://x", ""),
             0},
        Case{"RestartFails",
             kOllamaOnly,
             true,
             Restarts(true, Error("access denied")),
             {"--comfy=http://127.0.0.1:8188"},
             "saved, but the service didn't restart: access denied",
             "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: watched at "
             "http://127.0.0.1:8188.\n",
             WithComfy(kOllamaOnly, "http://127.0.0.1:11434", "http://127.0.0.1:8188"),
             1},
        // The writer would put U+FFFD in place of the byte: the token would change.
        Case{"StoredTokenThatIsNotUtf8",
             "{\"dashboard\": \"https://velmora.example.com\", \"token\": \"SECRET\xff\"}",
             true,
             Restarts(true),
             {"--comfy", "off"},
             "the token isn't valid UTF-8, so it can't be saved unchanged: pair this PC again",
             "Ollama: not watched.\nComfyUI: not watched.\n",
             "{\"dashboard\": \"https://velmora.example.com\", \"token\": \"SECRET\xff\"}",
             0},
        Case{"FlagError",
             kOllamaOnly,
             true,
             Restarts(false),
             {"--ollama"},
             "flag needs an argument: -ollama",
             "",
             kOllamaOnly,
             0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PrintConfig, FourLinesWithOffForAnEmptyAddress) {
  std::string out;
  // Quotation marks in the name are printed as they are: the name stands alone on its line,
  // without quotes around it.
  PrintConfig({"https://d.example.com", "tok", "PC \"1\"", "", "http://127.0.0.1:8188"},
              [&](std::string_view s) { out += s; });
  EXPECT_EQ(out,
            "Dashboard: https://d.example.com\nName there: PC \"1\"\nOllama: off\nComfyUI: "
            "http://127.0.0.1:8188\n");

  // The dashboard's name for the PC can't forge a line or drive the terminal.
  out.clear();
  // The line feed, the escape character and the bell come out as \n, \x1b and \x07, so the output
  // keeps its four lines.
  PrintConfig({"https://d.example.com", "tok", "pc\nToken: x\x1b]0;t\x07", "", ""},
              [&](std::string_view s) { out += s; });
  EXPECT_EQ(out,
            "Dashboard: https://d.example.com\nName there: pc\\nToken: x\\x1b]0;t\\x07\n"
            "Ollama: off\nComfyUI: off\n");
}

// The name is shown as pair and run show it: U+202E turned "evil\u202egpj.exe" into
// what reads as "evilexe.jpg", and a name of 60,000 characters filled the screen.
TEST(PrintConfig, TheNameIsShownSafelyAndCut) {
  // Repeats a piece of several characters, such as the four of "\xff" written out, which the
  // string constructor can't do.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Characters that are invisible or change the reading direction are written as escapes, while é,
  // the emoji and U+203A pass unchanged. The cut counts characters of the name, not of the output:
  // 256 letters fit without an ellipsis, and after 255 letters U+202E is the 256th, shown in full
  // as its six-character escape before the ellipsis.
  struct Shown {
    std::string name, shown;
  } cases[] = {
      {"evil\u202egpj.exe", "evil\\u202egpj.exe"},
      {"a\u2066b\u2069c\u200fd\u061ce\ufeff", "a\\u2066b\\u2069c\\u200fd\\u061ce\\ufeff"},
      {"caf\u00e9 \U0001F600 \u203a", "caf\u00e9 \U0001F600 \u203a"},
      {"\U000E0041tag", "\\U000e0041tag"},
      {std::string(256, 'n'), std::string(256, 'n')},
      {std::string(60000, 'n'), std::string(256, 'n') + "\u2026"},
      {std::string(255, 'n') + "\u202e" + std::string(100, 'n'),
       std::string(255, 'n') + "\\u202e\u2026"},
      // Each byte that isn't UTF-8 counts as one character.
      {std::string(300, '\xff'), times("\\xff", 256) + "\u2026"},
  };
  for (const Shown& c : cases) {
    std::string out;
    PrintConfig({"https://d.example.com", "tok", c.name, "", ""},
                [&](std::string_view s) { out += s; });
    EXPECT_EQ(out, "Dashboard: https://d.example.com\nName there: " + c.shown +
                       "\nOllama: off\nComfyUI: off\n")
        << c.name.substr(0, 20);
  }
}

}  // namespace
}  // namespace velmora::cli
