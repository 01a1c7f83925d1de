/*
 * Names the encoder a session would use, without opening one, from CORVANE_ENCODER, the GPU family
 * and the backends this build has.
 */
#include "video/kms/planned_encoder.hpp"

#include <cstdlib>
#include <string_view>

#include "engine/software/software_encoder.hpp"

namespace corvane {

std::string planned_encoder(const BackendTables& tables, bool nvidia, bool hevc) {
  std::string_view forced = std::getenv("CORVANE_ENCODER") ? std::getenv("CORVANE_ENCODER") : "";
  std::string software = software_encoder_name(hevc ? SoftwareCodec::hevc : SoftwareCodec::h264);
  if (forced == "software") return software;
  // With the variable unset, an NVIDIA device picks nvenc; a forced "vaapi" picks vaapi even on
  // NVIDIA.
  bool nvenc = forced == "nvenc" || (forced != "vaapi" && nvidia);
  const CaptureBackend* hardware = nvenc ? tables.nvenc : tables.vaapi;
  bool forced_hardware = forced == "nvenc" || forced == "vaapi";
  // Software is named only when the family's backend is missing, none was forced and the build has
  // software; a forced but absent backend is still named.
  if (!hardware && !forced_hardware && tables.software) return software;
  return std::string(hevc ? "hevc_" : "h264_") + (nvenc ? "nvenc" : "vaapi");
}

}  // namespace corvane
