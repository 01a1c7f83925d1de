#include "video/kms/device_probe.hpp"

#include <sys/stat.h>

#include "video/display/drm.hpp"
#include "video/kms/open_backend.hpp"

namespace corvane {
namespace {

// card1 first: on machines with an integrated and a discrete GPU the
// display usually hangs off the second card.
constexpr const char* probe_paths[] = {"/dev/dri/card1", "/dev/dri/card0", "/dev/dri/card2"};

}  // namespace

std::expected<std::string, CaptureFailure> DeviceProbe::probe() {
  if (auto found = remembered()) return *found;
  std::optional<CaptureFailure> worst;
  for (const char* path : probe_paths) {
    struct stat status{};
    if (::stat((root_ / (path + 1)).c_str(), &status) != 0) continue;
    BackendOpen open;
    open.device_path = path;
    open.nvidia = is_nvidia_device(path, root_);
    auto session = open_backend(tables_, open);
    if (session) return remember(path);
    CaptureFailure kind = session.error().kind;
    if (!worst || capture_failure_rank(kind) > capture_failure_rank(*worst)) worst = kind;
  }
  return std::unexpected(worst.value_or(CaptureFailure::no_device));
}

std::optional<std::string> DeviceProbe::remembered() {
  std::lock_guard lock(mutex_);
  return found_;
}

// Two threads may probe at once; the first path found stays.
std::string DeviceProbe::remember(std::string path) {
  std::lock_guard lock(mutex_);
  if (!found_) found_ = std::move(path);
  return *found_;
}

std::expected<std::string, CaptureFailure> probe_capture_device() {
  static DeviceProbe process_probe(built_backends());
  return process_probe.probe();
}

}  // namespace corvane
