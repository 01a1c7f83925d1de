#pragma once
// One open CaptureSession with the table that serves it; closed when its
// owner lets go of it.
#include <cstdint>
#include <string>
#include <utility>

#include "engine/engine.h"

namespace corvane {

class BackendSession {
 public:
  BackendSession(const CaptureBackend* backend, CaptureSession* handle, std::string encoder,
                 int32_t width, int32_t height)
      : backend_(backend), handle_(handle), encoder_(std::move(encoder)), width_(width),
        height_(height) {}
  ~BackendSession() { close(); }
  BackendSession(BackendSession&& other) noexcept
      : backend_(other.backend_), handle_(std::exchange(other.handle_, nullptr)),
        encoder_(std::move(other.encoder_)), width_(other.width_), height_(other.height_) {}
  BackendSession& operator=(BackendSession&& other) noexcept {
    if (this != &other) {
      close();
      backend_ = other.backend_;
      handle_ = std::exchange(other.handle_, nullptr);
      encoder_ = std::move(other.encoder_);
      width_ = other.width_;
      height_ = other.height_;
    }
    return *this;
  }
  BackendSession(const BackendSession&) = delete;
  BackendSession& operator=(const BackendSession&) = delete;

  const CaptureBackend& backend() const { return *backend_; }
  CaptureSession* handle() const { return handle_; }
  // The FFmpeg encoder that encodes this session's frames.
  const std::string& encoder() const { return encoder_; }
  // The scan-out's size as the session found it when it opened.
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  void close() {
    if (handle_) backend_->close(std::exchange(handle_, nullptr));
  }

  const CaptureBackend* backend_;
  CaptureSession* handle_;
  std::string encoder_;
  int32_t width_;
  int32_t height_;
};

}  // namespace corvane
