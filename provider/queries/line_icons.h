// The provider's line icons: small images compiled into the module, found by resource number,
// and the choice of icon by the kind of line. TSPI_lineGetIcon hands out the address of a
// resource record as the HICON; the records are constant data and are never freed.
#pragma once

#include <cstdint>

#include "provider/core/instance_parts.h"

namespace qrvn::provider {

// One icon resource: its number and its image as XPM text (one string per line: the values
// line, the colours, then the pixel rows).
struct IconResource {
  uint16_t id;
  uint16_t width;
  uint16_t height;
  const char* const* xpm;
  uint32_t xpmLines;
};

// The icon resource with this number, or null when the module carries none.
const IconResource* FindIcon(uint16_t id);
// The icon resource number of a line, by its kind (0 for lines that have no icon).
uint16_t IconIdOfLine(const LineDevice& line);

}  // namespace qrvn::provider
