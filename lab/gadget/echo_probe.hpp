#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "wire/catalogue.hpp"

namespace corvane::lab {

// The KVM typing into a terminal and timing the echo, as a person at the
// web UI feels it: once terminals are on it opens terminal 9, waits for the
// shell to settle, then types a marker, waits until the shell's output
// carries it back, clears the line, and does so count times. Logs each echo
// time and then "echo probe: N echoes p50_ms=L p95_ms=L". receive() runs on
// the bulk OUT reader's thread, run() on a thread of its own.
class EchoProbe {
 public:
  using Send = std::function<void(MessageId, std::vector<uint8_t>)>;

  EchoProbe(unsigned count, Send send) : count_(count), send_(std::move(send)) {}

  // One terminal channel frame as it arrived, at received_us on the
  // monotonic clock.
  void receive(uint16_t type, std::span<const uint8_t> payload, int64_t received_us);
  void run(std::stop_token stop);

 private:
  // Waits until ready() holds, at most limit; false when stopped or late.
  bool wait(std::stop_token stop, std::chrono::milliseconds limit,
            const std::function<bool()>& ready);
  // Waits until no output came for quiet; false when stopped.
  bool settle(std::stop_token stop, std::chrono::milliseconds quiet);
  void type(std::string_view keys);

  const unsigned count_;
  const Send send_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool terminals_on_ = false;
  bool opened_ = false;
  std::string output_;  // since the last marker was typed
  uint64_t outputs_ = 0;
  int64_t output_at_us_ = 0;  // arrival of the latest output
};

}  // namespace corvane::lab
