#pragma once
// When the session last said anything to the KVM. The writer's own sends
// and the video sink's both mark it, so a keep-alive is due only after
// real silence, not while frames stream. Used on the writer thread only.
#include "system/clock.hpp"

namespace corvane {

class LastSend {
 public:
  // The handshake has just spoken when a session starts.
  explicit LastSend(Clock& clock) : clock_(clock), at_(clock.now()) {}

  void mark() { at_ = clock_.now(); }
  bool silent_for(Clock::duration length) const { return clock_.now() - at_ >= length; }

 private:
  Clock& clock_;
  Clock::time_point at_;
};

}  // namespace corvane
