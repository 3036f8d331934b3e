// POSIX local stream sockets (AF_UNIX, SOCK_STREAM), non-blocking, waited for with poll; the
// listener wakes from Accept through a pipe, a WriteWaiter through an eventfd.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "platform/clock.h"

namespace qrvn::platform {

namespace {

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool Address(const std::string& path, sockaddr_un& address, std::string* error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    if (error) {
      *error = path + ": a socket path must be 1 to " +
               std::to_string(sizeof address.sun_path - 1) + " bytes long";
    }
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int NewSocket() {
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Connects fd; a non-blocking connect to a local socket ends at once or never.
bool ConnectTo(int fd, const sockaddr_un& address) {
  return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Milliseconds left before deadline, or the infinite wait.
int Remaining(std::chrono::steady_clock::time_point deadline, bool forever) {
  if (forever) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The longest queue of connections not yet accepted that the system allows, so that a burst
// of clients waits for the accepting thread instead of being refused.
int ListenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int most = 0;
  if (file >> most && most > 0) return most;
  return SOMAXCONN;
}

}  // namespace

std::unique_ptr<LocalStream> LocalStream::Connect(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!Address(path, address, error)) return nullptr;
  int fd = NewSocket();
  if (fd < 0) {
    if (error) *error = Reason("socket");
    return nullptr;
  }
  if (!ConnectTo(fd, address)) {
    if (error) *error = Reason(path);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<LocalStream>(new LocalStream(fd));
}

LocalStream::~LocalStream() {
  close(fd_);
}

LocalStream::ReadResult LocalStream::ReadLine(std::string& line, uint32_t timeoutMs,
                                              size_t maxLine) {
  bool forever = timeoutMs == kInfinite;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = buffer_.find('\n');  // npos when none: larger than any line
    if (end <= maxLine) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return ReadResult::Line;
    }
    if (buffer_.size() >= maxLine || (ended_ && !buffer_.empty())) {
      // A piece of an overlong line, or the last line of the stream.
      size_t take = std::min(buffer_.size(), maxLine);
      line = buffer_.substr(0, take);
      buffer_.erase(0, take);
      return ReadResult::Line;
    }
    if (ended_) return ReadResult::Closed;
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, Remaining(deadline, forever));
    if (r < 0 && errno != EINTR) return ReadResult::Error;
    if (r == 0) return ReadResult::Timeout;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      ended_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return ReadResult::Error;
    }
  }
}

bool LocalStream::Write(std::string_view text, uint32_t waitMs) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p = {fd_, POLLOUT, 0};
    const int wait =
        waitMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(waitMs, 0x7FFFFFFF));
    if (poll(&p, 1, wait) == 0) return false;
  }
  return true;
}

std::optional<size_t> LocalStream::WriteSome(std::string_view text) {
  for (;;) {
    const ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return std::nullopt;
  }
}

void LocalStream::Shutdown() {
  shutdown(fd_, SHUT_RDWR);
}

std::unique_ptr<LocalListener> LocalListener::Listen(const std::string& path, std::string* error,
                                                     uint32_t mode) {
  sockaddr_un address;
  if (!Address(path, address, error)) return nullptr;
  auto fail = [error](const std::string& why) -> std::unique_ptr<LocalListener> {
    if (error) *error = why;
    return nullptr;
  };
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + ": exists and is not a socket");
    // A socket file nobody listens on is what a listener that died leaves behind.
    int probe = NewSocket();
    if (probe < 0) return fail(Reason("socket"));
    bool alive = ConnectTo(probe, address) || errno == EAGAIN;
    close(probe);
    if (alive) return fail(path + ": another program listens there");
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Reason(path));
  }
  // The socket is bound under a name of this process and linked to the path only once it
  // listens with its mode set: whoever sees the path (a client waiting for the service) can
  // connect at once, nobody connects before the mode holds, and of two listeners only one
  // gets the path.
  const std::string staged = path + "." + std::to_string(getpid());
  sockaddr_un stagedAddress;
  if (!Address(staged, stagedAddress, error)) return nullptr;
  unlink(staged.c_str());
  int fd = NewSocket();
  if (fd < 0) return fail(Reason("socket"));
  const bool bound =
      bind(fd, reinterpret_cast<const sockaddr*>(&stagedAddress), sizeof stagedAddress) == 0;
  const bool listening = bound && chmod(staged.c_str(), static_cast<mode_t>(mode)) == 0 &&
                         listen(fd, ListenBacklog()) == 0 &&
                         link(staged.c_str(), path.c_str()) == 0;
  const std::string failure = listening ? "" : Reason(path);
  if (bound) unlink(staged.c_str());
  if (!listening) {
    close(fd);
    return fail(failure);
  }
  if (stat(path.c_str(), &st) != 0) st = {};
  int pipeFds[2];
  if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::string why = Reason("pipe");
    close(fd);
    unlink(path.c_str());
    return fail(why);
  }
  return std::unique_ptr<LocalListener>(new LocalListener(fd, pipeFds[0], pipeFds[1], path,
                                                          static_cast<uint64_t>(st.st_dev),
                                                          static_cast<uint64_t>(st.st_ino)));
}

LocalListener::~LocalListener() {
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
      static_cast<uint64_t>(st.st_ino) == inode_) {
    unlink(path_.c_str());
  }
  close(fd_);
  close(wakeRead_);
  close(wakeWrite_);
}

std::unique_ptr<LocalStream> LocalListener::Accept(uint32_t timeoutMs, std::string* error) {
  bool forever = timeoutMs == kInfinite;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Waits for a wake-up alone (a connection that cannot be taken keeps the socket readable).
  bool busy = false;
  for (;;) {
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int r = poll(fds, busy ? 1 : 2,
                 busy ? static_cast<int>(kBusyPauseMs) : Remaining(deadline, forever));
    if (r < 0 && errno == EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (read(wakeRead_, drain, sizeof drain) > 0) {
      }
      return nullptr;
    }
    if (busy) return nullptr;  // paused: the caller hears why and tries again
    if (r <= 0) return nullptr;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) return std::unique_ptr<LocalStream>(new LocalStream(client));
    // The peer may have gone between poll and accept: wait for the next one.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    if (error) *error = Reason("accept");
    busy = true;
  }
}

void LocalListener::WakeUp() {
  char one = 1;
  ssize_t ignored = write(wakeWrite_, &one, 1);
  (void)ignored;
}

std::unique_ptr<WriteWaiter> WriteWaiter::Create(std::string* error) {
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    if (error) *error = Reason("eventfd");
    return nullptr;
  }
  return std::unique_ptr<WriteWaiter>(new WriteWaiter(wake));
}

WriteWaiter::~WriteWaiter() {
  close(wake_);
}

void WriteWaiter::Wait(const std::vector<LocalStream*>& streams, std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 1);
  fds.push_back({wake_, POLLIN, 0});
  for (const LocalStream* stream : streams) fds.push_back({stream->fd_, POLLOUT, 0});
  ready.assign(streams.size(), false);
  int r = 0;
  do {
    r = poll(fds.data(), fds.size(), -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Cannot happen with valid descriptors; every stream is then worth another try.
    ready.assign(streams.size(), true);
    return;
  }
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t count = 0;
    ssize_t ignored = read(wake_, &count, sizeof count);
    (void)ignored;
  }
  // An error or a hang-up counts as ready too: the next write tells what happened.
  for (size_t i = 0; i < streams.size(); ++i) ready[i] = fds[i + 1].revents != 0;
}

void WriteWaiter::WakeUp() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;
}

}  // namespace qrvn::platform
