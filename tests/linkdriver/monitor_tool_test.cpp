// qrvn-monitor run as a program against a monitor area written by the driver's own code.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "linkdriver/driver.h"
#include "linkdriver/monitor.h"
#include "linkdriver/monitor_layout.h"
#include "platform/files.h"
#include "platform/shared_memory.h"
#include "tests/support/temp_root.h"

namespace {

namespace layout = qrvn::linkdriver::monitor;
using layout::kAreaSize;

// Runs the tool and returns its output and exit status.
std::string RunTool(const std::string& arguments, int* status) {
  std::string command = std::string(QRVN_MONITOR_TOOL) + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// An area of its own per test, removed afterwards.
class ToolArea {
 public:
  explicit ToolArea(const std::string& tag)
      : name_("qrvn-tooltest-" + tag + "-" + std::to_string(getpid())),
        area_(qrvn::linkdriver::MonitorArea::Open(name_, name_ + "-mutex")) {}
  ~ToolArea() {
    qrvn::platform::SharedArea::Remove(name_);
    qrvn::platform::NamedMutex::Remove(name_ + "-mutex");
  }
  ToolArea(const ToolArea&) = delete;
  ToolArea& operator=(const ToolArea&) = delete;
  const std::string& Name() const { return name_; }
  qrvn::linkdriver::MonitorArea* Driver() { return area_.get(); }
  // Writes a 32-bit entry as a driver of another process would have.
  void Poke32(size_t offset, uint32_t value) {
    auto raw = qrvn::platform::SharedArea::Open(name_, kAreaSize, false, false);
    ASSERT_NE(raw, nullptr);
    std::memcpy(raw->Data() + offset, &value, sizeof value);
  }
  uint16_t Peek16(size_t offset) {
    auto raw = qrvn::platform::SharedArea::Open(name_, kAreaSize, false, true);
    uint16_t v = 0;
    if (raw) std::memcpy(&v, raw->Data() + offset, sizeof v);
    return v;
  }

 private:
  std::string name_;
  std::unique_ptr<qrvn::linkdriver::MonitorArea> area_;
};

// Beyond any process ID the kernel hands out: a driver that has ended.
constexpr uint32_t kEnded = 0x7FFFFFFE;

TEST(MonitorToolTest, ShowsPortsInUseAndCounters) {
  ToolArea area("show");
  ASSERT_NE(area.Driver(), nullptr);
  area.Driver()->SetPortOpen(3, true);
  area.Driver()->SetModemLines(3, true);
  area.Driver()->SetDsr(3, true);
  area.Driver()->SetReceive(3, true);
  area.Driver()->SetPortOpen(12, true);
  area.Driver()->SetAllocCount(812);
  area.Driver()->SetQueCount(4);
  const std::string self = std::to_string(getpid());
  int status = -1;
  std::string out = RunTool("--area " + area.Name(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Link monitor /" + area.Name() +
                     "\n"
                     "Port   Open  DTR   DSR   Receive  Send   Process\n"
                     "COM3   yes   on    on    active   idle   " +
                     self +
                     "\n"
                     "COM12  yes   off   off   idle     idle   " +
                     self +
                     "\n"
                     "Provider memory pool blocks: 812\n"
                     "Provider event queue length: 4\n");
  area.Driver()->SetPortOpen(3, false);
  area.Driver()->SetPortOpen(12, false);
  out = RunTool("--area " + area.Name(), &status);
  EXPECT_NE(out.find("No COM port in use.\n"), std::string::npos);
}

// The area outlives the drivers: entries of one that ended without closing are stale.
TEST(MonitorToolTest, EntriesOfAnEndedDriverAreStale) {
  ToolArea area("stale");
  ASSERT_NE(area.Driver(), nullptr);
  area.Driver()->SetPortOpen(2, true);
  area.Driver()->SetPortOpen(7, true);
  area.Driver()->SetDsr(7, true);
  area.Driver()->SetAllocCount(30);
  area.Poke32(layout::PortOwnerEntry(7), kEnded);
  area.Poke32(layout::kCountersOwnerOffset, kEnded);
  int status = -1;
  std::string out = RunTool("--area " + area.Name(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Link monitor /" + area.Name() +
                     "\n"
                     "Port   Open  DTR   DSR   Receive  Send   Process\n"
                     "COM2   yes   off   off   idle     idle   " +
                     std::to_string(getpid()) +
                     "\n"
                     "COM7   stale off   on    idle     idle   2147483646 (gone)\n"
                     "stale: the driver's process ended without closing the port.\n"
                     "Provider memory pool blocks: 30 (stale: process 2147483646 has ended)\n"
                     "Provider event queue length: 0 (stale: process 2147483646 has ended)\n");
}

// A driver that cannot open a port leaves the entry of the running process that holds it,
// but clears a stale one.
TEST(MonitorToolTest, FailedOpenClearsOnlyStaleEntries) {
  ToolArea area("failed");
  ASSERT_NE(area.Driver(), nullptr);
  area.Driver()->SetPortOpen(4, true);
  area.Driver()->PortOpenFailed(4);
  EXPECT_EQ(area.Peek16(layout::PortEntry(layout::kPortOpenBase, 4)), 1);
  area.Poke32(layout::PortOwnerEntry(4), kEnded);
  area.Driver()->PortOpenFailed(4);
  EXPECT_EQ(area.Peek16(layout::PortEntry(layout::kPortOpenBase, 4)), 0);
}

// The monitor area of the machine under the current $QRVN_ROOT, as its driver opens it.
std::unique_ptr<qrvn::linkdriver::MonitorArea> RootArea() {
  const std::string root = qrvn::platform::RootFolder();
  return qrvn::linkdriver::MonitorArea::Open(layout::AreaNameOf(root), layout::MutexNameOf(root));
}

// Drivers and monitors of one root never see the ports or counters of another's.
TEST(MonitorToolTest, EachRootHasAnAreaOfItsOwn) {
  qrvn::testing::TempRoot first;
  auto firstArea = RootArea();
  ASSERT_NE(firstArea, nullptr);
  firstArea->SetPortOpen(2, true);
  // A driver made with its defaults writes the area of the root it runs under.
  qrvn::linkdriver::Driver firstDriver;
  ASSERT_TRUE(firstDriver.Monitoring());
  firstDriver.SetAllocCount(11);
  int status = -1;
  {
    qrvn::testing::TempRoot second;
    auto secondArea = RootArea();
    ASSERT_NE(secondArea, nullptr);
    secondArea->SetPortOpen(5, true);
    qrvn::linkdriver::Driver secondDriver;
    secondDriver.SetAllocCount(22);
    const std::string out = RunTool("", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("\nCOM5 "), std::string::npos) << out;
    EXPECT_EQ(out.find("\nCOM2 "), std::string::npos) << out;
    EXPECT_NE(out.find("Provider memory pool blocks: 22\n"), std::string::npos) << out;
  }
  const std::string out = RunTool("", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("\nCOM2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("\nCOM5 "), std::string::npos) << out;
  EXPECT_NE(out.find("Provider memory pool blocks: 11\n"), std::string::npos) << out;
}

// A driver killed while it held a port, and the area's mutex, leaves the area to the next
// one: its entries show as stale until a driver that fails to open the port clears them.
TEST(MonitorToolTest, AreaOfAKilledDriverIsTakenOver) {
  qrvn::testing::TempRoot root;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto area = RootArea();
    auto mutex = qrvn::platform::NamedMutex::Open(layout::MutexNameOf(root.Path()));
    if (area == nullptr || mutex == nullptr || !mutex->Lock(0)) _exit(1);
    area->SetPortOpen(6, true);
    area->SetAllocCount(7);
    raise(SIGKILL);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
  auto area = RootArea();
  ASSERT_NE(area, nullptr);
  int status = -1;
  std::string out = RunTool("", &status);
  EXPECT_NE(
      out.find("COM6   stale off   off   idle     idle   " + std::to_string(child) + " (gone)\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Provider memory pool blocks: 7 (stale: process " + std::to_string(child)),
            std::string::npos)
      << out;
  area->PortOpenFailed(6);
  out = RunTool("", &status);
  EXPECT_NE(out.find("No COM port in use.\n"), std::string::npos) << out;
}

TEST(MonitorToolTest, WatchRedrawsInPlace) {
  // The refresh sleeps on the process clock, which the test run speeds up a hundredfold.
  int status = -1;
  std::string out =
      RunTool("--watch --area qrvn-tooltest-watch-missing & sleep 0.3; kill $!", &status);
  ASSERT_EQ(out.rfind("\x1b[2J\x1b[H", 0), 0u);
  size_t redraws = 0;
  for (size_t at = out.find("\x1b[H\x1b[J"); at != std::string::npos;
       at = out.find("\x1b[H\x1b[J", at + 1)) {
    ++redraws;
  }
  EXPECT_GE(redraws, 2u);
  EXPECT_NE(out.find("No link driver has created the monitor area"), std::string::npos);
}

TEST(MonitorToolTest, SaysWhenNoDriverCreatedTheArea) {
  int status = -1;
  std::string out = RunTool("--area qrvn-tooltest-missing-area", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "No link driver has created the monitor area /qrvn-tooltest-missing-area.\n");
  RunTool("--bogus", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
