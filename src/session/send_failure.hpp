#pragma once
// The writer thread's one failure routine for its sends: the first failure
// is logged and stored, and ends the session; later ones are neither.
#include <string>

#include "log.hpp"
#include "session/failure_slot.hpp"

namespace corvane {

inline void record_send_failure(FailureSlot& slot, std::string text) {
  const std::string line = "USB writer failed: " + text;
  if (slot.store_first(std::move(text))) log_line(line);
}

}  // namespace corvane
