// What the call benchmarks share beside the paced line: the provider module installed for the
// simulator's COM3 and started by the telephony host with every line open, and a reader of the
// event messages the simulator writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/integration/paced_line.h"
#include "host/lib/telephony_host.h"
#include "pbxsim/framing.h"
#include "pbxsim/link.h"
#include "pbxsim/message.h"

namespace qrvn::bench {

// Installs the provider module (QRVN_PROVIDER_MODULE) in the registry for COM3 at 19200 baud
// and runs its first start, which only learns the PBX's line count; then betweenStarts (see
// HostedProvider). The next start serves every line. False with the reason in *error.
bool InstallProvider(const std::function<void()>& betweenStarts, std::string* error);

// The provider module (QRVN_PROVIDER_MODULE) installed in the registry for COM3 at 19200 baud,
// started by a telephony host as the telephony service starts it, every line open. The first
// start of an installed provider only learns the PBX's line count; the host started here is
// the second.
class HostedProvider {
 public:
  // Installs and starts the provider against a simulator that serves COM3 already; Ok() tells
  // whether every line is open. onEvent runs on the host's dispatch thread. betweenStarts runs
  // after the first start and must wait until the simulator has sent all it had queued: the
  // first host closes its session without acknowledging the reply, and the simulator resends
  // that reply to the second host's session open (a new session does not drop it).
  HostedProvider(host::TelephonyHost::EventHandler onEvent,
                 const std::function<void()>& betweenStarts);
  ~HostedProvider();
  HostedProvider(const HostedProvider&) = delete;
  HostedProvider& operator=(const HostedProvider&) = delete;

  // True when the provider runs with every line open; otherwise Error() says why.
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  // The number of lines (all open).
  uint32_t Lines() const { return lines_; }
  // The telephony host that runs the provider.
  host::TelephonyHost& Host() { return *host_; }
  // Closes the lines and shuts the provider down (the destructor does it too).
  void Shutdown();

 private:
  bool ok_ = false;
  std::string error_;
  std::unique_ptr<host::TelephonyHost> host_;
  uint32_t lines_ = 0;
};

// Reads the frames the simulator writes (a WriteObserver's bytes) and hands each event message
// in them to a callback with the time its frame went out. Not thread-safe: the link's two
// threads write, so the owner calls Feed under its own lock.
class WireEvents {
 public:
  using OnEvent = std::function<void(const pbxsim::Message&, SteadyClock::time_point)>;
  explicit WireEvents(OnEvent onEvent) : onEvent_(std::move(onEvent)) {}

  // Scans written bytes; every complete frame's event messages go to the callback.
  void Feed(const uint8_t* data, size_t size, SteadyClock::time_point written);

 private:
  OnEvent onEvent_;
  pbxsim::Scanner scanner_;
};

}  // namespace qrvn::bench
