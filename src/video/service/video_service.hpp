#pragma once
// The video service of one served session, on the run loop's thread: wait
// for a capture display and device, offer video, start, supervise, pause
// or stop, and again, until the session ends.
#include "session/kvm_session.hpp"
#include "system/clock.hpp"
#include "video/service/video_environment.hpp"

namespace corvane {

// How the session ended. clock times the waits; phase_clock and
// session_start the phase lines.
WaitOutcome run_video_service(KvmSession& session, const VideoEnvironment& environment,
                              Clock& clock, Clock& phase_clock, Clock::time_point session_start);

}  // namespace corvane
