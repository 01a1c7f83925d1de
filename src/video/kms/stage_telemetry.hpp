#pragma once
// What the pipeline's frame periods cost, summed up about every five
// seconds in one line for a person reading the journal: frames sent,
// periods without output, key frames, the rates achieved, and the spread
// of the time spent encoding, sending and between frames.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system/clock.hpp"

namespace corvane {

class StageTelemetry {
 public:
  explicit StageTelemetry(Clock& clock);

  // A frame period that sent data: it began at period_start and spent
  // send_time in the video sink.
  void record_frame(Clock::time_point period_start, Clock::duration send_time, uint64_t bytes,
                    bool keyframe);
  // A frame period in which the encoder produced nothing.
  void count_idle();
  // Writes the line once the window is five whole seconds old, and starts
  // the next one.
  void maybe_report();

 private:
  struct Samples {
    std::vector<float> cap, conv, enc, usb, gap;
  };
  void push(std::vector<float>& list, float sample);
  void start_window();

  Clock& clock_;
  Clock::time_point window_start_;
  std::optional<Clock::time_point> last_frame_at_;
  // cursor, capped and late are part of the line, but nothing on this side
  // of the engine can tell them; they stay 0.
  uint32_t fresh_ = 0, cursor_ = 0, idle_ = 0, capped_ = 0, late_ = 0, kf_ = 0;
  uint64_t bytes_ = 0;
  Samples samples_;
};

// "[p50=4.12 p95=6.80 max=9.31]", or "[-]" without samples.
std::string summarize(std::vector<float> samples);

}  // namespace corvane
