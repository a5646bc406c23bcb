#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "logx/console_logger.h"

namespace velmora::logx {
namespace {

// Standard error is the journal's stream when JOURNAL_STREAM names its device and
// inode, as systemd sets it for a service whose output it keeps.
TEST(StderrIsJournal, OnlyWhenTheStreamIsStandardError) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool journal;
  } cases[] = {{dev + ":" + ino, true},
               {dev + ":" + ino + "0", false},
               {"0" + dev + "x:" + ino, false},
               {"", false},
               {ino + ":" + dev, dev == ino}};
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("JOURNAL_STREAM", c.value.c_str(), 1), 0);
    EXPECT_EQ(StderrIsJournal(), c.journal) << c.value;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StderrIsJournal());
}

}  // namespace
}  // namespace velmora::logx
