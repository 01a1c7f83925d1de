#pragma once
// "startup phase=NAME elapsed_ms=N": how far a session got, and how long
// it took from the moment connecting began.
#include <string_view>

#include "system/clock.hpp"

namespace corvane {

void log_phase(std::string_view phase, Clock::time_point session_start, Clock& clock);

}  // namespace corvane
