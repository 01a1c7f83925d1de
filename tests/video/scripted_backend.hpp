#pragma once
// A CaptureBackend that plays a script: what open answers per device and
// encoder, the size it reports, what set_rate answers, and one entry per
// encode_frame with its status and packets. Every call lands in one event
// list, which the tests' video sink writes to as well, so that the order
// of opens, closes and statuses shows.
#include <cstdint>
#include <deque>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace corvane::test {

struct ScriptedPacket {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

struct ScriptedFrame {
  int32_t status = 0;
  std::vector<ScriptedPacket> packets;
};

struct BackendScript {
  // open's result for a device and encoder; 0 opens a session.
  std::function<int32_t(const std::string& device, const std::string& encoder)> open_result =
      [](const std::string&, const std::string&) { return 0; };
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t set_rate_result = 0;
  // Played in order; once empty every frame produces nothing (status 1).
  std::deque<ScriptedFrame> frames;

  // "open#1 /dev/dri/card0 42 h264_vaapi 120 5097 65535", "close#1",
  // "set_rate#1 60 3000", "encode#1" or "encode#1 key", and what the
  // sink adds.
  std::vector<std::string> events;
  int sessions_opened = 0;
  int sessions_open = 0;
  // Real time an encode without a scripted frame takes, so that a writer
  // thread ticking against the script does not spin.
  std::chrono::milliseconds idle_pause{0};
};

// The script every scripted_backend call plays; reset by the tests.
BackendScript& backend_script();

// Held by every scripted_backend call (not while it hands out packets);
// tests that run the backend on another thread take it to read or change
// the script.
std::mutex& backend_script_mutex();
std::vector<std::string> locked_script_events();

extern const CaptureBackend scripted_backend;

// A frame that sends one packet of the given bytes.
ScriptedFrame frame_with(std::vector<uint8_t> bytes, bool keyframe = false);

}  // namespace corvane::test
