// The parts the device-specific request codes share: the application's block as they read and
// write it, the admitted operation with its line and extension, and the PBX exchanges. Only the
// device_request* files use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "provider/calls/call_table.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/features/device_requests.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"

namespace qrvn::provider::devspecific {

// The application's block, bounded by the smaller of the size passed and its dwTotalSize.
class Block {
 public:
  Block(void* params, DWORD size) : bytes_(static_cast<uint8_t*>(params)) {
    bound_ = std::min<uint32_t>(size, Word(kDsTotalSize));
  }
  uint32_t Bound() const { return bound_; }
  uint8_t* Bytes() const { return bytes_; }
  uint32_t Word(uint32_t offset) const { return BlockWord(bytes_, offset); }
  void SetWord(uint32_t offset, uint32_t value) { SetBlockWord(bytes_, offset, value); }
  // The variable part whose size and offset fields are given, when it lies within the block
  // after the header (a part of size 0 is empty wherever it points).
  bool Part(uint32_t sizeField, uint32_t offsetField, std::span<uint8_t>& out) const {
    out = {};
    if (bound_ < kDsHeaderSize) return false;
    const uint64_t size = Word(sizeField);
    const uint64_t offset = Word(offsetField);
    if (size == 0) return true;
    if (offset < kDsHeaderSize || offset + size > bound_) return false;
    out = {bytes_ + offset, static_cast<size_t>(size)};
    return true;
  }

 private:
  uint8_t* bytes_;
  uint32_t bound_ = 0;
};

// One admitted request: its instance, line and block.
struct Operation {
  CVN2448Driver& owner;
  LineDevice& line;
  Block block;
  DWORD addressId;
  const QueueFileSource* queueOf;
  AddressRecord* address = nullptr;  // the extension's address, for the extension codes
  DeviceParam own;                   // the extension's own device

  uint32_t Code() const { return block.Word(kDsRequestCode); }
  uint32_t Param(uint32_t field) const { return block.Word(field); }
  bool Vn9000() const { return IsVn9000Family(owner.pbx.model); }

  // Posts a LINE_DEVSPECIFIC to the requesting line while it is open.
  void Report(DWORD code, DWORD_PTR value1, DWORD_PTR value2) {
    if (LineOpen(owner, line)) {
      PostLineEvent(&line, nullptr, LINE_DEVSPECIFIC, code, value1, value2);
    }
  }

  // A feature word of the extension's status area.
  uint32_t FeatureWord(uint32_t word) const {
    return StatusAreaWord(*address->addressStatus, word);
  }
  // Sets feature words of the extension's status area in one change.
  void SetFeatureWords(std::initializer_list<StatusAreaChange> words) {
    SetStatusAreaWords(*address->addressStatus, words);
  }
};

// Exchanges a command and returns its reply.
std::unique_ptr<CommandReply> Exchange(CVN2448Driver& owner, uint8_t code,
                                       std::initializer_list<MessageParam> params);
// 0 for a command the PBX accepted, else the request's failure.
LONG Accepted(bool accepted);
// The group parameter of a group kind 1..4 and number: the PBX numbers the kinds 2, 1, 4, 3.
std::array<uint8_t, 8> GroupParam(uint32_t kind, uint32_t number);

// Code 22 (short form) and code 31 (full form): an accounting record read back by sequence
// number into the output area.
LONG ReadAccounting(Operation& op, bool full);
// Code 23: the group numbers of a queue line.
LONG ListQueueGroups(Operation& op);
// Code 24: the queue line of a group.
LONG FindGroupQueue(Operation& op);
// Code 25: the number of member extensions of a group.
LONG CountGroupMembers(Operation& op);
// Code 26: the member extensions of a group.
LONG ListGroupMembers(Operation& op);

}  // namespace qrvn::provider::devspecific
