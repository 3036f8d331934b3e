// Telling whether a process still runs, as the link monitor does for the owners of its entries.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qrvn::platform
