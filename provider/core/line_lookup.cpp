// Line lookups for the TSPI entry points.
#include "provider/core/line_lookup.h"

#include "provider/core/cvn2448_driver.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"

namespace qrvn::provider {

CVN2448Driver* InstanceOfDevice(uint32_t deviceId) {
  if (!ProcessAttached()) return nullptr;
  int slot = FindSlotByLineDevice(deviceId);
  return slot < 0 ? nullptr : SlotInstance(static_cast<uint32_t>(slot));
}

FoundLine LineOfDevice(uint32_t deviceId) {
  FoundLine found;
  if (!ProcessAttached()) return found;
  int slot = FindSlotByLineDevice(deviceId);
  if (slot < 0) return found;
  const uint32_t base = Process().providerTable[slot].lineBase;
  CVN2448Driver* instance = SlotInstance(static_cast<uint32_t>(slot));
  // Testing deviceId < base before the subtraction keeps the index from wrapping around; for
  // example, with base 10 and ID 12 the index is 2, which must still be below LineCount.
  if (instance == nullptr || instance->parts.session == nullptr || deviceId < base) return found;
  const uint32_t index = deviceId - base;
  if (index >= instance->parts.session->LineCount()) return found;
  found.line = instance->parts.session->Line(index);
  // The instance is filled in only together with a line, so callers can test line alone.
  found.instance = found.line != nullptr ? instance : nullptr;
  return found;
}

LineDevice* CheckedLine(HDRVLINE hdLine) {
  if (hdLine == nullptr || !ProcessAttached()) return nullptr;
  const auto address = reinterpret_cast<uintptr_t>(hdLine);
  for (uint32_t slot = 0; slot < kProviderSlots; ++slot) {
    CVN2448Driver* instance = SlotInstance(slot);
    if (instance == nullptr || instance->parts.session == nullptr) continue;
    const uint32_t count = instance->parts.session->LineCount();
    // The first record's address is taken as the table's start, and the checks below treat the
    // records as lying one after another from it.
    LineDevice* table = count != 0 ? instance->parts.session->Line(0) : nullptr;
    if (table == nullptr) continue;
    const auto first = reinterpret_cast<uintptr_t>(table);
    if (address < first) continue;
    const uintptr_t offset = address - first;
    // The offset must be a whole number of records and fall inside the table. With 4 lines,
    // offsets 0 to 3×sizeof(LineDevice) pass, and an address inside a record fails the remainder
    // test.
    if (offset % sizeof(LineDevice) != 0 || offset / sizeof(LineDevice) >= count) continue;
    // The table must still be the pool's live block: a released model is refused here.
    if (IsBadBlock(table, static_cast<uint32_t>(sizeof(LineDevice) * count)) != 0) return nullptr;
    return table + offset / sizeof(LineDevice);
  }
  return nullptr;
}

bool LineBlocksPresent(const LineDevice& line) {
  // Only the address table's first entry is checked.
  return line.devCaps != nullptr && line.devStatus != nullptr && line.addressTable != nullptr &&
         line.addressTable[0] != nullptr;
}

}  // namespace qrvn::provider
