// Running `qrvn` commands in-process for the tests: a whole command with its output, and
// `qrvn monitor` on a thread of its own with output that the test can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/lib/stop_request.h"

namespace qrvn::cli {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A handle as `qrvn monitor` prints it ("0x7F3A...").
inline std::string Hex(const void* pointer) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << reinterpret_cast<uintptr_t>(pointer);
  return text.str();
}

// Runs `qrvn ARGS...` to its end, with input as its standard input.
inline Outcome Qrvn(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  CommandIo io{in, out, err};
  int status = RunCli(args, io);
  return {status, out.str(), err.str()};
}

// Output written by several threads; the test waits until a text has appeared.
class WatchedOutput : public std::streambuf {
 public:
  // Waits until needle is in the output; false after a generous guard (a failing test only).
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard guard(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// `qrvn COMMAND ARGS` (monitor unless told) on a thread of its own, with a stop request.
class MonitorRun {
 public:
  explicit MonitorRun(std::vector<std::string> args, bool withStopRequest = true,
                      const std::string& command = "monitor")
      : out_(&outBuf_), err_(&errBuf_), io_{in_, out_, err_, withStopRequest ? &stop_ : nullptr} {
    args.insert(args.begin(), command);
    thread_ = std::thread([this, args] { status_ = RunCli(args, io_); });
  }
  ~MonitorRun() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }
  int Stop() {
    stop_.Request();
    return Join();
  }
  int Join() {
    thread_.join();
    return status_;
  }
  WatchedOutput& Out() { return outBuf_; }
  WatchedOutput& Err() { return errBuf_; }

 private:
  WatchedOutput outBuf_;
  WatchedOutput errBuf_;
  std::istringstream in_;
  std::ostream out_;
  std::ostream err_;
  host::StopRequest stop_;
  CommandIo io_;
  int status_ = -1;
  std::thread thread_;
};

}  // namespace qrvn::cli
