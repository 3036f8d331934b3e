// Line open, line close and call release (TSPI_lineOpen, TSPI_lineClose, TSPI_lineCloseCall).
#pragma once

namespace qrvn::provider {

// Puts line close into the instance parts, for the shutdown of a provider with open lines.
void InstallControlParts();

}  // namespace qrvn::provider
