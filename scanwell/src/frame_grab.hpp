#pragma once
#include "context.hpp"
#include "failure.hpp"
#include "frame_planes.hpp"
#include "helper_link.hpp"

namespace scanwell {

// A frame from the helper with every plane of its framebuffer.
struct GrabbedFrame {
  ReceivedFrame received;
  FramePlanes planes;
};

// Asks the helper for the context's CRTC and describes the framebuffer's
// planes from the context's own descriptor. A framebuffer id may be freed
// and reused between the helper's reply and that query; the frame is then
// asked for once more, and -EAGAIN follows a second such miss.
Outcome<GrabbedFrame> grab_frame(ScanwellContext& context);

}  // namespace scanwell
