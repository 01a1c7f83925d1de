#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "wire/kvm_event.hpp"

namespace corvane::lab {

// Something the KVM does at a given time after the first access unit.
struct ScriptedAction {
  enum class Kind { keyframe, bitrate, disable, enable };
  Kind kind = Kind::keyframe;
  double at_seconds = 0;
  uint32_t kbps = 0;  // the new bitrate_kbps, for Kind::bitrate
};

// The KVM's video side, from the gadget's command line:
//   --video                 answer video.state with the configuration below
//   --video-codec h264|hevc --video-layout 0|1 --video-size WxH
//   --video-kbps N --video-fps N   (0: no request)
//   --video-stream FILE     the access units' Annex-B data, appended
//   --keyframe-at S  --bitrate-at S:KBPS  --disable-at S  --enable-at S
// Any of them but --video-stream alone turns the video side on.
struct VideoOptions {
  bool active = false;
  VideoConfig config{.enabled = true, .width = 1920, .height = 1080};
  std::string stream_file;
  std::vector<ScriptedAction> script;  // in the order of their times
};

// Whether option (with its value) belongs to the video side; the error
// names a value that does not parse.
Result<bool> parse_video_option(VideoOptions& options, const std::string& option,
                                const std::string& value);

}  // namespace corvane::lab
