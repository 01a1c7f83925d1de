/*
 * Forwards access units and encoded video statuses to a MessageSink, passing each result through
 * sent, which marks the last send on success and stores the failure in the shared worker slot
 * otherwise.
 */
#include "video/message_video_sink.hpp"

#include "session/send_failure.hpp"

namespace corvane {

Result<> MessageVideoSink::send_access_unit(const AccessUnitInfo& unit,
                                            std::span<const uint8_t> data) {
  return sent(sink_->send_access_unit(unit, data));
}

Result<> MessageVideoSink::send_video_status(const VideoStatus& status) {
  auto encoded = encode_video_status(status);
  // An encoding error goes through sent too, so it lands in the failure slot just as a failed send
  // does.
  if (!encoded) return sent(std::unexpected(encoded.error()));
  return sent(sink_->send_control(*encoded));
}

bool MessageVideoSink::worker_failed() const { return worker_failure_->stored().has_value(); }

Result<> MessageVideoSink::sent(Result<> result) {
  if (result) {
    last_send_->mark();
  } else {
    record_send_failure(*worker_failure_, result.error().message);
  }
  return result;
}

}  // namespace corvane
