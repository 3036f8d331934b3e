// The link port over a real serial device (or pseudo-terminal) of the platform layer.
#include <memory>

#include "linkdriver/port.h"
#include "platform/serial.h"

namespace qrvn::linkdriver {
namespace {

// Maps each platform wait result to the PortWait of the same name; the return after the switch
// covers a value outside the listed enumerators.
PortWait FromPlatform(platform::WaitResult result) {
  switch (result) {
    case platform::WaitResult::Ready:
      return PortWait::Ready;
    case platform::WaitResult::WokenUp:
      return PortWait::WokenUp;
    case platform::WaitResult::TimedOut:
      return PortWait::TimedOut;
    case platform::WaitResult::Failed:
      return PortWait::Failed;
  }
  return PortWait::Failed;
}

// Folds the platform's open errors into the coarser PortFailure: both in-use kinds become
// HeldElsewhere, and a system terminal or a stale registration becomes Refused; None, Failed and
// any other value fall through to CannotOpen.
PortFailure FailureOf(platform::SerialOpenError why) {
  switch (why) {
    case platform::SerialOpenError::NoSuchPort:
      return PortFailure::NoSuchDevice;
    case platform::SerialOpenError::InUse:
    case platform::SerialOpenError::HeldByAnotherProgram:
      return PortFailure::HeldElsewhere;
    case platform::SerialOpenError::NotSerial:
      return PortFailure::NotSerial;
    case platform::SerialOpenError::SystemTerminal:
    case platform::SerialOpenError::StaleRegistration:
      return PortFailure::Refused;
    case platform::SerialOpenError::None:
    case platform::SerialOpenError::Failed:
      break;
  }
  return PortFailure::CannotOpen;
}

// Owns the platform port and forwards each call unchanged; WaitModemEvent alone adds logic,
// building a ModemEvent from the platform's separate DSR and line-error queries.
class SerialLinkPort final : public LinkPort {
 public:
  explicit SerialLinkPort(std::unique_ptr<platform::SerialPort> port) : port_(std::move(port)) {}
  bool Configure(uint32_t baud) override { return port_->Configure(baud); }
  int32_t Read(uint8_t* buffer, size_t size) override { return port_->ReadAvailable(buffer, size); }
  PortWait WaitReadable(uint32_t timeoutMs) override {
    return FromPlatform(port_->WaitReadable(timeoutMs));
  }
  void WakeUp() override { port_->WakeUp(); }
  int32_t Write(const uint8_t* data, size_t size, uint32_t timeoutMs) override {
    return port_->Write(data, size, timeoutMs);
  }
  bool Purge() override { return port_->Purge(); }
  bool Dsr() override { return port_->Dsr(); }
  bool SetDtr(bool on) override { return port_->SetDtr(on); }
  bool SetRts(bool on) override { return port_->SetRts(on); }
  PortWait WaitModemEvent(uint32_t timeoutMs, ModemEvent* event) override {
    // DSR is sampled before the wait so that a change can be found by comparing it after the wake.
    const bool dsrBefore = port_->Dsr();
    PortWait result = FromPlatform(port_->WaitModemChange(timeoutMs));
    // On a time-out, wake-up or failure the event is not touched.
    if (result != PortWait::Ready) return result;
    // Only the four platform error bits below are translated, OR-ed into what the event already
    // holds; kLineOther is never set here.
    const uint32_t errors = port_->TakeLineErrors();
    if (errors & platform::kSerialOverrun) event->lineErrors |= kLineOverrun;
    if (errors & platform::kSerialBreak) event->lineErrors |= kLineBreak;
    if (errors & platform::kSerialFraming) event->lineErrors |= kLineFraming;
    if (errors & platform::kSerialParity) event->lineErrors |= kLineParity;
    // A wake with errors but DSR unchanged gives false; a wake that shows neither a DSR difference
    // nor any error counts as a DSR change and gives true.
    event->dsrChanged = port_->Dsr() != dsrBefore || errors == 0;
    return result;
  }

 private:
  std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace

std::unique_ptr<LinkPort> OpenSerialPort(uint32_t comPort, PortOpening* opening) {
  // The device path is set before the open, so the caller can name it on failure too.
  opening->device = platform::SerialDevicePath(comPort);
  std::string error;
  platform::SerialOpenError why = platform::SerialOpenError::None;
  std::unique_ptr<platform::SerialPort> port = platform::SerialPort::OpenCom(comPort, &error, &why);
  if (port) return std::make_unique<SerialLinkPort>(std::move(port));
  opening->failure = FailureOf(why);
  // The platform's text starts with the device, which the caller names anyway.
  const std::string prefix = opening->device + ": ";
  // The rfind at position 0 tests for the prefix: for an error reading "D: text", where D is the
  // device, the detail becomes "text"; an error without that prefix is kept whole.
  opening->detail = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  return nullptr;
}

}  // namespace qrvn::linkdriver
