#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"
#include "config/protect.h"
#include "config/save.h"
#include "temp_dir.h"

namespace velmora::config {

bool operator==(const Config& a, const Config& b) {
  return a.Dashboard == b.Dashboard && a.Token == b.Token && a.Name == b.Name &&
         a.Ollama == b.Ollama && a.Comfy == b.Comfy;
}
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{" << c.Dashboard << "|" << c.Token << "|" << c.Name << "|" << c.Ollama << "|" << c.Comfy
      << "}";
}

namespace {

using testing::Names;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

const std::string kNotPairedText =
    "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first";

TEST(Serialize, SevenLinesOneLineFeedHtmlSafe) {
  Config c{"https://dash.example:8443", "tok&<en>", "Gaming \"PC\" \\ 1\u2028\u2029",
           "http://127.0.0.1:11434", ""};
  EXPECT_EQ(Serialize(c),
            "{\n"
            "  \"dashboard\": \"https://dash.example:8443\",\n"
            "  \"token\": \"tok\\u0026\\u003cen\\u003e\",\n"
            "  \"name\": \"Gaming \\\"PC\\\" \\\\ 1\\u2028\\u2029\",\n"
            "  \"ollama\": \"http://127.0.0.1:11434\",\n"
            "  \"comfy\": \"\"\n"
            "}\n");
  EXPECT_EQ(Serialize(Config{"", "\xff\n", "", "", ""}),
            "{\n  \"dashboard\": \"\",\n  \"token\": \"\\ufffd\\n\",\n  \"name\": \"\",\n"
            "  \"ollama\": \"\",\n  \"comfy\": \"\"\n}\n");
}

TEST(NotPaired, HasItsTextAndIdentity) {
  EXPECT_EQ(NotPaired().text(), kNotPairedText);
  EXPECT_TRUE(NotPaired().is(NotPaired()));
  EXPECT_FALSE(Error(kNotPairedText).is(NotPaired()));
}

// ---- Load ----------------------------------------------------------------------

enum class Want { kConfig, kNotPaired, kUnreadable };

struct LoadCase {
  const char* name;
  std::string content;
  Want want;
  Config config;      // for kConfig
  std::string cause;  // for kUnreadable: the parser's text, when it is worth pinning
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  TempDir dir_;
};

TEST_P(LoadTest, ReadsByTheRules) {
  const LoadCase& c = GetParam();
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, c.content);
  Result<Config> got = Load(path);
  switch (c.want) {
    case Want::kConfig:
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.config);
      break;
    case Want::kNotPaired:
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(NotPaired()));
      EXPECT_EQ(got.error().text(), kNotPairedText);
      break;
    case Want::kUnreadable: {
      ASSERT_FALSE(got.has_value());
      const std::string prefix = path + " isn't readable: ";
      const std::string& text = got.error().text();
      ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
      // The parser's error is kept as the cause.
      EXPECT_FALSE(got.error().cause().text().empty());
      EXPECT_EQ(got.error().cause().text(), text.substr(prefix.size()));
      if (!c.cause.empty()) {
        EXPECT_EQ(got.error().cause().text(), c.cause);
      }
      break;
    }
  }
}

const std::string kWrongType = "json: a value has the wrong type";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTest,
    ::testing::Values(
        LoadCase{"EmptyObject", "{}", Want::kNotPaired, {}, ""},
        LoadCase{"Null", "null", Want::kNotPaired, {}, ""},
        LoadCase{"NullWithSpace", " \r\n\tnull\n", Want::kNotPaired, {}, ""},
        LoadCase{"NoToken",
                 R"({"dashboard": "https://d.example", "name": "pc"})",
                 Want::kNotPaired,
                 {},
                 ""},
        LoadCase{"NoDashboard", R"({"token": "t"})", Want::kNotPaired, {}, ""},
        LoadCase{"EmptyToken",
                 R"({"dashboard": "https://d.example", "token": ""})",
                 Want::kNotPaired,
                 {},
                 ""},
        LoadCase{"NullDashboard", R"({"dashboard": null, "token": "t"})", Want::kNotPaired, {}, ""},
        LoadCase{"AsWritten",
                 "{\n  \"dashboard\": \"https://d.example\",\n  \"token\": \"a\\u0026b\",\n"
                 "  \"name\": \"caf\\u00e9 \\u003cpc\\u003e\",\n  \"ollama\": "
                 "\"http://127.0.0.1:11434\",\n  \"comfy\": \"\"\n}\n",
                 Want::kConfig,
                 {"https://d.example", "a&b", "café <pc>", "http://127.0.0.1:11434", ""},
                 ""},
        LoadCase{"ExtraMembers",
                 R"({"version": 2, "dashboard": "https://d.example", "extra": {"a": [1, true]},
                     "token": "t", "more": null})",
                 Want::kConfig,
                 {"https://d.example", "t", "", "", ""},
                 ""},
        LoadCase{"KeysInAnyCase",
                 R"({"DASHBOARD": "https://d.example", "TOKEN": "t", "Name": "pc",
                     "oLLaMa": "http://o", "COMFY": "http://c"})",
                 Want::kConfig,
                 {"https://d.example", "t", "pc", "http://o", "http://c"},
                 ""},
        LoadCase{"RepeatedKeyLastWins",
                 R"({"dashboard": "https://d.example", "token": "first", "Token": "second"})",
                 Want::kConfig,
                 {"https://d.example", "second", "", "", ""},
                 ""},
        LoadCase{"NullLeavesEmpty",
                 R"({"dashboard": "https://d.example", "token": "t", "name": null, "comfy": null})",
                 Want::kConfig,
                 {"https://d.example", "t", "", "", ""},
                 ""},
        LoadCase{"InvalidUtf8IsKept",
                 "{\"dashboard\": \"https://d\", \"token\": \"\xff\xfe\xc3\"}",
                 Want::kConfig,
                 {"https://d", "\xff\xfe\xc3", "", "", ""},
                 ""},
        LoadCase{"TokenIsANumber",
                 R"({"dashboard": "https://d.example", "token": 5})",
                 Want::kUnreadable,
                 {},
                 kWrongType},
        LoadCase{"NameIsTrue",
                 R"({"dashboard": "https://d", "token": "t", "name": true})",
                 Want::kUnreadable,
                 {},
                 kWrongType},
        LoadCase{"OllamaIsAList",
                 R"({"dashboard": "https://d", "token": "t", "ollama": []})",
                 Want::kUnreadable,
                 {},
                 kWrongType},
        LoadCase{"ComfyIsAnObject",
                 R"({"dashboard": "https://d", "token": "t", "comfy": {}})",
                 Want::kUnreadable,
                 {},
                 kWrongType},
        LoadCase{"TopIsAList",
                 R"([{"dashboard": "https://d", "token": "t"}])",
                 Want::kUnreadable,
                 {},
                 kWrongType},
        LoadCase{"TopIsAString", R"("https://d")", Want::kUnreadable, {}, kWrongType},
        LoadCase{"TopIsANumber", "5", Want::kUnreadable, {}, kWrongType},
        LoadCase{"TextAfterTheBrace",
                 R"({"dashboard": "https://d", "token": "t"} x)",
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"TwoObjects",
                 R"({"dashboard": "https://d", "token": "t"}{})",
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"NulAfterTheBrace",
                 std::string(R"({"dashboard": "https://d", "token": "t"})") + '\0' + "x",
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"EmptyFile", "", Want::kUnreadable, {}, ""},
        LoadCase{
            "Truncated", R"({"dashboard": "https://d", "token": "t)", Want::kUnreadable, {}, ""},
        LoadCase{"BinaryJunk",
                 std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xd8\xff\xe0", 20),
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"Utf16File",
                 std::string("\xff\xfe{\0\"\0t\0o\0k\0e\0n\0\"\0:\0\"\0t\0\"\0}\0", 28),
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"DeepNesting", std::string(100000, '['), Want::kUnreadable, {}, ""}),
    [](const ::testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.name); });

class LoadFailure : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LoadFailure, MissingFileOrFolderIsNotPaired) {
  WriteBytes(dir_.Path("file"), "x");
  for (const std::string& path : {dir_.Path("config.json"), dir_.Path("no/such/folder/config.json"),
                                  dir_.Path("file/config.json")}) {
    Result<Config> got = Load(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().is(NotPaired())) << path << ": " << got.error().text();
  }
}

// A folder said "only administrators can read" on Windows; a huge file cost twice
// its size in memory.
TEST_F(LoadFailure, WhatIsNoSettingsFileIsNotReadable) {
  const std::string folder = dir_.Path("folder.json");
  std::filesystem::create_directories(testing::FromU8(folder));
  const std::string big = dir_.Path("big.json");
  WriteBytes(big, std::string(1 << 20, ' ') + "{}");
  struct Case {
    std::string path, want;
  } cases[] = {
      {folder, folder + " isn't readable: not a regular file"},
      {big, big + " isn't readable: larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Load(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // A mebibyte is still read.
  const std::string padded = R"({"dashboard": "https://d", "token": "t"})";
  WriteBytes(big, padded + std::string((1 << 20) - padded.size(), ' '));
  Result<Config> got = Load(big);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Token, "t");
}

// A hand-edited name or password would show in the start-up line and every warning.
TEST_F(LoadFailure, ADashboardAddressWithANameOrPasswordIsNotReadable) {
  const std::string path = dir_.Path("config.json");
  for (const char* address :
       {"https://user:secret@d.example", "http://@d.example:8080/x", "https://a%20b@d"}) {
    WriteBytes(path, std::string(R"({"dashboard": ")") + address + R"(", "token": "t"})");
    Result<Config> got = Load(path);
    ASSERT_FALSE(got.has_value()) << address;
    EXPECT_EQ(got.error().text(),
              path + " isn't readable: the dashboard's address can't hold a name or password");
  }
  // An "@" after the host is no user.
  WriteBytes(path, R"({"dashboard": "https://d.example/@x?y@z#@", "token": "t"})");
  EXPECT_TRUE(Load(path).has_value());
}

// ---- Save ----------------------------------------------------------------------

class SaveTest : public ::testing::Test {
 protected:
  // Steps that do the real thing, with a seam for each.
  SaveSteps steps_ = realSaveSteps();
  TempDir dir_;
  const Config config_{"https://dash.example", "t0k&n", "Büro-PC", "http://127.0.0.1:11434",
                       "http://127.0.0.1:8188"};
};

TEST_F(SaveTest, WritesTheSerialisedTextAndReadsItBack) {
  const std::string path = dir_.Path("config.json");
  ASSERT_EQ(Save(path, config_).text(), "");
  EXPECT_EQ(ReadBytes(path),
            "{\n"
            "  \"dashboard\": \"https://dash.example\",\n"
            "  \"token\": \"t0k\\u0026n\",\n"
            "  \"name\": \"Büro-PC\",\n"
            "  \"ollama\": \"http://127.0.0.1:11434\",\n"
            "  \"comfy\": \"http://127.0.0.1:8188\"\n"
            "}\n");
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"config.json"});
  Result<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, config_);
}

TEST_F(SaveTest, ReplacesTheOldFile) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, std::string(5000, 'x'));
  ASSERT_EQ(Save(path, config_).text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  Config other{"https://other.example", "t2", "", "", ""};
  ASSERT_EQ(Save(path, other).text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(other));
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"config.json"});
}

TEST_F(SaveTest, CreatesMissingFolders) {
  // Names beyond ASCII too: paths are UTF-8 here and UTF-16 for Windows.
  const std::string path = dir_.Path("a/Ägent—ü/c/config.json");
  ASSERT_EQ(Save(path, config_).text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  EXPECT_EQ(Names(dir_.Path("a/Ägent—ü/c")), std::set<std::string>{"config.json"});
  Result<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, config_);
}

TEST_F(SaveTest, AFileInTheWayOfTheFolderFailsAsPrivacy) {
  WriteBytes(dir_.Path("blocker"), "x");
  const std::string dir = dir_.Path("blocker");
  Error e = Save(dir_.Path("blocker/config.json"), config_);
  const std::string prefix = "couldn't make " + dir + " private: ";
  ASSERT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
  EXPECT_EQ(e.cause().text(), e.text().substr(prefix.size()));
  EXPECT_EQ(ReadBytes(dir), "x");
}

TEST_F(SaveTest, RenameOntoAFolderFailsAndLeavesNoTemporaryFile) {
  // A folder with something in it can't be replaced by a file on either system.
  const std::string path = dir_.Path("config.json");
  std::filesystem::create_directories(dir_.root() / "config.json");
  WriteBytes(dir_.Path("config.json/keep"), "kept");
  Error e = Save(path, config_);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text().substr(0, 7), "rename ") << e.text();
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"config.json"});
  EXPECT_EQ(ReadBytes(dir_.Path("config.json/keep")), "kept");
}

TEST_F(SaveTest, FailedRenameKeepsTheOldFile) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, "old content\n");
  const Error refused("rename refused");
  std::string renamed_from;
  steps_.rename = [&](const std::string& from, const std::string&) {
    renamed_from = from;
    // The temporary file is complete when the rename is tried.
    EXPECT_EQ(ReadBytes(from), Serialize(config_));
    return refused;
  };
  Error e = save(path, config_, steps_);
  EXPECT_TRUE(e.is(refused));
  EXPECT_EQ(e.text(), "rename refused");  // unchanged
  EXPECT_EQ(ReadBytes(path), "old content\n");
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"config.json"});
  // In the same folder, named .config-<decimal>.json.
  EXPECT_EQ(testing::U8(testing::FromU8(renamed_from).parent_path()), testing::U8(dir_.root()));
  std::string name = testing::U8(testing::FromU8(renamed_from).filename());
  ASSERT_GT(name.size(), 13u) << name;
  EXPECT_EQ(name.substr(0, 8), ".config-");
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  EXPECT_EQ(name.substr(8, name.size() - 13).find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(SaveTest, FailedFileProtectionIsReturnedUnchanged) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, "old\n");
  const Error denied("no access list for you");
  std::vector<std::string> calls;
  steps_.protectFile = [&](const std::string& file) {
    calls.push_back(file);
    return denied;
  };
  Error e = save(path, config_, steps_);
  EXPECT_TRUE(e.is(denied));
  EXPECT_EQ(e.text(), "no access list for you");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0], path);  // the temporary file, before it takes the path
  EXPECT_EQ(ReadBytes(path), "old\n");
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"config.json"});
}

TEST_F(SaveTest, FailedFolderProtectionIsWrappedAndWritesNothing) {
  const Error denied("access denied");
  std::string protected_dir;
  steps_.protectDir = [&](const std::string& d) {
    protected_dir = d;
    return denied;
  };
  const std::string dir = dir_.Path("agent");
  Error e = save(dir_.Path("agent/config.json"), config_, steps_);
  EXPECT_EQ(protected_dir, dir);
  EXPECT_EQ(e.text(), "couldn't make " + dir + " private: access denied");
  EXPECT_TRUE(e.is(denied));
  EXPECT_TRUE(Names(testing::U8(dir_.root())).empty());
}

TEST_F(SaveTest, ATakenTemporaryNameIsNeverReused) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(dir_.Path(".config-7.json"), "someone else's");
  std::vector<std::uint32_t> numbers{7, 7, 12};
  std::size_t next = 0;
  steps_.random = [&] { return numbers[next++]; };
  ASSERT_EQ(save(path, config_, steps_).text(), "");
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(ReadBytes(dir_.Path(".config-7.json")), "someone else's");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  EXPECT_EQ(Names(testing::U8(dir_.root())),
            (std::set<std::string>{".config-7.json", "config.json"}));
}

TEST_F(SaveTest, GivesUpWhenEveryNameIsTaken) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(dir_.Path(".config-7.json"), "someone else's");
  int draws = 0;
  steps_.random = [&] {
    ++draws;
    return 7u;
  };
  Error e = save(path, config_, steps_);
  EXPECT_TRUE(fs::isKind(e, fs::SystemError::Kind::kExists)) << e.text();
  EXPECT_EQ(e.text().substr(0, 5), "open ");
  EXPECT_EQ(draws, 100);
  EXPECT_EQ(ReadBytes(dir_.Path(".config-7.json")), "someone else's");
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{".config-7.json"});
}

// ---- Remove --------------------------------------------------------------------

class RemoveTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RemoveTest, MissingFileOrFolderIsFine) {
  WriteBytes(dir_.Path("other.txt"), "x");
  EXPECT_EQ(Remove(dir_.Path("config.json")).text(), "");
  EXPECT_EQ(Remove(dir_.Path("none/config.json")).text(), "");
  EXPECT_EQ(Names(testing::U8(dir_.root())), std::set<std::string>{"other.txt"});
  // With the file already gone, an empty folder still goes.
  std::filesystem::create_directories(dir_.root() / "empty");
  EXPECT_EQ(Remove(dir_.Path("empty/config.json")).text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.root() / "empty"));
}

TEST_F(RemoveTest, DeletesTheFolderWhenItIsLeftEmpty) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).text(), "");
  EXPECT_EQ(Remove(path).text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.root() / "agent"));
}

TEST_F(RemoveTest, KeepsAFolderThatStillHoldsSomething) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).text(), "");
  WriteBytes(dir_.Path("agent/other.txt"), "x");
  EXPECT_EQ(Remove(path).text(), "");
  EXPECT_EQ(Names(dir_.Path("agent")), std::set<std::string>{"other.txt"});
}

TEST_F(RemoveTest, AFailureOtherThanAbsenceIsReturned) {
  const std::string path = dir_.Path("config.json");
  std::filesystem::create_directories(dir_.root() / "config.json");
  Error e = Remove(path);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text().substr(0, 7 + path.size()), "remove " + path) << e.text();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.root() / "config.json"));
}

// ---- Paths ---------------------------------------------------------------------

TEST(Paths, ProgramDataFolder) {
  EXPECT_EQ(programDataPath(""), "C:\\ProgramData\\VelmoraAgent\\config.json");
  EXPECT_EQ(programDataPath("C:\\ProgramData"), "C:\\ProgramData\\VelmoraAgent\\config.json");
  EXPECT_EQ(programDataPath("D:\\Data\\"), "D:\\Data\\VelmoraAgent\\config.json");
  EXPECT_EQ(programDataPath("D:\\Data\\\\"), "D:\\Data\\VelmoraAgent\\config.json");
  EXPECT_EQ(programDataPath("E:\\"), "E:\\VelmoraAgent\\config.json");
  EXPECT_EQ(programDataPath("\\\\nas\\share"), "\\\\nas\\share\\VelmoraAgent\\config.json");
}

struct DirCase {
  fs::PathStyle style;
  std::string path, dir;
};

TEST(Paths, FolderOfAPath) {
  const DirCase cases[] = {
      {fs::PathStyle::kPosix, "/etc/velmora-agent/config.json", "/etc/velmora-agent"},
      {fs::PathStyle::kPosix, "/config.json", "/"},
      {fs::PathStyle::kPosix, "config.json", "."},
      {fs::PathStyle::kPosix, "a//b", "a"},
      {fs::PathStyle::kPosix, "a\\b", "."},
      {fs::PathStyle::kWindows, "C:\\ProgramData\\VelmoraAgent\\config.json",
       "C:\\ProgramData\\VelmoraAgent"},
      {fs::PathStyle::kWindows, "C:/data/config.json", "C:/data"},
      {fs::PathStyle::kWindows, "C:\\config.json", "C:\\"},
      {fs::PathStyle::kWindows, "C:config.json", "C:."},
      {fs::PathStyle::kWindows, "config.json", "."},
      {fs::PathStyle::kWindows, "\\\\nas\\share\\config.json", "\\\\nas\\share\\"},
      {fs::PathStyle::kWindows, "\\\\nas\\share\\agent\\config.json", "\\\\nas\\share\\agent"},
      {fs::PathStyle::kWindows, "\\\\?\\C:\\agent\\config.json", "\\\\?\\C:\\agent"},
  };
  for (const DirCase& c : cases) EXPECT_EQ(fs::dirOf(c.path, c.style), c.dir) << c.path;
  EXPECT_EQ(fs::joinPath("/etc/velmora-agent/", ".config-1.json", fs::PathStyle::kPosix),
            "/etc/velmora-agent/.config-1.json");
  EXPECT_EQ(fs::joinPath("C:\\", ".config-1.json", fs::PathStyle::kWindows), "C:\\.config-1.json");
  EXPECT_EQ(fs::joinPath(".", "x", fs::PathStyle::kWindows), ".\\x");
}

}  // namespace
}  // namespace velmora::config
