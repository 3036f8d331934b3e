// Serial ports: "COMn" names, the raw 8-N-1 set-up of the PBX link, reads that wait without
// polling, and the modem lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace qrvn::platform {

// The device of port COMn: the REG_SZ value "COMn" of HKLM\SOFTWARE\Qrvn\Ports, or
// /dev/ttyS<n-1> when there is none.
std::string SerialDevicePath(uint32_t comNumber);

enum class WaitResult { Ready, WokenUp, TimedOut, Failed };

// Where the kernel names its own terminals: the tty class folder (a folder per terminal whose
// "dev" file holds MAJOR:MINOR) and the file that lists the consoles it writes to. Tests give
// folders of their own.
struct SystemTerminals {
  std::string ttyClass = "/sys/class/tty";
  std::string consoleActive = "/sys/class/tty/console/active";
};

// A registration "COMn" that lasts only as long as the program that made it (the PBX
// simulator's pseudo-terminal) is claimed in $QRVN_ROOT/run/COMn.lock: the program holds the
// file locked, with the registered device on its first line, and empties it when the claim
// ends. A claim file that names the registered device while nobody holds it was left by a
// program that died: that registration is stale, and OpenCom refuses it, since the kernel
// may have handed its pseudo-terminal to somebody else since.
class ComClaim {
 public:
  // Claims COMn for device. nullptr when another program holds the claim (*holder receives
  // its device) or when the claim file cannot be had (*error says why, *holder stays empty).
  static std::unique_ptr<ComClaim> Take(uint32_t comNumber, const std::string& device,
                                        std::string* holder, std::string* error);
  // Empties the claim file, then lets it go.
  ~ComClaim();
  ComClaim(const ComClaim&) = delete;
  ComClaim& operator=(const ComClaim&) = delete;

  // $QRVN_ROOT/run/COMn.lock.
  static std::string PathOf(uint32_t comNumber);

 private:
  explicit ComClaim(std::unique_ptr<ExclusiveFile> file) : file_(std::move(file)) {}
  std::unique_ptr<ExclusiveFile> file_;
};

// Why a port could not be opened.
enum class SerialOpenError {
  None,
  NoSuchPort,            // no device for the COM number, or no such device file
  InUse,                 // another user of serial ports (any process) has the port open
  HeldByAnotherProgram,  // the device is the controlling terminal of a session: a terminal a
                         // person or program works in, never a line to a PBX
  NotSerial,             // the path is not a terminal device
  SystemTerminal,        // the kernel's console or a virtual terminal: what people read there
                         // is no line to a PBX
  StaleRegistration,     // COMn was registered by a program that has ended (see ComClaim)
  Failed,                // anything else (permissions, a device that refuses its set-up)
};

// Errors on the receive line, as bits.
enum SerialLineError : uint32_t {
  kSerialOverrun = 1,  // bytes lost because the device's buffer was full
  kSerialBreak = 2,
  kSerialFraming = 4,
  kSerialParity = 8,
};

// One open serial device. Time-outs are process-clock milliseconds (sped up by
// QRVN_TIME_SCALE); the bytes on the line keep their real timing.
class SerialPort {
 public:
  // Opens COMn exclusively; nullptr with a reason in *error (and in *why, when given) when it
  // cannot be had. A stale registration is refused untouched (StaleRegistration).
  static std::unique_ptr<SerialPort> OpenCom(uint32_t comNumber, std::string* error,
                                             SerialOpenError* why = nullptr,
                                             const SystemTerminals& system = {});
  // Opens a device by path exclusively; nullptr with a reason in *error (and *why). Refused
  // untouched, before it is opened: the kernel's console and virtual terminals
  // (SystemTerminal); after it is opened, before anything changes on it: a terminal that is
  // some session's controlling terminal (HeldByAnotherProgram).
  static std::unique_ptr<SerialPort> OpenDevice(const std::string& path, std::string* error,
                                                SerialOpenError* why = nullptr,
                                                const SystemTerminals& system = {});
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // 8 data bits, no parity, 1 stop bit, raw binary, no flow control; baud is one of
  // 1200, 2400, 4800, 9600, 19200. False for another speed or when the device refuses.
  bool Configure(uint32_t baud);
  // Reads what has arrived, without waiting; the count (0 when nothing), or -1 on error.
  int32_t ReadAvailable(uint8_t* buffer, size_t size);
  // Waits up to timeoutMs for data to read or for WakeUp(); idle waiting costs no CPU.
  WaitResult WaitReadable(uint32_t timeoutMs);
  // Wakes a thread blocked in WaitReadable or WaitModemChange (callable from any thread).
  void WakeUp();
  // Writes all bytes, waiting up to timeoutMs for room; the count written, or -1 on error.
  int32_t Write(const uint8_t* data, size_t size, uint32_t timeoutMs);
  // Discards unread input and unsent output.
  bool Purge();
  // The DSR line; a device that cannot report modem lines is DSR on.
  bool Dsr();
  // Sets or clears DTR; a device without modem lines accepts and ignores it.
  bool SetDtr(bool on);
  // Sets or clears RTS; a device without modem lines accepts and ignores it.
  bool SetRts(bool on);
  // Waits up to timeoutMs for DSR to change, a line error or WakeUp(); Ready on a change or
  // an error (TakeLineErrors tells which errors).
  WaitResult WaitModemChange(uint32_t timeoutMs);
  // The line errors (SerialLineError bits) seen since the last call; a device that cannot
  // count them (a pseudo-terminal) reports none.
  uint32_t TakeLineErrors();
  // The device path the port was opened on.
  const std::string& Device() const { return device_; }

 private:
  struct Impl;
  SerialPort(std::unique_ptr<Impl> impl, std::string device);
  std::unique_ptr<Impl> impl_;
  std::string device_;
};

}  // namespace qrvn::platform
