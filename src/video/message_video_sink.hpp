#pragma once
// The video sink of a KVM session: access units and video statuses go
// through the session's MessageSink; a failed send, or a status that fails
// its checks, is the writer's failure like any other.
#include <memory>

#include "session/failure_slot.hpp"
#include "session/last_send.hpp"
#include "usb/message_sink.hpp"
#include "video/video_sink.hpp"

namespace corvane {

class MessageVideoSink final : public VideoSink {
 public:
  MessageVideoSink(std::shared_ptr<MessageSink> sink, std::shared_ptr<FailureSlot> worker_failure,
                   std::shared_ptr<LastSend> last_send)
      : sink_(std::move(sink)), worker_failure_(std::move(worker_failure)),
        last_send_(std::move(last_send)) {}

  Result<> send_access_unit(const AccessUnitInfo& unit, std::span<const uint8_t> data) override;
  Result<> send_video_status(const VideoStatus& status) override;
  bool worker_failed() const override;

 private:
  Result<> sent(Result<> result);

  std::shared_ptr<MessageSink> sink_;
  std::shared_ptr<FailureSlot> worker_failure_;
  std::shared_ptr<LastSend> last_send_;
};

}  // namespace corvane
