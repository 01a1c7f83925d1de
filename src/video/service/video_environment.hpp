#pragma once
// What the video service of a served session is built on: the process's
// device probe, this build's backends and where displays are looked up.
// Tests hand in a scripted backend and a fixture tree.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/backend_choice.hpp"
#include "video/kms/capture_failure.hpp"
#include "video/kms/device_probe.hpp"

namespace corvane {

struct VideoEnvironment {
  std::function<std::expected<std::string, CaptureFailure>()> probe = probe_capture_device;
  BackendTables backends = built_backends();
  // "/" except in tests.
  std::filesystem::path root = "/";
};

}  // namespace corvane
