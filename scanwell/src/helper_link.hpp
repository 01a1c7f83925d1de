#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "failure.hpp"
#include "helper_child.hpp"
#include "helper_protocol.hpp"
#include "pixel_frames.hpp"
#include "scoped_fd.hpp"

namespace scanwell {

// A frame as the helper sent it: the reply and the descriptor over its
// pixels (the scanned-out DMA-BUF itself, or memory the pixels were copied to).
struct ReceivedFrame {
  FrameReply reply{};
  ScopedFd descriptor;
};

struct ReceivedCursor {
  CursorReply reply{};
  std::unique_ptr<std::uint32_t[]> pixels;  // null when the reply has none
};

// The helper's longest wait of its own is virtio-gpu's resource wait, which
// the kernel ends after 15 s; a helper silent for longer than that and a
// margin is stuck.
inline constexpr std::chrono::milliseconds helper_answer_bound{20000};

// How reading a reply ended.
enum class Received { complete, ended, timed_out };

// The library's end of the socket to scanwell-helper. The helper is
// started at the first request and ended when the link is dropped. Once it
// has gone away (refused to start, died, or broke the protocol), every
// later request fails the same way: recovery is a new context. A helper
// that does not answer within `answer_bound` is killed instead, and the
// next request starts another: grabs run on the thread that writes to the
// KVM, which must never hang on it.
class HelperLink {
 public:
  HelperLink(std::string helper_path, std::string device_path,
             std::chrono::milliseconds answer_bound = helper_answer_bound);
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;
  ~HelperLink();

  Outcome<ReceivedFrame> request_frame(std::uint32_t crtc_id);
  Outcome<ReceivedCursor> request_cursor(std::uint32_t crtc_id);

 private:
  Outcome<void> ensure_started();
  Outcome<void> start();
  Outcome<void> send_request(RequestType type, std::uint32_t crtc_id);
  Outcome<ReceivedFrame> receive_pixels(ReceivedFrame frame);
  // Reads and drops `size` bytes, keeping the stream in step with the replies.
  Received discard(std::size_t size);
  Failure not_received(Received outcome);
  // The helper went away: reap it and remember why.
  Failure lost();
  // The helper did not answer in time: kill it, and start afresh next time.
  Failure stuck();
  // The helper sent something this library cannot follow: end it.
  Failure broken(const std::string& message);
  // Closes the socket and reaps the helper; its wait status when it was reaped.
  std::optional<int> end_helper();

  std::string helper_path_;
  std::string device_path_;
  std::chrono::milliseconds answer_bound_;
  ScopedFd socket_;
  std::optional<HelperChild> child_;
  std::optional<Failure> failure_;
  PixelFrames pixel_frames_;
};

}  // namespace scanwell
