#pragma once
// Which DRM device capture works on at all, found once per process: the
// run loop asks before it offers video, the capture test before it starts.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "engine/backend_choice.hpp"
#include "video/kms/capture_failure.hpp"

namespace corvane {

class DeviceProbe {
 public:
  // root is "/" except in tests, which point it at a fixture tree; the
  // device paths handed to the backend stay /dev/dri/... either way.
  DeviceProbe(BackendTables tables, std::filesystem::path root = "/")
      : tables_(tables), root_(std::move(root)) {}

  // The first device that opens a capture session, remembered once found;
  // without one, the most telling failure seen.
  std::expected<std::string, CaptureFailure> probe();

 private:
  std::optional<std::string> remembered();
  std::string remember(std::string path);

  BackendTables tables_;
  std::filesystem::path root_;
  std::mutex mutex_;
  std::optional<std::string> found_;
};

// The process's probe, on this build's backends and the real /dev.
std::expected<std::string, CaptureFailure> probe_capture_device();

}  // namespace corvane
