#pragma once
// In-place rate changes for FFmpeg's VA-API encoders. FFmpeg sends its own
// rate parameters only with the sequence, so a new rate reaches the driver
// by swapping the driver's end-picture entry, while the pipeline's thread
// is inside the encoder, for one that renders the new parameters into the
// picture first.
#include <va/va.h>

#include "engine/vaapi/rate_parameters.hpp"

namespace corvane {

struct RateInjection {
  VADisplay display = nullptr;  // the encoder's; the buffers are made there
  RateParameters parameters;
  bool pending = false;  // a change was accepted: every picture carries it
  bool refused = false;  // the driver refused the parameters: reopen
};

// Whether the driver behind display has an end-picture entry to swap.
bool end_picture_interposable(VADisplay display);

// While alive, every picture that injection.display's driver ends on this
// thread carries the three rate parameter buffers. Dropping it restores the
// driver's own entry and clears the thread's current injection.
class EndPictureInterposer {
 public:
  explicit EndPictureInterposer(RateInjection& injection);
  EndPictureInterposer(const EndPictureInterposer&) = delete;
  EndPictureInterposer& operator=(const EndPictureInterposer&) = delete;
  ~EndPictureInterposer();
};

}  // namespace corvane
