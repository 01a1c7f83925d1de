#pragma once
// Where the capture pipeline's output goes: to the KVM on the writer
// thread, to a file in the capture test. The pipeline never writes to USB
// in any other way.
#include <cstdint>
#include <span>

#include "error.hpp"
#include "wire/encode.hpp"

namespace corvane {

class VideoSink {
 public:
  virtual ~VideoSink() = default;

  // A failure has already been stored as the worker failure when these
  // return one.
  virtual Result<> send_access_unit(const AccessUnitInfo& unit, std::span<const uint8_t> data) = 0;
  virtual Result<> send_video_status(const VideoStatus& status) = 0;
  // A send of this session has failed; nothing more goes out.
  virtual bool worker_failed() const = 0;
};

}  // namespace corvane
