/*
 * Checks the install and uninstall commands without touching a real service. The commands get
 * their actions as replaceable steps; the fixture's versions note each call in ran_ and succeed or
 * fail as elevated_ and failure_ say. The settings file is real, in a folder of the test's own,
 * because the order matters there: install must find a paired PC before it asks for the service,
 * and uninstall must remove the service before it deletes the token.
 */
#include "main/service_cmds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"
#include "texts.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

const std::string kInstalledLine =
    testing::InstalledLine("C:\\Program Files\\VelmoraAgent\\velmora-agent.exe");
const std::string kRemovedLine = testing::kRemovedLine;
const std::string kNotPaired =
    "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first";

// The steps of the two commands, recording what ran, with a settings file of the
// test's own.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count makes the folder's name differ from test to test.
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("velmora-service-cmds-" + std::to_string(stamp));
    fs::create_directories(dir_);
    steps_.settings = (dir_ / "config.json").string();
    // Noted before the answer is given, so a refused call shows up in ran_ as well.
    steps_.need_admin = [this](std::string_view action) {
      ran_.push_back("need_admin " + std::string(action));
      return elevated_ ? Error() : Error("not elevated");
    };
    steps_.install = [this]() -> Result<std::string> {
      ran_.emplace_back("install");
      // An Error that holds a failure tests as true. A default one means success, so the steps
      // succeed until a test sets failure_.
      if (failure_) return Fail(failure_);
      return std::string("C:\\Program Files\\VelmoraAgent\\velmora-agent.exe");
    };
    steps_.uninstall = [this] {
      ran_.emplace_back("uninstall");
      return failure_;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes the file directly, without config::Save, so the folder must exist already.
  void Paired() {
    std::ofstream(steps_.settings, std::ios::binary)
        << config::Serialize({"https://velmora.example.com", "t0k3n", "pc", "", ""});
  }
  // Both streams append, so a test that runs a command twice clears out_ in between.
  Output Io() {
    return Output{[this](std::string_view s) { out_ += s; },
                  [this](std::string_view s) { err_ += s; }};
  }

  fs::path dir_;
  ServiceSteps steps_;
  std::vector<std::string> ran_;
  bool elevated_ = true;
  Error failure_;
  std::string out_, err_;
};

TEST_F(ServiceCommands, InstallNeedsAnAdministratorThenAPairedPc) {
  elevated_ = false;
  EXPECT_EQ(Install(Io(), steps_).Text(), "not elevated");
  EXPECT_EQ(ran_, std::vector<std::string>{"need_admin Installing the service"});

  elevated_ = true;
  ran_.clear();
  // Elevated now but still without a settings file, so the second check is the one that fails.
  Error refused = Install(Io(), steps_);
  EXPECT_EQ(refused.Text(), kNotPaired);
  EXPECT_TRUE(refused.Is(config::NotPaired()));
  // Nothing asked of the service manager.
  EXPECT_EQ(ran_, std::vector<std::string>{"need_admin Installing the service"});
  EXPECT_EQ(out_, "");
}

TEST_F(ServiceCommands, InstallSaysWhereItRuns) {
  Paired();
  EXPECT_TRUE(Install(Io(), steps_).Ok());
  EXPECT_EQ(ran_, (std::vector<std::string>{"need_admin Installing the service", "install"}));
  EXPECT_EQ(out_, kInstalledLine);

  // The step's error is passed on word for word, and the line about where the service runs isn't
  // printed.
  out_.clear();
  failure_ = Error("couldn't create the service: Invalid level");
  EXPECT_EQ(Install(Io(), steps_).Text(), "couldn't create the service: Invalid level");
  EXPECT_EQ(out_, "");
}

TEST_F(ServiceCommands, UninstallRemovesTheServiceThenTheSettings) {
  Paired();
  elevated_ = false;
  EXPECT_EQ(Uninstall(Io(), steps_).Text(), "not elevated");
  EXPECT_TRUE(fs::exists(steps_.settings));

  elevated_ = true;
  // Were the settings deleted first, a failure here would leave a service installed with no token
  // to run on.
  failure_ = Error("couldn't remove the service: access denied");
  EXPECT_EQ(Uninstall(Io(), steps_).Text(), "couldn't remove the service: access denied");
  EXPECT_TRUE(fs::exists(steps_.settings));  // the command stopped before them
  EXPECT_EQ(out_, "");

  failure_ = Error();
  ran_.clear();
  EXPECT_TRUE(Uninstall(Io(), steps_).Ok());
  EXPECT_EQ(ran_, (std::vector<std::string>{"need_admin Removing the service", "uninstall"}));
  EXPECT_FALSE(fs::exists(steps_.settings));
  EXPECT_EQ(out_, kRemovedLine);
}

// A save killed mid-way left its temporary file with the token, and uninstall said
// it had removed the token.
TEST_F(ServiceCommands, UninstallSaysRemovedOnlyWhenNoCopyOfTheTokenIsLeft) {
  Paired();
  // Named like the temporary file of a save, beside config.json. It holds a full copy of the
  // settings, token included, so uninstall has to remove it too.
  const std::string leftover = velmora::fs::JoinPath(dir_.string(), ".config-41.json");
  std::ofstream(leftover, std::ios::binary)
      << config::Serialize({"https://d", "t0k3n", "", "", ""});
  EXPECT_TRUE(Uninstall(Io(), steps_).Ok());
  EXPECT_EQ(out_, kRemovedLine);
  EXPECT_FALSE(fs::exists(steps_.settings));
  EXPECT_FALSE(fs::exists(leftover));

  // A save under way (another command's) still holds its copy.
  out_.clear();
  // Paired can't create a folder, so this makes sure there is one after the uninstall above.
  fs::create_directories(dir_);
  Paired();
  // While this writer is open the file can't be removed. Uninstall must then return the error and
  // print nothing, since a copy of the token remains.
  Result<velmora::fs::NewFile> writer = velmora::fs::CreateNew(leftover);
  ASSERT_TRUE(writer.has_value());
  Error e = Uninstall(Io(), steps_);
  EXPECT_TRUE(e.Text().starts_with("remove " + leftover + ": ")) << e.Text();
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(fs::exists(leftover));
  // With the writer closed nothing holds the file, and the same command goes through.
  ASSERT_TRUE(writer->Close().Ok());
  EXPECT_TRUE(Uninstall(Io(), steps_).Ok());
  EXPECT_EQ(out_, kRemovedLine);
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace velmora::cli
