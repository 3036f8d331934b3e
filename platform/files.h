// Folders of the machine's state and files opened by one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qrvn::platform {

// $QRVN_ROOT, or /var/lib/qrvn when unset (not created).
std::string RootFolder();
// $QRVN_ROOT/system, where logs and the default queue file live; created on demand.
std::string SystemFolder();
// $QRVN_ROOT/run, where running programs keep their sockets and locks; created 0750 whatever
// the umask. An existing one must belong to this user and let nobody else write in it: who
// can write there may already have put a socket or lock of their own in its place. One that
// others may only look into is closed to them. Empty, with a one-line reason in *error, when
// it cannot be had or is refused.
std::string RunFolder(std::string* error);
// Creates a folder and its missing parents (0775 less the umask: never writable by others);
// true when it exists afterwards.
bool CreateFolders(const std::string& path);
// The real path of the running program's executable file; empty when it cannot be told.
std::string RunningExecutablePath();

// Replaces the file at path by text so that a reader sees the old file or the whole new one,
// even after a crash: a temporary file in the same folder, written, given mode (whatever the
// umask), flushed to the device and renamed over path. On failure path is left as it was and
// the temporary file is removed; false with a one-line reason in *error.
bool ReplaceFile(const std::string& path, std::string_view text, uint32_t mode, std::string* error);

// What tells one version of a file from the next without reading it: a rename puts another
// file in its place, a write changes its size or modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now; nullopt when it is missing or cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path);

enum class FileDisposition {
  OpenExisting,  // fail when missing
  OpenAlways,    // create when missing, keep the contents
  CreateAlways,  // create or truncate
};

// A file held by one writer: opening fails at once while another writer (any process, or
// another ExclusiveFile of this one) holds it. Closed on destruction.
class ExclusiveFile {
 public:
  // Opens path for reading and writing; nullptr when missing, held elsewhere or not openable.
  // A file it creates gets the permission bits mode, less those the umask takes away; by
  // default the user and group may write it (several programs of the service's group write
  // logs and the queue file), others only read it.
  static std::unique_ptr<ExclusiveFile> Open(const std::string& path, FileDisposition disposition,
                                             uint32_t mode = 0664);
  ~ExclusiveFile();
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Reads up to size bytes at offset; the count read, or -1 on error.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t size);
  // Writes size bytes at offset; false unless all were written.
  bool WriteAt(uint64_t offset, const void* data, size_t size);
  // The file's size, or -1 on error.
  int64_t Size();
  // Cuts or extends the file to size bytes.
  bool Truncate(uint64_t size);
  // Pushes written data to the device.
  bool Flush();

 private:
  explicit ExclusiveFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// A file opened for reading only, without taking the writer's lock: a reader sees what a
// writer that holds the file has written so far. Closed on destruction.
class ReadOnlyFile {
 public:
  // Opens path for reading; nullptr when missing or not readable.
  static std::unique_ptr<ReadOnlyFile> Open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Reads up to size bytes at offset; the count read, or -1 on error.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t size);
  // The file's size, or -1 on error.
  int64_t Size();

 private:
  explicit ReadOnlyFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace qrvn::platform
