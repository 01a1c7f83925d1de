#pragma once
// The encoder a capture session on a device will use, named before one is
// opened: the family's hardware encoder when this build has it, else the
// software one that stands in for it, unless CORVANE_ENCODER forces a
// backend.
#include <string>

#include "engine/backend_choice.hpp"

namespace corvane {

std::string planned_encoder(const BackendTables& tables, bool nvidia, bool hevc);

}  // namespace corvane
