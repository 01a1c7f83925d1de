/*
 * Grabs one frame per attempt by asking the helper and then querying the framebuffer's planes. A
 * helper failure ends the grab at once, and only a `replaced` query is tried again. A
 * `not_queryable` device is accepted with plane 0 taken from the reply.
 */
#include "frame_grab.hpp"

#include <cerrno>
#include <string>

namespace scanwell {

namespace {

constexpr int grab_attempts = 2;

// The pixels transfer means the helper copied bytes instead of passing a DMA-BUF.
bool copied(const FrameReply& reply) { return reply.transfer == static_cast<std::uint32_t>(FrameTransfer::pixels); }

}  // namespace

Outcome<GrabbedFrame> grab_frame(ScanwellContext& context) {
  for (int attempt = 0; attempt < grab_attempts; ++attempt) {
    auto received = context.helper->request_frame(context.crtc_id);
    if (!received) return std::unexpected(received.error());
    PlaneQuery query = query_planes(context.device->get(), received->reply);
    if (query.result == PlaneQuery::replaced) continue;
    // The helper copies pitch x height bytes: the first plane only.
    if (copied(received->reply) && query.planes.count > 1) {
      return fail(-EOPNOTSUPP, "framebuffer " + std::to_string(received->reply.fb_id) + " has " +
                                   std::to_string(query.planes.count) +
                                   " planes, and only the first one's pixels can be copied");
    }
    return GrabbedFrame{std::move(*received), query.planes};
  }
  return fail(-EAGAIN, "the scanned-out framebuffer was replaced while it was grabbed");
}

}  // namespace scanwell
