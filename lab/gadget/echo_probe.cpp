/*
 * Times a terminal's echo from two threads. receive() records terminal frames in the mutex-guarded
 * state and wakes waiters. run() opens terminal 9, waits for the output to go quiet, then for each
 * marker clears the collected output, types the marker and waits until it shows up in that output.
 * Between markers it kills the line and waits for quiet again; at the end it logs percentiles and
 * closes the terminal.
 */
#include "echo_probe.hpp"

#include <chrono>

#include "log.hpp"
#include "stream_summary.hpp"
#include "video_kvm.hpp"
#include "wire/payload_cursor.hpp"
#include "wire/payload_writer.hpp"

namespace corvane::lab {
namespace {

constexpr uint32_t terminal_id = 9;
// receive() acts only on these frame types; any other type leaves the state alone.
constexpr uint16_t state_type = 1;
constexpr uint16_t opened_type = 3;
constexpr uint16_t output_type = 5;
constexpr auto open_limit = std::chrono::seconds(30);
constexpr auto echo_limit = std::chrono::seconds(10);
constexpr auto prompt_quiet = std::chrono::milliseconds(1000);
constexpr auto line_quiet = std::chrono::milliseconds(200);
// Ctrl-U: the shell forgets the typed marker.
constexpr std::string_view kill_line = "\x15";

// Truncates to one decimal: 12345 gives "12.3".
std::string milliseconds(int64_t microseconds) {
  return std::to_string(microseconds / 1000) + "." + std::to_string(microseconds % 1000 / 100);
}

}  // namespace

void EchoProbe::receive(uint16_t type, std::span<const uint8_t> payload, int64_t received_us) {
  PayloadCursor cursor(payload);
  auto first = cursor.read_u32();
  // A frame too short for its leading u32 is dropped.
  if (!first) return;
  {
    std::lock_guard lock(mutex_);
    if (type == state_type) {
      terminals_on_ = *first == 1;
    } else if (type == opened_type && *first == terminal_id) {
      // A missing status byte counts as a failure through value_or(1); only zero marks the
      // terminal open.
      opened_ = cursor.read_u8().value_or(1) == 0;
    } else if (type == output_type && *first == terminal_id) {
      output_.append(cursor.rest().begin(), cursor.rest().end());
      ++outputs_;
      output_at_us_ = received_us;
    } else {
      // Nothing changed, so no waiter is woken.
      return;
    }
  }
  changed_.notify_all();
}

bool EchoProbe::wait(std::stop_token stop, std::chrono::milliseconds limit,
                     const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, stop, limit, ready);
}

bool EchoProbe::settle(std::stop_token stop, std::chrono::milliseconds quiet) {
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = outputs_;
    }
    // Each new output restarts the quiet window, so this returns true only after a whole quiet
    // period with nothing arriving.
    bool more = wait(stop, quiet, [&] { return outputs_ != seen; });
    // Checked first, because a stopped wait also returns false.
    if (stop.stop_requested()) return false;
    if (!more) return true;
  }
}

void EchoProbe::type(std::string_view keys) {
  send_(message::terminal_input, PayloadWriter(4 + keys.size()).u32(terminal_id).text(keys).take());
}

void EchoProbe::run(std::stop_token stop) {
  if (!wait(stop, std::chrono::hours(1), [&] { return terminals_on_; })) return;
  send_(message::terminal_open, PayloadWriter(8).u32(terminal_id).u16(24).u16(80).take());
  if (!wait(stop, open_limit, [&] { return opened_; })) {
    if (!stop.stop_requested()) log_line("gadget-kvm: echo probe: terminal 9 did not open");
    return;
  }
  if (!settle(stop, prompt_quiet)) return;
  std::vector<int64_t> echoes_us;
  for (unsigned i = 1; i <= count_; ++i) {
    std::string marker = "probe" + std::to_string(i) + "z";
    {
      std::lock_guard lock(mutex_);
      // Cleared before typing so that the search below matches this marker's echo and not earlier
      // output.
      output_.clear();
    }
    int64_t typed_us = monotonic_microseconds();
    type(marker);
    if (!wait(stop, echo_limit, [&] { return output_.find(marker) != std::string::npos; })) {
      if (!stop.stop_requested()) log_line("gadget-kvm: echo probe: no echo of " + marker);
      return;
    }
    int64_t echo_us = 0;
    {
      std::lock_guard lock(mutex_);
      // Measured from typing to the arrival of the latest output frame at the moment the marker
      // was found.
      echo_us = output_at_us_ - typed_us;
    }
    echoes_us.push_back(echo_us);
    log_line("gadget-kvm: echo " + std::to_string(i) + " " + milliseconds(echo_us) + " ms");
    type(kill_line);
    // Waits for the line's redraw to stop, so the next marker starts on a fresh line.
    if (!settle(stop, line_quiet)) return;
  }
  // value_or(0) logs 0 whenever percentile yields no value.
  log_line("gadget-kvm: echo probe: " + std::to_string(echoes_us.size()) +
           " echoes p50_ms=" + milliseconds(percentile(echoes_us, 50).value_or(0)) +
           " p95_ms=" + milliseconds(percentile(echoes_us, 95).value_or(0)));
  send_(message::terminal_close, PayloadWriter(4).u32(terminal_id).take());
}

}  // namespace corvane::lab
