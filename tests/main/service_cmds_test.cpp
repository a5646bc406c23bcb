#include "main/service_cmds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

const std::string kInstalledLine =
    "Installed at C:\\Program Files\\VelmoraAgent\\velmora-agent.exe and running: it reports to "
    "the dashboard every 5 seconds, and starts with Windows.\n";
const std::string kRemovedLine =
    "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
    "token stops working there.\n";
const std::string kNotPaired =
    "this PC isn't paired yet: run velmora-agent pair <dashboard> <code> first";

// The steps of the two commands, recording what ran, with a settings file of the
// test's own.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("velmora-service-cmds-" + std::to_string(stamp));
    fs::create_directories(dir_);
    steps.settings = (dir_ / "config.json").string();
    steps.needAdmin = [this](std::string_view action) {
      ran.push_back("needAdmin " + std::string(action));
      return elevated ? Error() : Error("not elevated");
    };
    steps.install = [this]() -> Result<std::string> {
      ran.emplace_back("install");
      if (failure) return Fail(failure);
      return std::string("C:\\Program Files\\VelmoraAgent\\velmora-agent.exe");
    };
    steps.uninstall = [this] {
      ran.emplace_back("uninstall");
      return failure;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void paired() {
    std::ofstream(steps.settings, std::ios::binary)
        << config::Serialize({"https://velmora.example.com", "t0k3n", "pc", "", ""});
  }
  Output io() {
    return Output{[this](std::string_view s) { out += s; },
                  [this](std::string_view s) { err += s; }};
  }

  fs::path dir_;
  ServiceSteps steps;
  std::vector<std::string> ran;
  bool elevated = true;
  Error failure;
  std::string out, err;
};

TEST_F(ServiceCommands, InstallNeedsAnAdministratorThenAPairedPc) {
  elevated = false;
  EXPECT_EQ(install(io(), steps).text(), "not elevated");
  EXPECT_EQ(ran, std::vector<std::string>{"needAdmin Installing the service"});

  elevated = true;
  ran.clear();
  Error refused = install(io(), steps);
  EXPECT_EQ(refused.text(), kNotPaired);
  EXPECT_TRUE(refused.is(config::NotPaired()));
  // Nothing asked of the service manager.
  EXPECT_EQ(ran, std::vector<std::string>{"needAdmin Installing the service"});
  EXPECT_EQ(out, "");
}

TEST_F(ServiceCommands, InstallSaysWhereItRuns) {
  paired();
  EXPECT_TRUE(install(io(), steps).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"needAdmin Installing the service", "install"}));
  EXPECT_EQ(out, kInstalledLine);

  out.clear();
  failure = Error("couldn't create the service: Invalid level");
  EXPECT_EQ(install(io(), steps).text(), "couldn't create the service: Invalid level");
  EXPECT_EQ(out, "");
}

TEST_F(ServiceCommands, UninstallRemovesTheServiceThenTheSettings) {
  paired();
  elevated = false;
  EXPECT_EQ(uninstall(io(), steps).text(), "not elevated");
  EXPECT_TRUE(fs::exists(steps.settings));

  elevated = true;
  failure = Error("couldn't remove the service: access denied");
  EXPECT_EQ(uninstall(io(), steps).text(), "couldn't remove the service: access denied");
  EXPECT_TRUE(fs::exists(steps.settings));  // the command stopped before them
  EXPECT_EQ(out, "");

  failure = Error();
  ran.clear();
  EXPECT_TRUE(uninstall(io(), steps).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"needAdmin Removing the service", "uninstall"}));
  EXPECT_FALSE(fs::exists(steps.settings));
  EXPECT_EQ(out, kRemovedLine);
}

// A save killed mid-way left its temporary file with the token, and uninstall said
// it had removed the token.
TEST_F(ServiceCommands, UninstallSaysRemovedOnlyWhenNoCopyOfTheTokenIsLeft) {
  paired();
  const std::string leftover = velmora::fs::joinPath(dir_.string(), ".config-41.json");
  std::ofstream(leftover, std::ios::binary)
      << config::Serialize({"https://d", "t0k3n", "", "", ""});
  EXPECT_TRUE(uninstall(io(), steps).ok());
  EXPECT_EQ(out, kRemovedLine);
  EXPECT_FALSE(fs::exists(steps.settings));
  EXPECT_FALSE(fs::exists(leftover));

  // A save under way (another command's) still holds its copy.
  out.clear();
  fs::create_directories(dir_);
  paired();
  Result<velmora::fs::NewFile> writer = velmora::fs::createNew(leftover);
  ASSERT_TRUE(writer.has_value());
  Error e = uninstall(io(), steps);
  EXPECT_TRUE(e.text().starts_with("remove " + leftover + ": ")) << e.text();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(leftover));
  ASSERT_TRUE(writer->Close().ok());
  EXPECT_TRUE(uninstall(io(), steps).ok());
  EXPECT_EQ(out, kRemovedLine);
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace velmora::cli
