/*
 * Runs one session's video as a cycle that repeats until the session ends: wait for a capture
 * device, offer video and get the KVM's configuration, start the stream and supervise it. When the
 * stream fails short of the session ending, it is paused or stopped and the cycle starts over. One
 * VideoContext, and with it one VideoState, lasts across all rounds.
 */
#include "video/service/video_service.hpp"

#include "video/service/await_capture.hpp"
#include "video/service/offer_video.hpp"
#include "video/service/pause_or_stop.hpp"
#include "video/service/start_video.hpp"
#include "video/service/supervise_video.hpp"
#include "video/service/video_context.hpp"

namespace corvane {

WaitOutcome run_video_service(KvmSession& session, const VideoEnvironment& environment,
                              Clock& clock, Clock& phase_clock, Clock::time_point session_start) {
  VideoContext video{session, environment, SessionWaits(session, clock), phase_clock,
                     session_start, {}};
  while (!video.ended()) {
    auto device = await_capture(video);
    if (!device) break;
    auto config = offer_video(video, *device);
    if (!config) break;
    auto streamed = start_video(video, *config);
    // Supervision starts only when the start succeeded and the session is still running.
    if (streamed && !video.ended()) streamed = supervise_video(video);
    if (video.ended()) break;
    // A failure that did not end the session goes to pause_or_stop, and then back to waiting for a
    // capture device.
    if (!streamed) pause_or_stop(video, streamed.error().message);
  }
  return *video.waits.end();
}

}  // namespace corvane
