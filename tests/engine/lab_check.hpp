#pragma once
// What the lab's backend checks share: failing out loud, finding a
// connector through the real capture library, holding an open session of a
// backend table with the packets it produced, and comparing decoded
// pictures with kms-desktop's screen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display/reference_picture.hpp"
#include "engine/decoded_video.hpp"
#include "engine/engine.h"
#include "video/kms/backend_session.hpp"

namespace corvane::test {

// Prints "FAIL: message" and exits 1.
[[noreturn]] void lab_fail(const std::string& message);

// The id of the connector called name on device, through the capture library.
uint32_t lab_connector_id(const char* device, const std::string& name);

// An open session that keeps every packet; a failed open fails the check.
class LabSession {
 public:
  // handle is what backend's open returned, with its result.
  LabSession(const CaptureBackend& backend, CaptureSession* handle, int32_t result);

  int32_t encode(bool force_keyframe = false);
  // Encodes a frame that must return wanted; what names it in the failure.
  void expect(int32_t wanted, const std::string& what);
  int32_t set_rate(int32_t fps, int32_t kbps);
  int width() const { return session_.width(); }
  int height() const { return session_.height(); }
  const std::vector<Packet>& packets() const { return packets_; }

 private:
  BackendSession session_;
  std::vector<Packet> packets_;
};

// Compares each picture with kms-desktop's first output (and the cursor
// where it is shown) by PSNR, printing Y, U, V and the cursor's square;
// fails below 35 dB.
void expect_desktop_pictures(const std::vector<Picture>& pictures, int width, int height,
                             std::optional<lab::CursorSpot> cursor);

}  // namespace corvane::test
