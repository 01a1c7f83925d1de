#pragma once
// What the video service keeps for the life of one served session, on the
// run loop's thread. The pipeline itself lives on the writer thread; this
// side only ever reaches it through commands.
#include <cstdint>
#include <optional>
#include <string>

#include "session/kvm_session.hpp"
#include "system/clock.hpp"
#include "video/display/capture_display.hpp"
#include "video/kms/capture_failure.hpp"
#include "video/service/session_waits.hpp"
#include "video/service/video_environment.hpp"
#include "wire/kvm_event.hpp"

namespace corvane {

struct VideoState {
  DisplaySelection selection;
  // The KVM's last video configuration.
  std::optional<VideoConfig> config;
  // The capture display's size as last configured.
  uint32_t width = 0;
  uint32_t height = 0;
  // Reselect at the next check.
  bool pending = false;
  // The next reselection follows a change the KVM asked for, so the
  // desktop is laid out again; one the desktop caused (a display gone or
  // resized) only selects.
  bool relayout = false;
  std::optional<Clock::time_point> reselection_deadline;
  Clock::time_point next_check;
  // Logged as "video not available" last in this session.
  std::optional<CaptureFailure> unavailable_kind;
};

struct VideoContext {
  KvmSession& session;
  const VideoEnvironment& environment;
  SessionWaits waits;
  // The phase lines count from here, on the transport's clock.
  Clock& phase_clock;
  Clock::time_point session_start;
  VideoState state;

  Clock& clock() { return waits.clock(); }
  bool ended() const { return waits.end().has_value(); }
  const Sender<OutboundCommand>& outbound() const { return session.outbound(); }
  bool display_mode_by_sender() const { return session.kvm().settings.display_mode_by_sender; }
};

}  // namespace corvane
