#pragma once
// The VA video-processing config and context that convert the RGB picture
// into the encoder's NV12 surface.
#include <va/va.h>

#include <expected>
#include <utility>

namespace corvane {

class VppStage {
 public:
  // The config and context for width x height pictures on display. A
  // failing step is logged under KMSVAAPI and the open result 7 returned.
  static std::expected<VppStage, int> create(VADisplay display, int width, int height);

  VppStage(VppStage&& other) noexcept
      : display_(other.display_),
        config_(std::exchange(other.config_, VA_INVALID_ID)),
        context_(std::exchange(other.context_, VA_INVALID_ID)) {}
  VppStage& operator=(VppStage&&) = delete;
  VppStage(const VppStage&) = delete;
  VppStage& operator=(const VppStage&) = delete;
  // Destroys the context, then the config.
  ~VppStage();

  // Converts the whole width x height picture of input into output (BT.601,
  // opaque black background). 0, or -5 after logging the failing step.
  int convert(VASurfaceID input, VASurfaceID output, int width, int height);

 private:
  explicit VppStage(VADisplay display) : display_(display) {}
  VADisplay display_;
  VAConfigID config_ = VA_INVALID_ID;
  VAContextID context_ = VA_INVALID_ID;
};

}  // namespace corvane
