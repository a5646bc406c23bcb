#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "config/config.h"
#include "config/group_posix.h"
#include "config/protect.h"
#include "temp_dir.h"

namespace velmora::config {
namespace {

using testing::TempDir;
using testing::WriteBytes;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Modes : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Modes, ProtectDirCreatesAndClosesTheFolder) {
  const std::string dir = dir_.Path("a/b");
  ASSERT_EQ(protectDir(dir).text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(protectDir(dir).text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST_F(Modes, ProtectFileClosesTheFile) {
  const std::string file = dir_.Path("f");
  WriteBytes(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(protectFile(file).text(), "");
  EXPECT_EQ(ModeOf(file), 0600u);
}

// With the service's group, root keeps the folder and the file and the group may
// read them; without it again, only root.
TEST_F(Modes, TheServicesGroupMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  const std::string dir = dir_.Path("agent");
  const std::string file = dir + "/config.json";
  ASSERT_EQ(protectDir(dir).text(), "");
  WriteBytes(file, "x");
  const unsigned group = 65534;
  for (const std::string& path : {dir, file}) {
    ASSERT_EQ(ProtectPath(path, group).text(), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(ModeOf(file), 0640u);
  ASSERT_EQ(ProtectPath(file, std::nullopt).text(), "");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(Modes, SetDaclOfAMissingPathFails) {
  const std::string missing = dir_.Path("missing");
  EXPECT_EQ(setDACL(missing, sddl("", "S-1-5-80-0-0-0-0-0")).text(),
            "chmod " + missing + ": No such file or directory");
}

TEST_F(Modes, EverySaveResetsTheModes) {
  const std::string dir = dir_.Path("agent");
  const std::string path = dir + "/config.json";
  const Config c{"https://d", "t", "", "", ""};
  ASSERT_EQ(Save(path, c).text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(Save(path, c).text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

class LoadOnThisSystem : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LoadOnThisSystem, DeniedReadAsksForRoot) {
  const std::string path = dir_.Path("config.json");
  WriteBytes(path, R"({"dashboard": "https://d", "token": "t"})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string want = "only root can read " + path + ": run it with sudo";
  auto check = [&] {
    Result<Config> got = Load(path);
    return !got.has_value() && got.error().text() == want;
  };
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_TRUE(check());
    return;
  }
  // root reads everything: read as nobody in a child process instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadOnThisSystem, OtherReadFailuresNameThePath) {
  const std::string path = dir_.Path("config.json");
  ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
  Result<Config> got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "open " + path + ": Too many levels of symbolic links");
}

// A FIFO would wait for a writer for ever, and /dev/zero never ends.
TEST_F(LoadOnThisSystem, PipesAndDevicesAreRefusedAtOnce) {
  const std::string fifo = dir_.Path("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    Result<Config> got = Load(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().text(), path + " isn't readable: not a regular file");
  }
}

TEST(DefaultPath, IsUnderEtc) {
  ::setenv("ProgramData", "D:\\Data", 1);
  EXPECT_EQ(DefaultPath(), "/etc/velmora-agent/config.json");
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace velmora::config
