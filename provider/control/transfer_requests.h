// The transfer requests: TSPI_lineSetupTransfer (a consultation call on the transferring
// extension, made by a completion thread that keeps the instance until the PBX answered),
// TSPI_lineCompleteTransfer (the held call and the consultation call joined as a transfer or as
// a conference) and TSPI_lineBlindTransfer (a connected call sent straight to a number). The
// requests only send commands; the PBX's TransferredInform and conference events move the calls.
#pragma once

#include <cstdint>
#include <vector>

#include "provider/control/dial_string.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {

class PbxDeviceDirectory;

// PBX command codes of the transfer requests.
inline constexpr uint32_t kConsultationCommand = 21;
inline constexpr uint32_t kTransferCommand = 23;
inline constexpr uint32_t kBlindTransferCommand = 24;
inline constexpr uint32_t kConferenceCommand = 26;

// The destination parameter of a blind transfer to the normalised digits: a dialled number
// (kind 3) when they begin with the local access code (an empty code matches every number),
// equal the trunk group access code, or are a feature number or the beginning of one; an
// extension named by its number (kind 1, four zero bytes) otherwise. False when the digits are
// too long for an extension's number.
bool BlindTransferDestination(const AccessCodes& codes, const PbxDeviceDirectory* directory,
                              const DialString& digits, std::vector<uint8_t>& param);

}  // namespace qrvn::provider
