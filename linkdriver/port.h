// The port a link runs over: the real serial port, or a scripted one in memory for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qrvn::linkdriver {

enum class PortWait { Ready, WokenUp, TimedOut, Failed };

// Line errors a port can report (bit set).
enum LineError : uint32_t {
  kLineOverrun = 1,
  kLineBreak = 2,
  kLineFraming = 4,
  kLineParity = 8,
  kLineOther = 16,
};

// What a modem-status wait saw.
struct ModemEvent {
  bool dsrChanged = false;
  uint32_t lineErrors = 0;  // LineError bits, already cleared on the port
};

class LinkPort {
 public:
  virtual ~LinkPort() = default;
  // Sets 8-N-1 raw at baud; false when the port refuses.
  virtual bool Configure(uint32_t baud) = 0;
  // Reads what has arrived without waiting: the count, 0 when nothing, -1 on error.
  virtual int32_t Read(uint8_t* buffer, size_t size) = 0;
  // Waits up to timeoutMs (process clock) for data or WakeUp().
  virtual PortWait WaitReadable(uint32_t timeoutMs) = 0;
  // Wakes a waiting thread.
  virtual void WakeUp() = 0;
  // Writes all bytes within timeoutMs: the count written (less on time-out), -1 on error.
  virtual int32_t Write(const uint8_t* data, size_t size, uint32_t timeoutMs) = 0;
  // Discards input and output not yet transferred.
  virtual bool Purge() = 0;
  // The DSR line.
  virtual bool Dsr() = 0;
  // Sets or clears DTR.
  virtual bool SetDtr(bool on) = 0;
  // Sets or clears RTS.
  virtual bool SetRts(bool on) = 0;
  // Waits up to timeoutMs for a DSR change or a line error; Ready with *event filled.
  virtual PortWait WaitModemEvent(uint32_t timeoutMs, ModemEvent* event) = 0;
};

// Why a port could not be had.
enum class PortFailure {
  None,
  NoSuchDevice,   // nothing at the device path
  HeldElsewhere,  // another program (another host, a terminal session) has it
  NotSerial,      // the path names something that is no serial line (a regular file)
  Refused,        // a device the link must never write to (the kernel's console, a virtual
                  // terminal, a stale registration); the detail says which and why
  CannotOpen,     // anything else; the system's words are in the detail
};

// What opening a port found: the device that COMn names, and why it failed.
struct PortOpening {
  std::string device;  // filled whether the open succeeded or not ("" when there is none)
  PortFailure failure = PortFailure::None;
  std::string detail;  // the system's own words for CannotOpen, the reason for Refused
};

// Opens the port of COM port number comPort; nullptr when it cannot be had. *opening (never
// null) tells the device and, on failure, why.
using PortOpener = std::function<std::unique_ptr<LinkPort>(uint32_t comPort, PortOpening* opening)>;

// Opens "COMn" through the platform's serial ports.
std::unique_ptr<LinkPort> OpenSerialPort(uint32_t comPort, PortOpening* opening);

}  // namespace qrvn::linkdriver
