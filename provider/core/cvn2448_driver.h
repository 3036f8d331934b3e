// One provider instance: the configuration of one PBX, what the PBX said it is, its link
// binding, its admission state, its LineOpenFlags and its subsystems' parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "provider/core/admission.h"
#include "provider/core/event_order.h"
#include "provider/core/instance_config.h"
#include "provider/core/instance_parts.h"
#include "provider/core/line_open_flags.h"
#include "provider/core/link_binding.h"
#include "provider/core/pbx_identity.h"
#include "provider/core/provider_log.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver {
 public:
  // Makes a not-open instance for a slot, with its owned parts.
  explicit CVN2448Driver(uint32_t slot);
  // Stops the threads, waits for admitted requests, destroys the parts.
  ~CVN2448Driver();
  CVN2448Driver(const CVN2448Driver&) = delete;
  CVN2448Driver& operator=(const CVN2448Driver&) = delete;

  // Makes an instance inside a memory-pool block; null when memory is short.
  static CVN2448Driver* Create(uint32_t slot);
  // Destroys an instance made by Create and frees its block.
  static void Destroy(CVN2448Driver* instance);

  // Reads the registry, binds the link driver, starts the session and the event threads.
  [[nodiscard]] bool Open(uint32_t permanentProviderId, uint32_t slot, ASYNC_COMPLETION completion);
  // Stops the threads, ends the session, disconnects and unloads the link driver.
  bool Close();
  // Waits until no request completion runs any more: a request admitted before the instance
  // was stopped may still hold it on its completion's thread, which gives back the
  // ProviderSemaphore and reads the instance after TAPI heard the result. Called before the
  // semaphore and the instance go.
  void WaitForRequests();
  // True when every owned part was made.
  bool Complete() const;
  // Sends the session's closing message unless a link failure is pending.
  void SendClosingMessage();
  // The number of line devices (the size of LineOpenFlags).
  uint32_t NumberOfLines() const { return lineFlags.Count(); }
  // The logging settings of this instance (its DEBUG and size limit).
  LogSettings EventLogSettings() const { return {config.debug, config.logFileSize}; }

  // Configuration, as read at Open (ReadInstanceConfig).
  InstanceConfig config;
  // Where the telephony service placed the instance.
  uint32_t slot;
  uint32_t permanentProviderId = 0;
  uint32_t lineDeviceIdBase = 0;
  uint32_t phoneDeviceIdBase = 0;
  uint32_t numberOfPhones = 0;
  ASYNC_COMPLETION completion = nullptr;
  // What the PBX said it is; settled by the session's start-up.
  PbxIdentity pbx;
  // The link driver and the link's failure state.
  LinkBinding link;
  // One activity at a time.
  AdmissionState admission;
  // Where the replies to made calls' commands fell among the PBX's events.
  EventOrder eventOrder;
  // One flag per line device; 1 means the line's events are posted.
  LineOpenFlags lineFlags;
  // The subsystems' parts, made with the instance.
  InstanceParts parts;

 private:
  bool LoadLinkDriver();
  bool BindAndStart();
  void Unbind();
  void FailAfterConnect();
};

// True when the instance writes an event log (its DEBUG value is set): hot paths ask before
// they format a line.
inline bool EventLogOn(const CVN2448Driver& instance) {
  return instance.EventLogSettings().debug != 0;
}
// One stamped line in the event log of an instance.
inline void WriteEventLog(const CVN2448Driver& instance, std::string_view text) {
  WriteEventLog(instance.EventLogSettings(), text);
}
// Text as given in the event log of an instance.
inline void WriteEventLogRaw(const CVN2448Driver& instance, std::string_view text) {
  WriteEventLogRaw(instance.EventLogSettings(), text);
}

}  // namespace qrvn::provider
