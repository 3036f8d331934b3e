// The state folders and the single-writer file that the log writers rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace qrvn::platform {
namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ReadAll(ExclusiveFile& file) {
  std::string text(static_cast<size_t>(file.Size()), '\0');
  EXPECT_EQ(file.ReadAt(0, text.data(), text.size()), static_cast<int64_t>(text.size()));
  return text;
}

TEST(Folders, RootFollowsTheEnvironmentWithTheFixedDefault) {
  testing::TempRoot root;
  EXPECT_EQ(RootFolder(), root.Path());
  unsetenv("QRVN_ROOT");  // TempRoot puts it back
  EXPECT_EQ(RootFolder(), "/var/lib/qrvn");
}

TEST(Folders, SystemFolderIsCreatedOnDemandUnderTheRoot) {
  testing::TempRoot root;
  ASSERT_FALSE(IsFolder(root.File("system")));
  EXPECT_EQ(SystemFolder(), root.File("system"));
  EXPECT_TRUE(IsFolder(root.File("system")));
  EXPECT_EQ(SystemFolder(), root.File("system"));  // existing already is fine
}

TEST(Folders, CreateFoldersMakesMissingParentsAndRefusesAFile) {
  testing::TempRoot root;
  EXPECT_TRUE(CreateFolders(root.File("a/b/c")));
  EXPECT_TRUE(IsFolder(root.File("a/b/c")));
  EXPECT_TRUE(CreateFolders(root.File("a/b/c/")));
  {
    auto file = ExclusiveFile::Open(root.File("plain"), FileDisposition::CreateAlways);
    ASSERT_NE(file, nullptr);
  }
  EXPECT_FALSE(CreateFolders(root.File("plain")));
  EXPECT_FALSE(CreateFolders(root.File("plain/below")));
}

// The run folder holds the sockets and locks that clients and other programs trust. It is
// made 0750 whatever the umask; one that another user owns or may write in is refused, since
// a socket or lock there may have been put in place by somebody else; one that others may
// only look into is closed to them.
TEST(Folders, RunFolderIsClosedToOthersWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    int existing;  // the mode of a folder that is there already; -1 for none
    uid_t owner;   // of the existing folder; 0 for the test's own user
    mode_t mode;   // afterwards, when it is taken
    const char* refusal;
  };
  const Case cases[] = {
      {"made under umask 000", 0, -1, 0, 0750, nullptr},
      {"made under umask 077", 077, -1, 0, 0700, nullptr},
      {"left open to readers", 0, 0755, 0, 0750, nullptr},
      {"already tighter", 0, 0700, 0, 0700, nullptr},
      {"writable by all", 0, 0777, 0, 0, "its mode 0777 lets other users write in it"},
      {"writable by the group", 0, 0770, 0, 0, "its mode 0770 lets other users write in it"},
      {"shared like /tmp", 0, 01777, 0, 0, "its mode 1777 lets other users write in it"},
      {"another user's", 0, 0750, 65534, 0, "it belongs to user 65534, not to user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
    testing::TempRoot root;
    const std::string folder = root.File("run");
    if (c.existing >= 0) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(c.existing)), 0);
      if (c.owner != 0) {
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
      }
    }
    const mode_t before = umask(c.umask);
    std::string error;
    const std::string got = RunFolder(&error);
    umask(before);
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, folder) << error;
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      continue;
    }
    EXPECT_EQ(got, "");
    EXPECT_EQ(error.rfind(folder + ": refused: " + c.refusal, 0), 0u) << error;
    EXPECT_NE(error.find("so its sockets and locks could be somebody else's"), std::string::npos)
        << error;
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(c.existing)) << "left as it was";
  }
  // Something other than a folder in its place, a link to one included, is refused as well.
  testing::TempRoot root;
  ASSERT_EQ(mkdir(root.File("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(root.File("elsewhere").c_str(), root.File("run").c_str()), 0);
  std::string error;
  EXPECT_EQ(RunFolder(&error), "");
  EXPECT_EQ(error, root.File("run") + ": refused: it is a link or a file, not a folder");
}

// A file made for one user alone stays so whatever the umask allows.
TEST(ExclusiveFile, CreatedWithTheModeItIsGiven) {
  testing::TempRoot root;
  const mode_t before = umask(0);
  auto file = ExclusiveFile::Open(root.File("qrvn.lock"), FileDisposition::OpenAlways, 0600);
  umask(before);
  ASSERT_NE(file, nullptr);
  struct stat info {};
  ASSERT_EQ(stat(root.File("qrvn.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What programs of one root share (its folders, logs, queue file, registry lock, sockets) is
// never open to writing by other users, even when made under umask 000.
TEST(Folders, SharedStateIsNeverWritableByOthers) {
  testing::TempRoot root;
  const mode_t before = umask(0);
  const bool folders = CreateFolders(root.File("a/b"));
  const bool system = !SystemFolder().empty();
  auto file = ExclusiveFile::Open(root.File("system/q.que"), FileDisposition::OpenAlways);
  RegistryKey key;
  const RegResult registry = RegistryKey::Create("SOFTWARE\\Qrvn\\Modes", key);
  std::string error;
  auto listener = LocalListener::Listen(root.File("s.sock"), &error);
  umask(before);
  ASSERT_TRUE(folders && system && file && registry == RegResult::Ok && listener) << error;
  const struct {
    const char* path;
    mode_t mode;
  } cases[] = {{"a", 0775},
               {"a/b", 0775},
               {"system", 0775},
               {"system/q.que", 0664},
               {"registry.lock", 0664},
               {"s.sock", 0660}};
  for (const auto& c : cases) {
    struct stat info {};
    ASSERT_EQ(stat(root.File(c.path).c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
  }
  // A socket's mode holds whatever the umask: a stricter one would shut the group out.
  umask(077);
  auto strict = LocalListener::Listen(root.File("t.sock"), &error);
  umask(before);
  ASSERT_TRUE(strict) << error;
  struct stat info {};
  ASSERT_EQ(stat(root.File("t.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST(ExclusiveFile, DispositionsCreateKeepAndTruncate) {
  testing::TempRoot root;
  const std::string path = root.File("q.que");
  EXPECT_EQ(ExclusiveFile::Open(path, FileDisposition::OpenExisting), nullptr);
  {
    auto file = ExclusiveFile::Open(path, FileDisposition::OpenAlways);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->WriteAt(0, "hello world", 11));
    EXPECT_TRUE(file->Flush());
  }
  {
    auto file = ExclusiveFile::Open(path, FileDisposition::OpenAlways);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(*file), "hello world");
    EXPECT_TRUE(file->WriteAt(6, "there", 5));
    char middle[5] = {};
    EXPECT_EQ(file->ReadAt(3, middle, sizeof middle), 5);
    EXPECT_EQ(std::string(middle, 5), "lo th");
    EXPECT_EQ(file->ReadAt(100, middle, sizeof middle), 0);
    EXPECT_TRUE(file->Truncate(5));
    EXPECT_EQ(ReadAll(*file), "hello");
  }
  {
    auto file = ExclusiveFile::Open(path, FileDisposition::OpenExisting);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Size(), 5);
  }
  auto file = ExclusiveFile::Open(path, FileDisposition::CreateAlways);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 0);
}

TEST(ExclusiveFile, SecondWriterInThisProcessIsRefusedUntilTheFirstCloses) {
  testing::TempRoot root;
  const std::string path = root.File("Qrvntapi07.log");
  auto first = ExclusiveFile::Open(path, FileDisposition::OpenAlways);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WriteAt(0, "kept", 4));
  for (auto disposition : {FileDisposition::OpenExisting, FileDisposition::OpenAlways,
                           FileDisposition::CreateAlways}) {
    EXPECT_EQ(ExclusiveFile::Open(path, disposition), nullptr);
  }
  // A refused CreateAlways must not have cut the holder's file.
  EXPECT_EQ(ReadAll(*first), "kept");
  first.reset();
  EXPECT_NE(ExclusiveFile::Open(path, FileDisposition::OpenExisting), nullptr);
}

TEST(ReadOnlyFile, ReadsWhatTheHoldingWriterWroteWithoutItsLock) {
  testing::TempRoot root;
  const std::string path = root.File("qrvnsmdr.que");
  EXPECT_EQ(ReadOnlyFile::Open(path), nullptr);
  auto writer = ExclusiveFile::Open(path, FileDisposition::OpenAlways);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->WriteAt(0, "record", 6));
  auto reader = ReadOnlyFile::Open(path);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(writer->WriteAt(6, "s", 1));
  EXPECT_EQ(reader->Size(), 7);
  std::string text(8, '\0');
  EXPECT_EQ(reader->ReadAt(0, text.data(), text.size()), 7);
  EXPECT_EQ(text.substr(0, 7), "records");
  // The reader does not keep the writer's successor out.
  writer.reset();
  EXPECT_NE(ExclusiveFile::Open(path, FileDisposition::OpenExisting), nullptr);
}

TEST(ExclusiveFile, WriterInAnotherProcessIsRefusedAndThenAdmitted) {
  testing::TempRoot root;
  const std::string path = root.File("qrvnsdrv07.log");
  auto held = ExclusiveFile::Open(path, FileDisposition::CreateAlways);
  ASSERT_NE(held, nullptr);
  auto childOpens = [&path] {
    pid_t pid = fork();
    if (pid == 0) {
      auto file = ExclusiveFile::Open(path, FileDisposition::OpenAlways);
      _exit(file != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(childOpens());
  held.reset();
  EXPECT_TRUE(childOpens());
}

}  // namespace
}  // namespace qrvn::platform
