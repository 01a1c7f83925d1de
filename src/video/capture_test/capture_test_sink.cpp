/*
 * Stands where the KVM link would be. Each access unit goes through an 8 KiB buffer into the
 * output file and is counted in atomic counters shared with the caller; keyframes are logged with
 * the time since start. Video.status messages are decoded from their little-endian payload and
 * logged, and every other control message is dropped. The destructor flushes the buffer and only
 * logs a failure.
 */
#include "video/capture_test/capture_test_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "log.hpp"
#include "wire/byte_order.hpp"
#include "wire/catalogue.hpp"

namespace corvane {
namespace {

// Loops because write may take only part of the data; EINTR is retried, and any other error
// returns its strerror text with the earlier bytes already in the file.
Result<> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(std::strerror(errno));
    data = data.subspan(static_cast<size_t>(written));
  }
  return {};
}

// A field the payload is too short to hold reads as 0.
uint32_t field_u32(const std::vector<uint8_t>& payload, size_t offset) {
  if (payload.size() < offset + 4) return 0;
  return load_le<uint32_t>(payload.data() + offset);
}

}  // namespace

std::string seconds_since(Clock& clock, Clock::time_point start, int fraction_digits) {
  double seconds = std::chrono::duration<double>(clock.now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", fraction_digits, seconds);
  return text;
}

CaptureTestSink::CaptureTestSink(UniqueFd file, std::shared_ptr<CaptureTestCounters> counters,
                                 Clock& clock, Clock::time_point start)
    : file_(std::move(file)), counters_(std::move(counters)), clock_(clock), start_(start) {}

CaptureTestSink::~CaptureTestSink() {
  if (auto flushed = flush(); !flushed) {
    log_line("capture-test: could not write the stream: " + flushed.error().message);
  }
}

Result<> CaptureTestSink::send_control(const ControlMessage& message) {
  if (message.id() != message::video_status) return {};
  const auto& payload = message.payload;
  // Only a byte 3 of exactly 1 counts as a reset; a payload of three bytes or fewer reads as
  // false.
  const bool stream_reset = payload.size() > 3 && payload[3] == 1;
  log_line("capture-test: " + seconds_since(clock_, start_, 2) + "s video.status " +
           std::to_string(field_u32(payload, 4)) + "x" + std::to_string(field_u32(payload, 8)) +
           " stream_reset=" + (stream_reset ? "true" : "false") +
           " default_kbps=" + std::to_string(field_u32(payload, 16)) +
           " target_kbps=" + std::to_string(field_u32(payload, 20)) +
           " maximum_fps=" + std::to_string(field_u32(payload, 24)));
  return {};
}

Result<> CaptureTestSink::send_access_unit(const AccessUnitInfo& unit,
                                           std::span<const uint8_t> data) {
  // The counters move only once the bytes are in the buffer or the file.
  if (auto appended = append(data); !appended) return appended;
  counters_->access_units.fetch_add(1);
  counters_->bytes.fetch_add(data.size());
  if (unit.keyframe) {
    counters_->keyframes.fetch_add(1);
    log_line("capture-test: " + seconds_since(clock_, start_, 2) + "s keyframe, " +
             std::to_string(data.size()) + " bytes");
  }
  return {};
}

// Small units gather in the buffer; one that does not fit empties it, and
// one as large as the buffer goes to the file directly.
Result<> CaptureTestSink::append(std::span<const uint8_t> data) {
  // With 8000 bytes buffered, a 500-byte unit (8500 > 8192) flushes first and is then buffered. A
  // 10000-byte unit flushes what is there and is then written directly. A unit of exactly 8192
  // with nothing buffered skips the flush and goes straight to the file.
  if (buffered_ + data.size() > buffer_size) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (data.size() >= buffer_size) return write_all(file_.get(), data);
  // The checks above keep buffered_ plus the unit at or below buffer_size here.
  std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
  buffered_ += data.size();
  return {};
}

Result<> CaptureTestSink::flush() {
  auto written = write_all(file_.get(), std::span(buffer_.data(), buffered_));
  // What failed to reach the file is lost either way; a later unit must
  // not be written after a stale half.
  buffered_ = 0;
  return written;
}

}  // namespace corvane
