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
  EXPECT_EQ(NotPaired().Text(), kNotPairedText);
  EXPECT_TRUE(NotPaired().Is(NotPaired()));
  EXPECT_FALSE(Error(kNotPairedText).Is(NotPaired()));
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
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.config);
      break;
    case Want::kNotPaired:
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(NotPaired()));
      EXPECT_EQ(got.error().Text(), kNotPairedText);
      break;
    case Want::kUnreadable: {
      ASSERT_FALSE(got.has_value());
      const std::string prefix = path + " isn't readable: ";
      const std::string& text = got.error().Text();
      ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
      // The parser's error is kept as the cause.
      EXPECT_FALSE(got.error().Cause().Text().empty());
      EXPECT_EQ(got.error().Cause().Text(), text.substr(prefix.size()));
      if (!c.cause.empty()) {
        EXPECT_EQ(got.error().Cause().Text(), c.cause);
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
        // As PowerShell 5.1's Set-Content -Encoding UTF8 writes it.
        LoadCase{"ByteOrderMark",
                 "\xEF\xBB\xBF{\"dashboard\": \"https://d.example\", \"token\": \"t\"}\r\n",
                 Want::kConfig,
                 {"https://d.example", "t", "", "", ""},
                 ""},
        LoadCase{"ByteOrderMarkOfNull", "\xEF\xBB\xBFnull", Want::kNotPaired, {}, ""},
        LoadCase{"TwoByteOrderMarks",
                 "\xEF\xBB\xBF\xEF\xBB\xBF{\"dashboard\": \"https://d\", \"token\": \"t\"}",
                 Want::kUnreadable,
                 {},
                 ""},
        LoadCase{"ByteOrderMarkAfterSpace",
                 " \xEF\xBB\xBF{\"dashboard\": \"https://d\", \"token\": \"t\"}",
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
    EXPECT_TRUE(got.error().Is(NotPaired())) << path << ": " << got.error().Text();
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
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A mebibyte is still read.
  const std::string padded = R"({"dashboard": "https://d", "token": "t"})";
  WriteBytes(big, padded + std::string((1 << 20) - padded.size(), ' '));
  Result<Config> got = Load(big);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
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
    EXPECT_EQ(got.error().Text(),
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
  SaveSteps steps_ = RealSaveSteps();
  TempDir dir_;
  const Config config_{"https://dash.example", "t0k&n", "Büro-PC", "http://127.0.0.1:11434",
                       "http://127.0.0.1:8188"};
};

TEST_F(SaveTest, WritesTheSerialisedTextAndReadsItBack) {
  const std::string path = dir_.Path("config.json");
  ASSERT_EQ(Save(path, config_).Text(), "");
  EXPECT_EQ(ReadBytes(path),
            "{\n"
            "  \"dashboard\": \"https://dash.example\",\n"
            "  \"token\": \"t0k\\u0026n\",\n"
            "  \"name\": \"Büro-PC\",\n"
            "  \"ollama\": \"http://127.0.0.1:11434\",\n"
            "  \"comfy\": \"http://127.0.0.1:8188\"\n"
            "}\n");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"config.json"});
  Result<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, config_);
}

TEST_F(SaveTest, ReplacesTheOldFile) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, std::string(5000, 'x'));
  ASSERT_EQ(Save(path, config_).Text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  Config other{"https://other.example", "t2", "", "", ""};
  ASSERT_EQ(Save(path, other).Text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(other));
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"config.json"});
}

TEST_F(SaveTest, CreatesMissingFolders) {
  // Names beyond ASCII too: paths are UTF-8 here and UTF-16 for Windows.
  const std::string path = dir_.Path("a/Ägent—ü/c/config.json");
  ASSERT_EQ(Save(path, config_).Text(), "");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  EXPECT_EQ(Names(dir_.Path("a/Ägent—ü/c")), std::set<std::string>{"config.json"});
  Result<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, config_);
}

TEST_F(SaveTest, AFileInTheWayOfTheFolderFailsAsPrivacy) {
  WriteBytes(dir_.Path("blocker"), "x");
  const std::string dir = dir_.Path("blocker");
  Error e = Save(dir_.Path("blocker/config.json"), config_);
  const std::string prefix = "couldn't make " + dir + " private: ";
  ASSERT_EQ(e.Text().substr(0, prefix.size()), prefix) << e.Text();
  EXPECT_EQ(e.Cause().Text(), e.Text().substr(prefix.size()));
  EXPECT_EQ(ReadBytes(dir), "x");
}

// It said "mkdir …/blocker/: File exists".
TEST_F(SaveTest, AFileOnTheWayIsNamedForWhatItIs) {
  WriteBytes(dir_.Path("blocker"), "x");
  const std::string file = dir_.Path("blocker");
  struct Case {
    std::string path, dir;
  } cases[] = {
      {dir_.Path("blocker/config.json"), dir_.Path("blocker")},
      {dir_.Path("blocker/sub/deeper/config.json"), dir_.Path("blocker/sub/deeper")},
  };
  for (const Case& c : cases) {
    Error e = Save(c.path, config_);
    EXPECT_EQ(e.Text(), "couldn't make " + c.dir + " private: " + file + " isn't a folder");
    EXPECT_TRUE(fs::IsKind(e, fs::SystemError::Kind::kNotFolder)) << e.Text();
  }
  EXPECT_EQ(fs::MakeDirs(dir_.Path("blocker/sub/")).Text(), file + " isn't a folder");
  EXPECT_EQ(fs::MakeDirs(file).Text(), file + " isn't a folder");
  EXPECT_EQ(ReadBytes(file), "x");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"blocker"});
}

TEST_F(SaveTest, RenameOntoAFolderFailsAndLeavesNoTemporaryFile) {
  // A folder with something in it can't be replaced by a file on either system.
  const std::string path = dir_.Path("config.json");
  std::filesystem::create_directories(dir_.Root() / "config.json");
  WriteBytes(dir_.Path("config.json/keep"), "kept");
  Error e = Save(path, config_);
  EXPECT_FALSE(e.Ok());
  EXPECT_EQ(e.Text().substr(0, 7), "rename ") << e.Text();
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"config.json"});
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
  Error e = Save(path, config_, steps_);
  EXPECT_TRUE(e.Is(refused));
  EXPECT_EQ(e.Text(), "rename refused");  // unchanged
  EXPECT_EQ(ReadBytes(path), "old content\n");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"config.json"});
  // In the same folder, named .config-<decimal>.json.
  EXPECT_EQ(testing::U8(testing::FromU8(renamed_from).parent_path()), testing::U8(dir_.Root()));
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
  steps_.protect_file = [&](const std::string& file) {
    calls.push_back(file);
    return denied;
  };
  Error e = Save(path, config_, steps_);
  EXPECT_TRUE(e.Is(denied));
  EXPECT_EQ(e.Text(), "no access list for you");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0], path);  // the temporary file, before it takes the path
  EXPECT_EQ(ReadBytes(path), "old\n");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"config.json"});
}

TEST_F(SaveTest, FailedFolderProtectionIsWrappedAndWritesNothing) {
  const Error denied("access denied");
  std::string protected_dir;
  steps_.protect_dir = [&](const std::string& d) {
    protected_dir = d;
    return denied;
  };
  const std::string dir = dir_.Path("agent");
  Error e = Save(dir_.Path("agent/config.json"), config_, steps_);
  EXPECT_EQ(protected_dir, dir);
  EXPECT_EQ(e.Text(), "couldn't make " + dir + " private: access denied");
  EXPECT_TRUE(e.Is(denied));
  EXPECT_TRUE(Names(testing::U8(dir_.Root())).empty());
}

// A temporary name taken by a save under way, which holds its file open.
class TakenName {
 public:
  explicit TakenName(const std::string& path) : path_(path) {
    Result<fs::NewFile> file = fs::CreateNew(path);
    EXPECT_TRUE(file.has_value()) << path;
    if (file) {
      file_ = std::move(*file);
      EXPECT_EQ(file_.Write("someone else's").Text(), "");
    }
  }
  // The writer is done: its content, read once it has closed the file.
  std::string Finish() {
    EXPECT_EQ(file_.Close().Text(), "");
    return ReadBytes(path_);
  }

 private:
  std::string path_;
  fs::NewFile file_;
};

TEST_F(SaveTest, ATakenTemporaryNameIsNeverReused) {
  const std::string path = dir_.Path("config.json");
  TakenName taken(dir_.Path(".config-7.json"));
  std::vector<std::uint32_t> numbers{7, 7, 12};
  std::size_t next = 0;
  steps_.random = [&] { return numbers[next++]; };
  ASSERT_EQ(Save(path, config_, steps_).Text(), "");
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(taken.Finish(), "someone else's");
  EXPECT_EQ(ReadBytes(path), Serialize(config_));
  EXPECT_EQ(Names(testing::U8(dir_.Root())),
            (std::set<std::string>{".config-7.json", "config.json"}));
}

TEST_F(SaveTest, GivesUpWhenEveryNameIsTaken) {
  const std::string path = dir_.Path("config.json");
  TakenName taken(dir_.Path(".config-7.json"));
  int draws = 0;
  steps_.random = [&] {
    ++draws;
    return 7u;
  };
  Error e = Save(path, config_, steps_);
  EXPECT_TRUE(fs::IsKind(e, fs::SystemError::Kind::kExists)) << e.Text();
  EXPECT_EQ(e.Text().substr(0, 5), "open ");
  EXPECT_EQ(draws, 100);
  EXPECT_EQ(taken.Finish(), "someone else's");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{".config-7.json"});
}

// Save's steps as they go, each written down, with a fixed temporary name.
class RecordedSave : public SaveTest {
 protected:
  RecordedSave() {
    SaveSteps real = RealSaveSteps();
    steps_.default_dir = "/nowhere/default";
    steps_.random = [] { return 5u; };
    steps_.protect_dir = [this, real](const std::string& dir) {
      calls_.push_back("protect_dir " + dir);
      return real.protect_dir(dir);
    };
    steps_.protect_file = [this, real](const std::string& file) {
      calls_.push_back("protect_file " + file);
      return real.protect_file(file);
    };
    steps_.create = [this, real](const std::string& path, const std::string& security) {
      calls_.push_back("create " + path + " " + security);
      return real.create(path, security);
    };
  }
  // The calls of a save whose folder is left as it is.
  std::vector<std::string> FileAlone(const std::string& dir) const {
    const std::string temp = fs::JoinPath(dir, ".config-5.json");
    return {"create " + temp + " " + FileSecurity(), "protect_file " + temp};
  }

  std::vector<std::string> calls_;
};

// Every save set 0700 (a protected DACL on Windows) on whatever folder held the
// file, a shared one too.
TEST_F(RecordedSave, ProtectsOnlyTheAgentsOwnFolder) {
  const std::string root = testing::U8(dir_.Root());
  struct Case {
    const char* name;
    std::string path, default_dir;
    bool protects_folder;
    std::string made_before = "";
  };
  std::vector<Case> cases = {
      {"AFolderOfSomeoneElse", dir_.Path("config.json"), "/nowhere/default", false},
      {"TheDefaultFolder", dir_.Path("config.json"), root, true},
      {"AFolderMadeNow", dir_.Path("a/b/config.json"), "/nowhere/default", true},
      {"TheDefaultFolderMadeNow", dir_.Path("c/config.json"), dir_.Path("c"), true},
      // Made by an earlier save, but not the default: its folder isn't touched again.
      {"AFolderMadeBefore", dir_.Path("a/b/config.json"), "/nowhere/default", false},
  };
  if (fs::kPathStyle == fs::PathStyle::kWindows) {
    std::string other = dir_.Path("d");
    for (char& ch : other) {
      if (ch == '\\') ch = '/';
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    cases.push_back({"TheDefaultFolderWrittenOtherwise", dir_.Path("d/config.json"), other, true,
                     dir_.Path("d")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.made_before.empty()) std::filesystem::create_directories(testing::FromU8(c.made_before));
    calls_.clear();
    steps_.default_dir = c.default_dir;
    ASSERT_EQ(Save(c.path, config_, steps_).Text(), "");
    const std::string dir = fs::DirOf(c.path);
    std::vector<std::string> want = FileAlone(dir);
    if (c.protects_folder) want.insert(want.begin(), "protect_dir " + dir);
    EXPECT_EQ(calls_, want);
    EXPECT_EQ(ReadBytes(c.path), Serialize(config_));
    EXPECT_EQ(Names(dir), std::set<std::string>{"config.json"});
  }
}

// A settings folder that is a junction or a symbolic link puts the token wherever it
// leads. The real links are in the native and end-to-end tests; Wine's reparse
// points are its Unix links, which a Windows test can't make.
TEST_F(RecordedSave, ALinkForTheFolderIsRefusedAndNothingChanges) {
  const std::string dir = dir_.Path("agent");
  std::filesystem::create_directories(testing::FromU8(dir));
  const std::string path = dir_.Path("agent/config.json");
  WriteBytes(path, "old\n");
  steps_.default_dir = dir;
  steps_.look = [&](const std::string& p) -> Result<fs::Entry> {
    if (p == dir) return fs::Entry::kLink;
    return fs::LookAt(p);
  };
  Error e = Save(path, config_, steps_);
  EXPECT_EQ(e.Text(), "couldn't make " + dir + " private: " + dir +
                          " is a link to somewhere else: remove it and pair again");
  EXPECT_EQ(PrepareSave(path, steps_).Text(), e.Text());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ReadBytes(path), "old\n");
  EXPECT_EQ(Names(dir), std::set<std::string>{"config.json"});
}

// A link put in place of a folder the save has just made, before it is protected.
TEST_F(RecordedSave, ALinkForAFolderItMadeIsRefusedAndTheFoldersGo) {
  const std::string made = dir_.Path("a");
  const std::string dir = dir_.Path("a/b/c");
  steps_.look = [&](const std::string& p) -> Result<fs::Entry> {
    if (p == dir_.Path("a/b") && fs::IsDir(p).value_or(false)) return fs::Entry::kLink;
    return fs::LookAt(p);
  };
  Error e = Save(dir + "/config.json", config_, steps_);
  EXPECT_EQ(e.Text(), "couldn't make " + dir + " private: " + dir_.Path("a/b") +
                          " is a link to somewhere else: remove it and pair again");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Names(testing::U8(dir_.Root())).empty());
  // A link further up the way was the administrator's choice.
  steps_.look = [&](const std::string& p) -> Result<fs::Entry> {
    if (p == made) return fs::Entry::kLink;
    return fs::LookAt(p);
  };
  std::filesystem::create_directories(testing::FromU8(made));
  ASSERT_EQ(Save(dir + "/config.json", config_, steps_).Text(), "");
  EXPECT_EQ(calls_.front(), "protect_dir " + dir);
}

// The writer would have put U+FFFD in the token's place: config would have changed
// the token it only meant to write back.
TEST_F(RecordedSave, ATokenThatIsNotUtf8IsRefusedBeforeAnythingIsTouched) {
  const std::string path = dir_.Path("agent/config.json");
  for (std::string token : {"t0k\xff", "\xc3(", "ok\xed\xa0\x80"}) {
    Config c = config_;
    c.Token = token;
    EXPECT_EQ(Save(path, c, steps_).Text(),
              "the token isn't valid UTF-8, so it can't be saved unchanged: pair this PC again");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Names(testing::U8(dir_.Root())).empty());
}

// A save killed after it made its temporary file left a copy of the token there.
TEST_F(SaveTest, TheNextSaveDeletesWhatKilledSavesLeftAndNothingElse) {
  const std::string path = dir_.Path("config.json");
  for (const char* name :
       {".config-0.json", ".config-4294967295.json", ".config-1234567890.json"}) {
    WriteBytes(dir_.Path(name), "{\"token\": \"old\"}");
  }
  const std::set<std::string> others = {".config-.json",      ".config-12345678901.json",
                                        ".config-1.json.bak", "config-1.json",
                                        ".config-1a.json",    ".config-+1.json"};
  for (const std::string& name : others) WriteBytes(dir_.Path(name), "not ours");
  std::filesystem::create_directories(dir_.Root() / ".config-2.json");
  TakenName taken(dir_.Path(".config-3.json"));
  steps_.random = [] { return 9u; };
  ASSERT_EQ(Save(path, config_, steps_).Text(), "");
  std::set<std::string> want = others;
  want.insert({".config-2.json", ".config-3.json", "config.json"});
  EXPECT_EQ(Names(testing::U8(dir_.Root())), want);
  EXPECT_EQ(taken.Finish(), "someone else's");
}

// VELMORA_AGENT_CONFIG may name the file anything, a temporary file's name too.
TEST_F(SaveTest, ASettingsFileNamedLikeATemporaryOneIsNoLeftover) {
  const std::string path = dir_.Path(".config-5.json");
  WriteBytes(dir_.Path(".config-6.json"), "left");
  steps_.random = [] { return 9u; };
  ASSERT_EQ(Save(path, config_, steps_).Text(), "");
  steps_.rename = [&](const std::string&, const std::string&) {
    // The old file is still there when the new one is about to take its place.
    EXPECT_EQ(ReadBytes(path), Serialize(config_));
    return Error("stop here");
  };
  EXPECT_EQ(Save(path, config_, steps_).Text(), "stop here");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{".config-5.json"});
}

TEST(TemporaryName, IsExactlySavesPattern) {
  for (const char* name :
       {".config-0.json", ".config-7.json", ".config-4294967295.json", ".config-9999999999.json"}) {
    EXPECT_TRUE(IsTemporaryName(name)) << name;
  }
  for (const char* name : {"", ".config-.json", ".config-12345678901.json", ".config-1.json.bak",
                           "config-1.json", ".config-1a.json", ".config--1.json", ".config-1.JSON",
                           ".CONFIG-1.json", "x.config-1.json", ".config-1json", "config.json"}) {
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  }
}

TEST(UsableToken, TakesWhatCanBeSentAndStoredUnchanged) {
  for (std::string token : {std::string("tok-1"), std::string("a b+/=~._-"),
                            std::string("caf\xc3\xa9\xe2\x80\xae"), std::string(4096, 'x')}) {
    EXPECT_TRUE(UsableToken(token)) << token.size();
  }
  for (std::string token :
       {std::string(), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
        std::string("a\tb"), std::string("\x1b[2J"), std::string("a\x7f"), std::string("\xff"),
        std::string("\xc3("), std::string("\xed\xa0\x80"), std::string(4097, 'x')}) {
    EXPECT_FALSE(UsableToken(token)) << testing::FromU8(token).string().size();
  }
}

// ---- PrepareSave ----------------------------------------------------------------

class PrepareTest : public RecordedSave {};

TEST_F(PrepareTest, MakesTheFolderPrivateAndWritesNoFile) {
  const std::string dir = dir_.Path("a/b");
  ASSERT_EQ(PrepareSave(dir + "/config.json", steps_).Text(), "");
  EXPECT_EQ(calls_, std::vector<std::string>{"protect_dir " + dir});
  EXPECT_TRUE(Names(dir).empty());
  // Again, the folder is no longer new: nothing to do.
  calls_.clear();
  ASSERT_EQ(PrepareSave(dir + "/config.json", steps_).Text(), "");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PrepareTest, FindsWhatWouldKeepTheSaveFromWorking) {
  WriteBytes(dir_.Path("afile"), "x");
  std::filesystem::create_directories(dir_.Root() / "folder.json");
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir_.Path("folder.json"), dir_.Path("folder.json") + " is a folder, not a settings file"},
      {dir_.Path("afile/config.json"), "couldn't make " + dir_.Path("afile") +
                                           " private: " + dir_.Path("afile") + " isn't a folder"},
      {dir_.Path("afile/x/config.json"), "couldn't make " + dir_.Path("afile/x") +
                                             " private: " + dir_.Path("afile") + " isn't a folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareSave(c.path, steps_).Text(), c.err);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Names(testing::U8(dir_.Root())), (std::set<std::string>{"afile", "folder.json"}));
}

TEST_F(PrepareTest, AFolderThatCantBeMadePrivateIsLeftUnmade) {
  steps_.protect_dir = [](const std::string&) { return Error("access denied"); };
  const std::string dir = dir_.Path("a/b");
  EXPECT_EQ(PrepareSave(dir + "/config.json", steps_).Text(),
            "couldn't make " + dir + " private: access denied");
  EXPECT_TRUE(Names(testing::U8(dir_.Root())).empty());
}

// ---- Remove --------------------------------------------------------------------

class RemoveTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RemoveTest, MissingFileOrFolderIsFine) {
  WriteBytes(dir_.Path("other.txt"), "x");
  EXPECT_EQ(Remove(dir_.Path("config.json")).Text(), "");
  EXPECT_EQ(Remove(dir_.Path("none/config.json")).Text(), "");
  EXPECT_EQ(Names(testing::U8(dir_.Root())), std::set<std::string>{"other.txt"});
  // With the file already gone, an empty folder still goes.
  std::filesystem::create_directories(dir_.Root() / "empty");
  EXPECT_EQ(Remove(dir_.Path("empty/config.json")).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Root() / "empty"));
}

TEST_F(RemoveTest, DeletesTheFolderWhenItIsLeftEmpty) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).Text(), "");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Root() / "agent"));
}

TEST_F(RemoveTest, KeepsAFolderThatStillHoldsSomething) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).Text(), "");
  WriteBytes(dir_.Path("agent/other.txt"), "x");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_EQ(Names(dir_.Path("agent")), std::set<std::string>{"other.txt"});
}

// uninstall said it removed the token while a killed save's copy stayed.
TEST_F(RemoveTest, DeletesWhatKilledSavesLeft) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).Text(), "");
  WriteBytes(dir_.Path("agent/.config-12.json"), "{\"token\": \"t\"}");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Root() / "agent"));
  // Also when the file itself is gone already.
  std::filesystem::create_directories(dir_.Root() / "agent");
  WriteBytes(dir_.Path("agent/.config-13.json"), "{\"token\": \"t\"}");
  WriteBytes(dir_.Path("agent/notes.txt"), "x");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_EQ(Names(dir_.Path("agent")), std::set<std::string>{"notes.txt"});
}

TEST_F(RemoveTest, ACopyThatASaveUnderWayHoldsIsAnError) {
  const std::string path = dir_.Path("agent/config.json");
  ASSERT_EQ(Save(path, Config{"https://d", "t", "", "", ""}).Text(), "");
  const std::string held = fs::JoinPath(fs::DirOf(path), ".config-12.json");
  Result<fs::NewFile> writer = fs::CreateNew(held);
  ASSERT_TRUE(writer.has_value());
  Error e = Remove(path);
  EXPECT_TRUE(e.Text().starts_with("remove " + held + ": ")) << e.Text();
  EXPECT_EQ(Names(dir_.Path("agent")), std::set<std::string>{".config-12.json"});
  ASSERT_EQ(writer->Close().Text(), "");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Root() / "agent"));
}

TEST_F(RemoveTest, AFailureOtherThanAbsenceIsReturned) {
  const std::string path = dir_.Path("config.json");
  std::filesystem::create_directories(dir_.Root() / "config.json");
  Error e = Remove(path);
  EXPECT_FALSE(e.Ok());
  EXPECT_EQ(e.Text().substr(0, 7 + path.size()), "remove " + path) << e.Text();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Root() / "config.json"));
}

// ---- Paths ---------------------------------------------------------------------

TEST(Paths, ProgramDataFolder) {
  EXPECT_EQ(ProgramDataPath(""), "C:\\ProgramData\\VelmoraAgent\\config.json");
  EXPECT_EQ(ProgramDataPath("C:\\ProgramData"), "C:\\ProgramData\\VelmoraAgent\\config.json");
  EXPECT_EQ(ProgramDataPath("D:\\Data\\"), "D:\\Data\\VelmoraAgent\\config.json");
  EXPECT_EQ(ProgramDataPath("D:\\Data\\\\"), "D:\\Data\\VelmoraAgent\\config.json");
  EXPECT_EQ(ProgramDataPath("E:\\"), "E:\\VelmoraAgent\\config.json");
  EXPECT_EQ(ProgramDataPath("\\\\nas\\share"), "\\\\nas\\share\\VelmoraAgent\\config.json");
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
  for (const DirCase& c : cases) EXPECT_EQ(fs::DirOf(c.path, c.style), c.dir) << c.path;
  EXPECT_EQ(fs::JoinPath("/etc/velmora-agent/", ".config-1.json", fs::PathStyle::kPosix),
            "/etc/velmora-agent/.config-1.json");
  EXPECT_EQ(fs::JoinPath("C:\\", ".config-1.json", fs::PathStyle::kWindows), "C:\\.config-1.json");
  EXPECT_EQ(fs::JoinPath(".", "x", fs::PathStyle::kWindows), ".\\x");
}

}  // namespace
}  // namespace velmora::config
