// Telling whether a process still runs, as the link monitor does for the owners of its entries;
// the service's limit of open descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/process.h"

namespace qrvn::platform {
namespace {

TEST(Process, OnlyProcessesThatRunExist) {
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  EXPECT_TRUE(ProcessExists(1));  // the first process of every process namespace
  EXPECT_FALSE(ProcessExists(0));
  // Beyond the largest process ID the kernel hands out (2^22), and beyond pid_t.
  EXPECT_FALSE(ProcessExists(0x7FFFFFFEu));
  EXPECT_FALSE(ProcessExists(0xFFFFFFFFu));
}

// A soft limit below the hard one (1024 is the usual default) is raised to the hard one.
TEST(Process, OpenFileLimitRisesToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise to";
  }
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t raised = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_EQ(raised, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(RaiseOpenFileLimit(), original.rlim_max) << "raised already: left as it is";
}

}  // namespace
}  // namespace qrvn::platform
