/*
 * Each command to the writer creates a one-shot reply channel and sends the command through the
 * session's outbound sender, carrying the channel's sending end. It then waits on the receiving
 * end for the writer's answer, within that command's limit. Key-frame requests, offers and
 * withdrawals are sent without waiting for an answer.
 */
#include "video/service/writer_commands.hpp"

#include "wire/encode.hpp"

namespace corvane {

Result<ConfiguredStream> configure_capture(VideoContext& video, const Display& display) {
  auto reply = make_channel<Result<ConfiguredStream>>();
  // The writer gets the display's name and current size together with the last configuration, or a
  // default one when none is stored.
  VideoRequest request{display.name(), display.info.width, display.info.height,
                       video.state.config.value_or(VideoConfig{})};
  video.outbound().send(ConfigureVideo{std::move(request), std::move(reply.sender)});
  // The wait also ends when the writer drops the reply's sending end without answering.
  return video.waits.await_reply(reply.receiver, configure_reply_limit);
}

Result<bool> retarget_capture(VideoContext& video, const VideoConfig& config) {
  auto reply = make_channel<Result<bool>>();
  video.outbound().send(RetargetVideo{config, std::move(reply.sender)});
  return video.waits.await_reply(reply.receiver, retarget_reply_limit);
}

Result<> stop_capture(VideoContext& video, const VideoConfig& config, uint8_t reason) {
  auto reply = make_channel<Result<>>();
  video.outbound().send(StopVideo{config.layout, config.codec, reason, std::move(reply.sender)});
  return video.waits.await_reply(reply.receiver, stop_reply_limit);
}

// No reply channel: the key-frame request is sent without waiting.
void request_capture_keyframe(VideoContext& video) { video.outbound().send(RequestKeyframe{}); }

void send_video_offer(VideoContext& video, bool hevc) {
  // The offer always advertises the largest stream, 3840x2160 at 120 fps, along with the HEVC flag
  // and whether the sender sets the display mode.
  VideoOffer offer{hevc, video.display_mode_by_sender(), offered_width, offered_height,
                   offered_fps};
  video.outbound().send(service_state(encode_video_offer(offer)));
}

void send_video_withdrawn(VideoContext& video) {
  video.outbound().send(ServiceState{encode_video_withdrawn()});
}

}  // namespace corvane
