// The callbacks given to the link driver, and SendRequest.
#include "provider/core/link_binding.h"

#include <vector>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/message_codec.h"
#include "provider/core/process.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {

// The PBX reports lost messages with this system status; no command goes out after it.
inline constexpr uint32_t kSystemStatusMessageLost = 5;

int32_t ReceiveCallback(uint32_t providerSlot, const uint8_t* message, int32_t length) {
  CVN2448Driver* instance = SlotInstance(providerSlot);
  if (instance == nullptr || instance->parts.analyzer == nullptr) return 0;
  // A queued event record holds one message of at most 2048 bytes; a longer reassembled
  // event is refused here rather than cut short.
  if (message == nullptr || length < 4 || length > kMaxMessage) return 0;
  return instance->parts.analyzer->OnReceive(message, length);
}

int32_t StatusCallback(uint32_t providerSlot, int32_t errorCode, int32_t /*reserved*/) {
  CVN2448Driver* instance = SlotInstance(providerSlot);
  if (instance == nullptr) return 0;
  std::vector<uint32_t> flags = instance->lineFlags.Snapshot();
  for (uint32_t line = 0; line < flags.size(); ++line) {
    if (flags[line] != 1) continue;
    WriteEventLog(*instance, LogFormat("LINEDEVSTATE_REINIT-0004[%d] error_code[%d]",
                                       static_cast<int>(line), errorCode));
    PartFactories().postLineEvent(*instance, line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT,
                                  0, 0);
  }
  instance->link.reinitPending = 1;
  return 1;
}

int32_t SendRequest(CVN2448Driver& instance, uint32_t linkHandle, const uint8_t* request,
                    int32_t requestLength, uint8_t* reply, int32_t replySize) {
  if (request == nullptr || requestLength < 4) return LINEERR_OPERATIONFAILED;
  if (instance.parts.session != nullptr &&
      instance.parts.session->PbxSystemStatus() == kSystemStatusMessageLost) {
    NoteRequestFailure("the PBX lost messages and takes no commands until it is started again");
    return LINEERR_OPERATIONFAILED;
  }
  if (instance.link.reinitPending.load() == 1) {
    if (request[0] == kClosingMessageCode) return 0;
    NoteRequestFailure("the link to the PBX failed; the provider waits to be started again");
    return LINEERR_OPERATIONFAILED;
  }
  if (instance.link.dataComm == nullptr) {
    NoteRequestFailure("the link driver cannot exchange commands");
    return LINEERR_OPERATIONFAILED;
  }
  const int32_t answered =
      instance.link.dataComm(linkHandle, request, requestLength, reply, replySize);
  if (answered < 0) NoteRequestFailure(LinkErrorText(answered));
  return answered;
}

}  // namespace qrvn::provider
