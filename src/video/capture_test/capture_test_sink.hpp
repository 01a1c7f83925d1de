#pragma once
// Where the capture test's stream goes in place of a KVM: access units
// appended to a file, video statuses printed as the KVM would have read
// them.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "system/clock.hpp"
#include "system/unique_fd.hpp"
#include "usb/message_sink.hpp"

namespace corvane {

struct CaptureTestCounters {
  std::atomic<uint64_t> access_units{0};
  std::atomic<uint64_t> keyframes{0};
  std::atomic<uint64_t> bytes{0};
};

// "1.25" for the time since start, as every line of the test prints it.
std::string seconds_since(Clock& clock, Clock::time_point start, int fraction_digits);

class CaptureTestSink final : public MessageSink {
 public:
  CaptureTestSink(UniqueFd file, std::shared_ptr<CaptureTestCounters> counters, Clock& clock,
                  Clock::time_point start);
  // Flushes what is still buffered; a failure is only reported.
  ~CaptureTestSink() override;
  CaptureTestSink(const CaptureTestSink&) = delete;
  CaptureTestSink& operator=(const CaptureTestSink&) = delete;

  // Nothing cancels a file.
  CancelFlag cancel_flag() const override { return cancel_; }
  bool is_cancelled() const override { return false; }
  // Prints a video.status; everything else is ignored.
  Result<> send_control(const ControlMessage& message) override;
  Result<> send_access_unit(const AccessUnitInfo& unit, std::span<const uint8_t> data) override;

 private:
  Result<> append(std::span<const uint8_t> data);
  Result<> flush();

  static constexpr size_t buffer_size = 8192;
  UniqueFd file_;
  std::shared_ptr<CaptureTestCounters> counters_;
  Clock& clock_;
  Clock::time_point start_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::array<uint8_t, buffer_size> buffer_{};
  size_t buffered_ = 0;
};

}  // namespace corvane
