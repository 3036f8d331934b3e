/*
 * Turns the raw monitor area into the text qrvn-monitor prints. RenderMonitor decodes the area
 * once through ReadArea, writes one fixed-width row per open COM port, and then appends the
 * provider's memory pool and event queue counters. Each port entry and the counter pair carry an
 * owner process ID, which is checked against running processes so that values left behind by an
 * ended process are marked stale rather than shown as live. NoAreaMessage supplies the text for
 * when the area cannot be opened.
 */
#include "tools/monitor/monitor_view.h"

#include <cstdio>

#include "linkdriver/monitor_layout.h"
#include "platform/process.h"

namespace qrvn::tools {
namespace {

namespace layout = linkdriver::monitor;

const char* OnOff(bool on) {
  return on ? "on" : "off";
}

// The owner column: its process ID, "gone" after one that has ended, "-" when none is known.
std::string Owner(uint32_t owner, bool stale) {
  // A zero owner means no process was recorded, so no liveness check is made and the row never
  // counts as stale.
  if (owner == 0) return "-";
  return std::to_string(owner) + (stale ? " (gone)" : "");
}

}  // namespace

std::string RenderMonitor(const uint8_t* area, const std::string& name) {
  std::string out = "Link monitor /" + name + "\n";
  std::string rows;
  bool anyStale = false;
  const layout::AreaView view = layout::ReadArea(area);
  // Entries are indexed directly by COM number from kFirstPort through kLastPort inclusive. Closed
  // entries are skipped, so an area with no open port yields the single "No COM port in use." line
  // instead of a header over an empty table.
  for (uint32_t port = layout::kFirstPort; port <= layout::kLastPort; ++port) {
    const layout::PortView& entry = view.ports[port];
    if (!entry.open) continue;
    // The area outlives the drivers: an entry whose owner has ended is only a leftover.
    const uint32_t owner = entry.owner;
    const bool stale = owner != 0 && !platform::ProcessExists(owner);
    anyStale = anyStale || stale;
    char row[160];
    // The row and the header share one format string so the columns line up; snprintf truncates a
    // row longer than 160 bytes instead of writing past the buffer.
    std::snprintf(row, sizeof row, "%-6s %-5s %-5s %-5s %-8s %-6s %s\n",
                  ("COM" + std::to_string(port)).c_str(), stale ? "stale" : "yes",
                  OnOff(entry.modemLines), OnOff(entry.dsr), entry.receive ? "active" : "idle",
                  entry.send ? "active" : "idle", Owner(owner, stale).c_str());
    rows += row;
  }
  if (rows.empty()) {
    out += "No COM port in use.\n";
  } else {
    char header[160];
    std::snprintf(header, sizeof header, "%-6s %-5s %-5s %-5s %-8s %-6s %s\n", "Port", "Open",
                  "DTR", "DSR", "Receive", "Send", "Process");
    out += header + rows;
  }
  // The legend for "stale" is added once, and only when at least one printed row was stale.
  if (anyStale) out += "stale: the driver's process ended without closing the port.\n";
  const uint32_t countersOwner = view.countersOwner;
  // One owner covers both counters, so the same stale note is appended to both counter lines.
  const std::string countersNote =
      countersOwner != 0 && !platform::ProcessExists(countersOwner)
          ? " (stale: process " + std::to_string(countersOwner) + " has ended)"
          : "";
  out += "Provider memory pool blocks: " + std::to_string(view.allocCount) + countersNote + "\n";
  out += "Provider event queue length: " + std::to_string(view.queCount) + countersNote + "\n";
  return out;
}

std::string NoAreaMessage(const std::string& name) {
  return "No link driver has created the monitor area /" + name + ".\n";
}

}  // namespace qrvn::tools
