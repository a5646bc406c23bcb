#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fd_posix.h"
#include "config/config.h"
#include "config/group_posix.h"
#include "config/protect.h"
#include "config/save.h"
#include "temp_dir.h"

namespace velmora::config {
namespace {

using testing::Names;
using testing::ReadBytes;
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
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST_F(Modes, ProtectFileClosesTheFile) {
  const std::string file = dir_.Path("f");
  WriteBytes(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(ProtectFile(file).Text(), "");
  EXPECT_EQ(ModeOf(file), 0600u);
}

// With the service's group, root keeps the folder and the file and the group may
// read them; without it again, only root.
TEST_F(Modes, TheServicesGroupMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  const std::string dir = dir_.Path("agent");
  const std::string file = dir + "/config.json";
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  WriteBytes(file, "x");
  const unsigned group = 65534;
  for (const std::string& path : {dir, file}) {
    ASSERT_EQ(ProtectPath(path, group).Text(), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(ModeOf(file), 0640u);
  ASSERT_EQ(ProtectPath(file, std::nullopt).Text(), "");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(Modes, SetDaclOfAMissingPathFails) {
  const std::string missing = dir_.Path("missing");
  EXPECT_EQ(SetDacl(missing, Sddl("", "S-1-5-80-0-0-0-0-0")).Text(),
            "chmod " + missing + ": No such file or directory");
}

TEST_F(Modes, EverySaveResetsTheModesOfTheDefaultFolder) {
  const std::string dir = dir_.Path("agent");
  const std::string path = dir + "/config.json";
  SaveSteps steps = RealSaveSteps();
  steps.default_dir = dir;
  const Config c{"https://d", "t", "", "", ""};
  ASSERT_EQ(Save(path, c, steps).Text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(Save(path, c, steps).Text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// VELMORA_AGENT_CONFIG in /tmp took the sticky bit and everybody's access away from it.
TEST_F(Modes, ASharedFolderKeepsItsMode) {
  const std::string shared = dir_.Path("shared");
  std::filesystem::create_directories(testing::FromU8(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/config.json";
  const Config c{"https://d", "t", "", "", ""};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Save(path, c).Text(), "");
    EXPECT_EQ(ModeOf(shared), 01777u);
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  // A folder made on the way is the agent's, and private.
  ASSERT_EQ(Save(shared + "/made/config.json", c).Text(), "");
  EXPECT_EQ(ModeOf(shared + "/made"), 0700u);
  EXPECT_EQ(ModeOf(shared), 01777u);
}

// A folder with the settings' old bytes, which a refused save must leave as they were.
class Refusals : public ::testing::Test {
 protected:
  const std::string old_ = "{\"dashboard\": \"https://old\", \"token\": \"old\"}\n";
  const Config config_{"https://d", "t0k3n", "", "", ""};
  TempDir dir_;
};

// Before the first pairing a user could make the settings folder a link into a
// folder of theirs.
TEST_F(Refusals, ALinkedFolderIsRefused) {
  const std::string target = dir_.Path("theirs");
  std::filesystem::create_directories(testing::FromU8(target));
  WriteBytes(target + "/config.json", old_);
  const mode_t before = ModeOf(target);
  const std::string dir = dir_.Path("agent");
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  const std::string want = "couldn't make " + dir + " private: " + dir +
                           " is a link to somewhere else: remove it and pair again";
  SaveSteps steps = RealSaveSteps();
  for (const std::string& default_dir : {dir, std::string("/nowhere")}) {
    steps.default_dir = default_dir;
    EXPECT_EQ(Save(dir + "/config.json", config_, steps).Text(), want);
    EXPECT_EQ(PrepareSave(dir + "/config.json", steps).Text(), want);
  }
  EXPECT_EQ(ReadBytes(target + "/config.json"), old_);
  EXPECT_EQ(Names(target), std::set<std::string>{"config.json"});
  EXPECT_EQ(ModeOf(target), before);
}

// A user who made the default folder before the first pairing could give
// themselves its access back whatever mode it then got.
TEST_F(Refusals, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string dir = dir_.Path("agent");
  std::filesystem::create_directories(testing::FromU8(dir));
  WriteBytes(dir + "/config.json", old_);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  SaveSteps steps = RealSaveSteps();
  steps.default_dir = dir;
  struct Case {
    uid_t uid;
    std::string who;
  } cases[] = {
      {65534, "user nobody (uid 65534)"}, {54321, "uid 54321"},  // no such user
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(dir.c_str(), c.uid, 0), 0);
    const std::string want = "couldn't make " + dir + " private: " + dir + " belongs to " + c.who +
                             ", not to root: remove it and pair again";
    EXPECT_EQ(Save(dir + "/config.json", config_, steps).Text(), want);
    EXPECT_EQ(PrepareSave(dir + "/config.json", steps).Text(), want);
    EXPECT_EQ(ReadBytes(dir + "/config.json"), old_);
    EXPECT_EQ(Names(dir), std::set<std::string>{"config.json"});
    EXPECT_EQ(ModeOf(dir), 0755u);
  }
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  EXPECT_EQ(Save(dir + "/config.json", config_, steps).Text(), "");
  EXPECT_EQ(ModeOf(dir), 0700u);
}

// kill -9 in the middle of a save left its temporary file, with the token, for ever.
TEST_F(Refusals, AKilledSavesCopyGoesWithTheNextSaveAndWithRemove) {
  const std::string dir = dir_.Path("agent");
  const std::string path = dir + "/config.json";
  auto killed_save = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      SaveSteps steps = RealSaveSteps();
      steps.rename = [](const std::string&, const std::string&) {
        ::raise(SIGKILL);
        return Error("not killed");
      };
      (void)Save(path, config_, steps);
      std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  };
  killed_save();
  std::set<std::string> left = Names(dir);
  ASSERT_EQ(left.size(), 1u);
  const std::string leftover = dir + "/" + *left.begin();
  EXPECT_TRUE(IsTemporaryName(*left.begin())) << *left.begin();
  EXPECT_NE(ReadBytes(leftover).find("t0k3n"), std::string::npos);

  ASSERT_EQ(Save(path, config_).Text(), "");
  EXPECT_EQ(Names(dir), std::set<std::string>{"config.json"});

  killed_save();
  EXPECT_EQ(Names(dir).size(), 2u);
  ASSERT_EQ(Remove(path).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(testing::FromU8(dir)));
}

// A temporary file that its writer still holds is no leftover.
TEST_F(Refusals, ACopyThatASaveUnderWayHoldsStays) {
  const std::string dir = dir_.Path("agent");
  const std::string path = dir + "/config.json";
  ASSERT_EQ(Save(path, config_).Text(), "");
  const std::string held = dir + "/.config-77.json";
  Result<fs::NewFile> writer = fs::CreateNew(held);
  ASSERT_TRUE(writer.has_value());
  // Locked as for another process: a lock belongs to the open file.
  Fd other(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(Save(path, config_).Text(), "");
  EXPECT_EQ(Names(dir), (std::set<std::string>{".config-77.json", "config.json"}));
  EXPECT_EQ(Remove(path).Text(), "remove " + held + ": Device or resource busy");
  EXPECT_EQ(Names(dir), std::set<std::string>{".config-77.json"});
  ASSERT_EQ(writer->Close().Text(), "");
  EXPECT_EQ(Remove(path).Text(), "");
  EXPECT_FALSE(std::filesystem::exists(testing::FromU8(dir)));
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
    return !got.has_value() && got.error().Text() == want;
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
  EXPECT_EQ(got.error().Text(), "open " + path + ": Too many levels of symbolic links");
}

// A FIFO would wait for a writer for ever, and /dev/zero never ends.
TEST_F(LoadOnThisSystem, PipesAndDevicesAreRefusedAtOnce) {
  const std::string fifo = dir_.Path("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    Result<Config> got = Load(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Text(), path + " isn't readable: not a regular file");
  }
}

TEST(DefaultPath, IsUnderEtc) {
  ::setenv("ProgramData", "D:\\Data", 1);
  EXPECT_EQ(DefaultPath(), "/etc/velmora-agent/config.json");
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace velmora::config
