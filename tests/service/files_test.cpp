// The real files of this system behind the Files seam.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/system.h"

namespace velmora::service {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so comparing it with expected content fails.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SystemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique also when several runs of this test share the machine.
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The test's name keeps two tests apart even if they read the same clock value.
    dir_ = fs::temp_directory_path() /
           ("velmora-service-files-" + std::to_string(stamp) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a folder that can't be deleted doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(SystemFilesTest, CopyMakesTheFoldersAndReplacesTheOldFile) {
  std::string content(200000, '\0');
  // The bytes run through all of 0 to 250 before repeating (i = 35 gives 245, i = 36 gives 252 %
  // 251 = 1). As 251 is odd, the pattern doesn't line up with power-of-two buffers, so a lost or
  // repeated block shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path source = dir_ / "source.exe";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // copy reads it.
  std::ofstream(source, std::ios::binary) << content;

  const fs::path target = dir_ / "Program Files" / "VelmoraAgent" / "velmora-agent.exe";
  ASSERT_TRUE(CopyOver(SystemFiles(), source.string(), target.string()).Ok());
  EXPECT_TRUE(Slurp(target) == content);  // 200 kB: not printed when it fails

  // Eight bytes over 200000: any tail left from the old file would show in the comparison.
  std::ofstream(source, std::ios::binary | std::ios::trunc) << "MZ newer";
  ASSERT_TRUE(CopyOver(SystemFiles(), source.string(), target.string()).Ok());
  EXPECT_EQ(Slurp(target), "MZ newer");
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

TEST_F(SystemFilesTest, MissingSourceCreatesNothing) {
  const fs::path target = dir_ / "to" / "agent.exe";
  Error err = CopyOver(SystemFiles(), (dir_ / "missing.exe").string(), target.string());
  ASSERT_FALSE(err.Ok());
  // Only the step and the path are compared, since the reason after them is the system's own
  // wording.
  EXPECT_TRUE(err.Text().starts_with("open " + (dir_ / "missing.exe").string() + ": "))
      << err.Text();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

TEST_F(SystemFilesTest, RefusedRenameLeavesNoNewFile) {
  const fs::path source = dir_ / "source.exe";
  std::ofstream(source, std::ios::binary) << "MZ new";
  // A folder where the executable should go: nothing renames a file onto it.
  const fs::path target = dir_ / "VelmoraAgent" / "velmora-agent.exe";
  // The child keeps the folder from being empty, and shows afterwards that nothing in it was
  // cleared away.
  fs::create_directories(target / "in the way");
  Error err = CopyOver(SystemFiles(), source.string(), target.string());
  ASSERT_FALSE(err.Ok());
  EXPECT_TRUE(
      err.Text().starts_with("rename " + target.string() + ".new " + target.string() + ": "))
      << err.Text();
  // The failure comes at the rename, after the copy was written, so that copy has to be removed
  // again.
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  EXPECT_TRUE(fs::is_directory(target / "in the way"));
}

TEST_F(SystemFilesTest, RemoveDirLeavesAFolderThatIsNotEmpty) {
  Files& files = SystemFiles();
  const fs::path sub = dir_ / "VelmoraAgent";
  fs::create_directories(sub);
  std::ofstream(sub / "velmora-agent.exe") << "MZ";
  EXPECT_FALSE(files.RemoveDir(sub.string()).Ok());
  EXPECT_TRUE(files.Remove((sub / "velmora-agent.exe").string()).Ok());
  EXPECT_TRUE(files.RemoveDir(sub.string()).Ok());
  EXPECT_FALSE(fs::exists(sub));
}

TEST(SystemFiles, SelfPathIsThisTestProgram) {
  auto self = SystemFiles().SelfPath();
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  // The stem drops an extension such as .exe, so one name fits each platform.
  EXPECT_EQ(fs::path(*self).stem().string(), "service_test");
  EXPECT_TRUE(fs::exists(*self));
}

}  // namespace
}  // namespace velmora::service
