// The lock a run holds on its hidraw node, tried on a plain file: every open() is a file
// description of its own, as the nodes of two runs are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dbg/linux_lock.h"

namespace {

class LinuxLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-lock-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }

  int open_node() const { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

  std::string path;
};

TEST_F(LinuxLock, TheFirstHolderKeepsTheNodeUntilItClosesIt) {
  int first = open_node();
  int second = open_node();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  EXPECT_EQ(linux_lock_exclusive(first), LINUX_LOCK_TAKEN);
  EXPECT_EQ(linux_lock_exclusive(second), LINUX_LOCK_BUSY);
  // The refused attempt took nothing from the holder.
  EXPECT_EQ(linux_lock_exclusive(first), LINUX_LOCK_TAKEN);

  // Another process is refused as well, without waiting.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int other = open_node();
    _exit(other >= 0 && linux_lock_exclusive(other) == LINUX_LOCK_BUSY ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  close(first);
  EXPECT_EQ(linux_lock_exclusive(second), LINUX_LOCK_TAKEN);
  close(second);
}

TEST_F(LinuxLock, ANodeThatTakesNoLockIsReportedAsSuch) {
  EXPECT_EQ(linux_lock_exclusive(-1), LINUX_LOCK_FAILED);  // EBADF
}

}  // namespace
