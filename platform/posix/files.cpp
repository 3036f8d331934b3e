// Folders of the machine's state and single-writer files on POSIX.
#include "platform/files.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrvn::platform {

// Returns QRVN_ROOT when it is set and not empty, else the fixed default.
std::string RootFolder() {
  const char* root = std::getenv("QRVN_ROOT");
  if (root != nullptr && *root != '\0') return root;
  return "/var/lib/qrvn";
}

// The result of CreateFolders is not checked, so the path is returned even when the folder could
// not be made.
std::string SystemFolder() {
  std::string folder = RootFolder() + "/system";
  CreateFolders(folder);
  return folder;
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  // Walk the path one component at a time; a parent made by another process at the same
  // moment (EEXIST) is as good as one made here.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat info {};
  // mkdir also reports EEXIST for a file of that name, so the final stat checks that a folder is
  // what exists.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns root/run only after its type, owner and modes pass. On failure it returns an empty
// string and puts the reason in *error when error is not null.
std::string RunFolder(std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return std::string();
  };
  static constexpr char kNotOurs[] = ", so its sockets and locks could be somebody else's";
  const std::string root = RootFolder();
  const std::string folder = root + "/run";
  if (!CreateFolders(root)) return fail("cannot create " + root);
  // The umask can only take bits away from 0750.
  if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + std::strerror(errno));
  }
  // lstat: a symbolic link would lead somewhere whose owner and modes are not checked here.
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return fail(folder + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode))
    return fail(folder + ": refused: it is a link or a file, not a folder");
  if (info.st_uid != geteuid()) {
    return fail(folder + ": refused: it belongs to user " + std::to_string(info.st_uid) +
                ", not to user " + std::to_string(geteuid()) + " who runs this program" + kNotOurs);
  }
  const mode_t mode = info.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return fail(folder + ": refused: its mode " + octal + " lets other users write in it" +
                kNotOurs + " (chmod 0750 it once its contents are checked)");
  }
  // Bits beyond 0750 are stripped: 0755 becomes 0750. Group and other write were already refused
  // above, so only other read and execute and the special bits remain to remove.
  if ((mode & ~static_cast<mode_t>(0750)) != 0 &&
      chmod(folder.c_str(), mode & static_cast<mode_t>(0750)) != 0) {
    return fail("cannot chmod " + folder + ": " + std::strerror(errno));
  }
  return folder;
}

// OpenExisting fails when the file is missing; other dispositions create it, with mode less the
// umask. Returns null on any failure, and the descriptor is then closed.
std::unique_ptr<ExclusiveFile> ExclusiveFile::Open(const std::string& path,
                                                   FileDisposition disposition, uint32_t mode) {
  int flags = O_RDWR | O_CLOEXEC;
  if (disposition != FileDisposition::OpenExisting) flags |= O_CREAT;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  // The lock belongs to this open file description, so a second open of the same file in
  // this process is refused just like one from another process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Truncate only once the file is ours: O_TRUNC would cut a file another writer holds.
  if (disposition == FileDisposition::CreateAlways && ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(fd));
}

ExclusiveFile::~ExclusiveFile() {
  ::close(static_cast<int>(handle_));
}

namespace {

// Reads up to size bytes at offset, going on after short reads and interruptions.
int64_t ReadFully(int fd, uint64_t offset, void* buffer, size_t size) {
  // Returns fewer bytes than asked at end of file. For example, 100 bytes at offset 950 of a
  // 1000-byte file give 50. On an error it returns -1, and the bytes already read are not counted.
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t SizeOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

int64_t ExclusiveFile::ReadAt(uint64_t offset, void* buffer, size_t size) {
  return ReadFully(static_cast<int>(handle_), offset, buffer, size);
}

// A false result can follow a partial write. A pwrite that returns 0 counts as failure, so the
// loop cannot spin.
bool ExclusiveFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  int fd = static_cast<int>(handle_);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, static_cast<const char*>(data) + done, size - done,
                       static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t ExclusiveFile::Size() {
  return SizeOf(static_cast<int>(handle_));
}

bool ExclusiveFile::Truncate(uint64_t size) {
  return ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

// fdatasync flushes the data and the metadata needed to read it back, but not, for example, the
// timestamps.
bool ExclusiveFile::Flush() {
  return fdatasync(static_cast<int>(handle_)) == 0;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() {
  ::close(static_cast<int>(handle_));
}

int64_t ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t size) {
  return ReadFully(static_cast<int>(handle_), offset, buffer, size);
}

int64_t ReadOnlyFile::Size() {
  return SizeOf(static_cast<int>(handle_));
}

// The temporary file sits in the same folder, so rename replaces the target in one step: readers
// see either the old content or the new. errno is saved around the cleanup so the message names
// the first failure.
bool ReplaceFile(const std::string& path, std::string_view text, uint32_t mode,
                 std::string* error) {
  auto fail = [error](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
  };
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file beside " + path);
  auto discard = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    unlink(temp.c_str());
    errno = saved;
    return fail(what);
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode and is not reduced by
  // the umask.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return discard("cannot set the mode of " + temp);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard("cannot write " + temp);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return discard("cannot flush " + temp);
  // close can report a write failure that was deferred, so its error counts as a failed write.
  if (::close(fd) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return fail("cannot write " + temp);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return fail("cannot rename " + temp + " to " + path);
  }
  // The rename itself made durable; the new file is complete either way.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  // Device and inode name the file; size and modification time in nanoseconds show a change. For
  // example, 12 s and 5 ns give 12000000005.
  return FileIdentity{
      static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
      static_cast<int64_t>(info.st_size),
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::string RunningExecutablePath() {
  // The kernel names the running executable in /proc/self/exe.
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // Returns an empty string when the link cannot be read.
  return error ? std::string() : path.string();
}

}  // namespace qrvn::platform
