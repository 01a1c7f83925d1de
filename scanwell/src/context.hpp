#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "card_descriptors.hpp"
#include "display_watch.hpp"
#include "failure.hpp"
#include "helper_link.hpp"
#include "scanwell.h"

// One capture context: the process's descriptor of a DRM device, without
// privilege, for listing and watching its displays and describing grabbed
// framebuffers, and the link to the helper that reads them.
struct ScanwellContext {
  std::string device_path;
  scanwell::CardDescriptor device;
  std::uint32_t crtc_id = 0;
  std::optional<std::string> render_node;
  std::optional<std::string> gpu_driver;
  std::string error;  // the last failure's text; empty when none
  std::unique_ptr<scanwell::DisplayWatch> watch;
  std::unique_ptr<scanwell::HelperLink> helper;
};

namespace scanwell {

Outcome<std::unique_ptr<ScanwellContext>> open_context(const CaptureOpenConfig& config);

}  // namespace scanwell
