/*
 * Logs a startup phase with whole milliseconds since session_start; 1234.9 ms is written as 1234,
 * since duration_cast truncates.
 */
#include "video/service/phase_line.hpp"

#include <chrono>
#include <string>

#include "log.hpp"

namespace corvane {

void log_phase(std::string_view phase, Clock::time_point session_start, Clock& clock) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - session_start);
  log_line("startup phase=" + std::string(phase) + " elapsed_ms=" +
           std::to_string(elapsed.count()));
}

}  // namespace corvane
