// Named shared areas and named mutexes between processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/shared_memory.h"
#include "tests/support/temp_root.h"

namespace qrvn::platform {
namespace {

// A name of this test process only, removed before and after the test.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "QrvnTest" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SharedArea::Remove(name_);
    NamedMutex::Remove(name_);
  }
  void TearDown() override {
    SharedArea::Remove(name_);
    NamedMutex::Remove(name_);
  }
  std::string name_;
};

// Runs body in a child process; true when it exited with 0.
template <typename Body>
bool InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SharedMemoryTest, AreaIsCreatedZeroedOnce) {
  EXPECT_EQ(SharedArea::Open(name_, 512, false, false), nullptr);  // missing, not created
  bool created = false;
  auto first = SharedArea::Open(name_, 512, true, false, &created);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(created);
  ASSERT_EQ(first->Size(), 512u);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(first->Data()[i], 0) << i;

  auto second = SharedArea::Open(name_, 512, true, false, &created);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(created);
  first->Data()[511] = 0x5A;
  EXPECT_EQ(second->Data()[511], 0x5A);

  EXPECT_TRUE(SharedArea::Remove(name_));
  auto fresh = SharedArea::Open(name_, 512, true, false, &created);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(fresh->Data()[511], 0);
}

TEST_F(SharedMemoryTest, WhatAChildWritesTheParentReads) {
  auto area = SharedArea::Open(name_, 512, true, false);
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(InChild([this] {
    auto mine = SharedArea::Open(name_, 512, false, false);
    if (mine == nullptr) return false;
    std::memcpy(mine->Data() + 100, "from the child", 14);
    return true;
  }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area->Data()) + 100, 14), "from the child");
  auto reader = SharedArea::Open(name_, 512, false, true);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(std::memcmp(reader->Data() + 100, "from the child", 14), 0);
  // A read-only opener cannot map more than the area holds.
  EXPECT_EQ(SharedArea::Open(name_, 4096, false, true), nullptr);
}

// The service's user and group open them, nobody else, whatever the creator's umask.
TEST_F(SharedMemoryTest, AreaAndMutexAreForTheUserAndGroupWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = umask(mask);
    auto area = SharedArea::Open(name_, 512, true, false);
    auto mutex = NamedMutex::Open(name_);
    umask(oldMask);
    ASSERT_NE(area, nullptr);
    ASSERT_NE(mutex, nullptr);
    for (const std::string& file : {"/dev/shm/" + name_, "/dev/shm/sem." + name_}) {
      struct stat info {};
      ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 07777, 0660u) << file;
    }
    SharedArea::Remove(name_);
    NamedMutex::Remove(name_);
  }
}

// A group member who makes them first gives them the group of the machine's root folder (the
// service's group), not a group of the member's own that would lock the service out.
TEST_F(SharedMemoryTest, AreaAndMutexTakeTheRootFoldersGroup) {
  // A group this user may give: any for the superuser, else one of its other groups.
  gid_t group = 0;
  if (geteuid() == 0) {
    group = getegid() + 4242;
  } else {
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count && group == 0; ++i) {
      if (groups[i] != getegid()) group = groups[i];
    }
    if (group == 0) GTEST_SKIP() << "this user belongs to no group but its own";
  }
  qrvn::testing::TempRoot root;
  ASSERT_EQ(chown(root.Path().c_str(), static_cast<uid_t>(-1), group), 0);
  auto area = SharedArea::Open(name_, 512, true, false);
  auto mutex = NamedMutex::Open(name_);
  ASSERT_NE(area, nullptr);
  ASSERT_NE(mutex, nullptr);
  for (const std::string& file : {"/dev/shm/" + name_, "/dev/shm/sem." + name_}) {
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_gid, group) << file;
    EXPECT_EQ(info.st_mode & 07777, 0660u) << file;
  }
}

// One folder gives one name however it is spelt, and two folders two names.
TEST(RootScopedNameTest, SameFolderSameNameOtherFolderOtherName) {
  qrvn::testing::TempRoot root;
  const std::string base = RootScopedName("Area", root.Path());
  EXPECT_EQ(base.rfind("Area.", 0), 0u) << base;
  EXPECT_EQ(base.find('/'), std::string::npos) << base;  // one component
  ASSERT_EQ(mkdir(root.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(root.Path().c_str(), root.File("link").c_str()), 0);
  const std::string parent = std::filesystem::path(root.Path()).parent_path().string();
  const std::string folderName = std::filesystem::path(root.Path()).filename().string();
  for (const std::string& spelling : {root.Path() + "/", root.Path() + "/sub/..", root.File("link"),
                                      parent + "/./" + folderName}) {
    EXPECT_EQ(RootScopedName("Area", spelling), base) << spelling;
  }
  // A folder that does not exist yet has the name it will have once made.
  const std::string later = RootScopedName("Area", root.File("later"));
  ASSERT_EQ(mkdir(root.File("later").c_str(), 0700), 0);
  EXPECT_EQ(RootScopedName("Area", root.File("later")), later);
  for (const std::string& other : {root.File("sub"), root.File("later"), parent}) {
    EXPECT_NE(RootScopedName("Area", other), base) << other;
  }
  EXPECT_NE(RootScopedName("Mutex", root.Path()), base);
}

TEST_F(SharedMemoryTest, MutexExcludesAnotherProcessUntilUnlocked) {
  bool existed = true;
  auto mutex = NamedMutex::Open(name_, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  ASSERT_TRUE(mutex->Lock(0));
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  if (pid == 0) {
    bool was = false;
    auto other = NamedMutex::Open(name_, &was);
    bool refused = other != nullptr && was && !other->Lock(20);
    char report = refused ? 'r' : 'x';
    if (write(toParent[1], &report, 1) != 1) _exit(2);
    char go = 0;
    if (read(toChild[0], &go, 1) != 1) _exit(3);
    // Now the parent has unlocked: the mutex is free for this process.
    if (!other->Lock(10000)) _exit(4);
    other->Unlock();
    _exit(refused ? 0 : 1);
  }
  char report = 0;
  ASSERT_EQ(read(toParent[0], &report, 1), 1);
  EXPECT_EQ(report, 'r');
  mutex->Unlock();
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(mutex->Lock(10000));
  mutex->Unlock();
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(SharedMemoryTest, ExtraUnlockDoesNotAdmitTwoHolders) {
  auto mutex = NamedMutex::Open(name_);
  ASSERT_NE(mutex, nullptr);
  ASSERT_TRUE(mutex->Lock(0));
  mutex->Unlock();
  mutex->Unlock();
  EXPECT_TRUE(mutex->Lock(0));
  EXPECT_FALSE(mutex->Lock(10));
  mutex->Unlock();
}

}  // namespace
}  // namespace qrvn::platform
