// Local stream sockets, named by a path in the file system: a listener that accepts
// connections and connected streams that carry lines of text. Control channels of our
// programs use them (the PBX simulator's control socket).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrvn::platform {

// One connected stream.
class LocalStream {
 public:
  // Connects to the listener at path; nullptr with a one-line reason in *error.
  static std::unique_ptr<LocalStream> Connect(const std::string& path, std::string* error);
  ~LocalStream();
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  enum class ReadResult { Line, Timeout, Closed, Error };
  // Reads the next line into *line without its "\n" (or "\r\n"), waiting up to timeoutMs real
  // milliseconds (kInfinite of clock.h: for ever). A last line without a line end is given
  // when the peer closes; a line longer than maxLine bytes is given in pieces of that size.
  ReadResult ReadLine(std::string& line, uint32_t timeoutMs, size_t maxLine = kMaxLine);
  // Writes all of text, waiting up to waitMs real milliseconds (kInfinite: for ever) each time
  // the peer does not read; false when the peer has gone or the wait ran out (never raises a
  // signal).
  bool Write(std::string_view text, uint32_t waitMs = kWriteWaitMs);
  // Writes as much of text as the socket takes now, without waiting: the number of bytes
  // written (0 when its buffer is full), or nullopt when the peer has gone (never raises a
  // signal). For a writer that serves many streams; see WriteWaiter.
  std::optional<size_t> WriteSome(std::string_view text);
  // Ends the connection both ways; a thread blocked in ReadLine or Write of this stream
  // returns at once (callable from any thread).
  void Shutdown();

  static constexpr size_t kMaxLine = 4096;
  static constexpr uint32_t kWriteWaitMs = 5000;

 private:
  friend class LocalListener;
  friend class WriteWaiter;
  explicit LocalStream(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A listening socket; the socket file lives as long as the object.
class LocalListener {
 public:
  // Listens on path. A socket file left behind by a listener that has gone is replaced; a
  // path where somebody listens, or that is not a socket, is refused. The socket file gets
  // the permission bits mode, whatever the umask, before connections are taken (by default
  // the user and group may connect, nobody else). nullptr with a one-line reason in *error.
  static std::unique_ptr<LocalListener> Listen(const std::string& path, std::string* error,
                                               uint32_t mode = 0660);
  // Stops listening and removes the socket file (unless another listener has replaced it).
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Waits up to timeoutMs real milliseconds for a connection; nullptr on time-out, after
  // WakeUp, or when a waiting connection cannot be taken now (no descriptor left, say: *error
  // says why, after a pause of kBusyPauseMs, so that a caller that tries again does
  // not spin while the connection waits in the queue).
  std::unique_ptr<LocalStream> Accept(uint32_t timeoutMs, std::string* error = nullptr);
  // Wakes a thread blocked in Accept (callable from any thread).
  void WakeUp();
  // The socket's path.
  const std::string& Path() const { return path_; }

  static constexpr uint32_t kBusyPauseMs = 100;

 private:
  LocalListener(int fd, int wakeRead, int wakeWrite, std::string path, uint64_t device,
                uint64_t inode)
      : fd_(fd),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        path_(std::move(path)),
        device_(device),
        inode_(inode) {}
  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::string path_;
  uint64_t device_;  // identify our socket file, so that only it is removed
  uint64_t inode_;
};

// Lets one thread wait until any of several streams takes more bytes, or until another thread
// wakes it.
class WriteWaiter {
 public:
  // A waiter; nullptr with a one-line reason in *error.
  static std::unique_ptr<WriteWaiter> Create(std::string* error);
  ~WriteWaiter();
  WriteWaiter(const WriteWaiter&) = delete;
  WriteWaiter& operator=(const WriteWaiter&) = delete;

  // Waits (for ever) until WakeUp is called or one of streams can take bytes or has ended;
  // ready[i] tells which streams. Returns after a WakeUp even when it came before the wait.
  void Wait(const std::vector<LocalStream*>& streams, std::vector<bool>& ready);
  // Ends the current or the next Wait (callable from any thread, never waits).
  void WakeUp();

 private:
  explicit WriteWaiter(int wake) : wake_(wake) {}
  int wake_;  // an event counter: readable while a wake-up is pending
};

}  // namespace qrvn::platform
