// Local stream sockets, named by a path in the file system: a listener that accepts
// connections and connected streams that carry lines of text. Control channels of our
// programs use them (the PBX simulator's control socket).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  // Ends the connection both ways; a thread blocked in ReadLine or Write of this stream
  // returns at once (callable from any thread).
  void Shutdown();

  static constexpr size_t kMaxLine = 4096;
  static constexpr uint32_t kWriteWaitMs = 5000;

 private:
  friend class LocalListener;
  explicit LocalStream(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A listening socket; the socket file lives as long as the object.
class LocalListener {
 public:
  // Listens on path. A socket file left behind by a listener that has gone is replaced; a
  // path where somebody listens, or that is not a socket, is refused. A mode other than 0
  // sets the socket file's permission bits before connections are taken. nullptr with a
  // one-line reason in *error.
  static std::unique_ptr<LocalListener> Listen(const std::string& path, std::string* error,
                                               uint32_t mode = 0);
  // Stops listening and removes the socket file (unless another listener has replaced it).
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Waits up to timeoutMs real milliseconds for a connection; nullptr on time-out or after
  // WakeUp.
  std::unique_ptr<LocalStream> Accept(uint32_t timeoutMs);
  // Wakes a thread blocked in Accept (callable from any thread).
  void WakeUp();
  // The socket's path.
  const std::string& Path() const { return path_; }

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

}  // namespace qrvn::platform
