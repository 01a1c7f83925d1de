#pragma once
// What the session worker takes from the outbound queue: the video
// service's commands (video/service/video_command.hpp), the services' states
// and messages, and the close.
#include <cstddef>
#include <string>
#include <variant>

#include "error.hpp"
#include "video/service/video_command.hpp"
#include "wire/frame.hpp"

namespace corvane {

// A state the KVM keeps (clipboard.state, terminal.state, ...). Still sent
// after a failed send, so that the KVM's view stays right if the session
// goes on.
struct ServiceState {
  ControlMessage message;
  // Empty unless the encoder's checks refused the state (a video offer out
  // of bounds); the refusal counts as a failed send.
  std::string refusal;
};

inline ServiceState service_state(Result<ControlMessage> encoded) {
  if (!encoded) return {{}, std::move(encoded.error().message)};
  return {std::move(*encoded), {}};
}

// One message of a service. The encoder's checks have already run; a
// message that failed them arrives here as its refusal and counts as a
// failed send.
struct ServiceMessage {
  ControlMessage message;
  // Empty unless the checks refused the message.
  std::string refusal;
  // For terminal.output: the bytes counted in flight until this is handled.
  size_t terminal_output_bytes = 0;
};

inline ServiceMessage service_message(Result<ControlMessage> encoded,
                                      size_t terminal_output_bytes = 0) {
  if (!encoded) return {{}, std::move(encoded.error().message), terminal_output_bytes};
  return {std::move(*encoded), {}, terminal_output_bytes};
}

struct SessionClose {};

using OutboundCommand = std::variant<ConfigureVideo, RetargetVideo, StopVideo, RequestKeyframe,
                                     ServiceState, ServiceMessage, SessionClose>;

}  // namespace corvane
