// The core-dump switch of the programs that hold secrets, checked in a child process (the
// test program itself stays dumpable).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/core_dump.h"

namespace {

TEST(CoreDumps, OffForTheProcessAndItsChildren) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Start from the most a process may have, as with "ulimit -c unlimited".
    const struct rlimit most = {before.rlim_max, before.rlim_max};
    if (setrlimit(RLIMIT_CORE, &most) != 0 || prctl(PR_GET_DUMPABLE) != 1) _exit(10);
    if (!os::DisableCoreDumps()) _exit(11);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(12);
    struct rlimit after {};
    if (getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != 0 || after.rlim_max != 0) _exit(13);
    // A program it starts inherits the limit (the dumpable flag is reset by exec).
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      struct rlimit inherited {};
      _exit(getrlimit(RLIMIT_CORE, &inherited) == 0 && inherited.rlim_max == 0 ? 0 : 1);
    }
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      _exit(14);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: could not start from a raised limit; 11: a call failed; 12: still dumpable;
  // 13: the limit is not 0; 14: a child of it may dump.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
