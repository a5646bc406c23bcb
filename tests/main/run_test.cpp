/*
 * Checks how the run command gets its parts ready: which readers the collector has, and what an
 * agent built from the settings file holds and logs. The fixture points an environment variable at
 * a file path of its own, and NewAgent and the agent's Reload find the settings there. Nothing is
 * reported to a dashboard here; the tests look at the built objects and the captured log lines.
 */
#include "main/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/log_lines.h"
#include "main/setenv.h"

namespace velmora::cli {
namespace {

// A settings file of the test's own, found through VELMORA_AGENT_CONFIG.
class Settings : public ::testing::Test {
 protected:
  // The test's name in the path keeps the tests apart, and what an earlier run left is removed
  // first. The folder itself isn't made: config::Save creates it, and without a save the PC counts
  // as not paired.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("velmora-run-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "config.json").string();
    testing::SetEnv("VELMORA_AGENT_CONFIG", path_.c_str());
  }
  // The overload with an error code doesn't throw, so a folder that can't be removed doesn't fail
  // the test.
  void TearDown() override {
    testing::SetEnv("VELMORA_AGENT_CONFIG", nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string path_;
};

// An empty address means no reader, while the host and GPU readers are there in both cases.
TEST(Collector, HasReadersOnlyForTheWatchedApplications) {
  config::Config none{"https://velmora.example.com", "t", "pc", "", ""};
  Readers off = Collector(none);
  ASSERT_NE(off.collector, nullptr);
  EXPECT_EQ(off.collector->Version, "0.1.0");
  EXPECT_NE(off.collector->Host, nullptr);
  EXPECT_NE(off.collector->GPUs, nullptr);
  EXPECT_EQ(off.collector->Ollama, nullptr);
  EXPECT_EQ(off.collector->Comfy, nullptr);
  // Compares addresses: the collector must use the one shared system clock, not a clock of its
  // own.
  EXPECT_EQ(off.collector->clock, &SystemClock());
  // Releasing the GPU readings is left to the caller, so each test that builds readers or an agent
  // does it at the end.
  off.close_gpus();

  config::Config both{"https://velmora.example.com", "t", "pc", "http://127.0.0.1:11434",
                      "http://127.0.0.1:8188"};
  Readers on = Collector(both);
  ASSERT_NE(on.collector->Ollama, nullptr);
  ASSERT_NE(on.collector->Comfy, nullptr);
  EXPECT_EQ(on.collector->Ollama->Base, "http://127.0.0.1:11434");
  EXPECT_EQ(on.collector->Comfy->Base, "http://127.0.0.1:8188");
  EXPECT_EQ(on.collector->Comfy->clock, &SystemClock());
  // One local client serves both readers.
  EXPECT_EQ(on.collector->Ollama->Client, on.collector->Comfy->Client);
  on.close_gpus();
}

TEST_F(Settings, NotPairedFailsBeforeAnyLogLine) {
  auto log = std::make_shared<fakes::LogLines>();
  auto a = NewAgent(log);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(config::NotPaired()));
  EXPECT_EQ(a.error().Text(),
            "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first");
  EXPECT_TRUE(log->get().empty());
}

// The name's quotation marks are escaped in the start line, so PC "one" can't seem to end the
// quoted name early.
TEST_F(Settings, AnnouncesItselfAndReloadsTheToken) {
  config::Config c{"https://velmora.example.com", "tok-1", "PC \"one\"", "", ""};
  ASSERT_TRUE(config::Save(path_, c).Ok());
  auto log = std::make_shared<fakes::LogLines>();
  auto a = NewAgent(log);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto lines = log->get();
  ASSERT_EQ(lines.size(), 2u);
  // No NVIDIA driver on the test machines: the warning comes first.
  EXPECT_EQ(lines[0].rfind("warning: No GPU readings: no NVIDIA driver (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            "Velmora agent 0.1.0 reporting to https://velmora.example.com as \"PC \\\"one\\\"\".");
  EXPECT_EQ(a->agent->Token, "tok-1");
  EXPECT_EQ(a->agent->Client->Base(), "https://velmora.example.com");
  EXPECT_EQ(a->agent->Log, log);

  // The agent is already built when the file changes, so getting tok-2 proves that Reload reads
  // the file again.
  c.Token = "tok-2";
  ASSERT_TRUE(config::Save(path_, c).Ok());
  Result<std::string> token = a->agent->Reload();
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, "tok-2");

  // With the file gone there is no token, only the error of the reading.
  ASSERT_TRUE(config::Remove(path_).Ok());
  Result<std::string> gone = a->agent->Reload();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(config::NotPaired())) << gone.error().Text();
  a->close_gpus();
}

// The dashboard's name filled every start line, and an event of more than 31,839
// characters is refused by ReportEventW.
TEST_F(Settings, TheStartLineCutsALongName) {
  // Far over the 256 characters that the start line shows of a name.
  const std::string name = std::string(60000, 'n');
  ASSERT_TRUE(config::Save(path_, {"https://velmora.example.com", "t", name, "", ""}).Ok());
  auto log = std::make_shared<fakes::LogLines>();
  auto a = NewAgent(log);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto lines = log->get();
  ASSERT_FALSE(lines.empty());
  // Looks at the last line, since a warning about the GPU may come before it.
  EXPECT_EQ(lines.back(), "Velmora agent 0.1.0 reporting to https://velmora.example.com as \"" +
                              std::string(256, 'n') + "\u2026\".");
  a->close_gpus();
}

}  // namespace
}  // namespace velmora::cli
