#pragma once
// What the video service asks the writer thread to stream.
#include <cstdint>
#include <string>

#include "wire/kvm_event.hpp"

namespace corvane {

struct VideoRequest {
  std::string display_name;  // card0-HDMI-A-1
  // The display's size, from which the default bit rate follows.
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  VideoConfig config;
};

}  // namespace corvane
