#pragma once
// A grabbed scan-out buffer seen by the CPU: mapped read-only, bracketed by
// the DMA-BUF read synchronisation, and the packed 32-bit picture in it
// checked against the mapping before a single pixel is read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "engine/engine.h"

namespace corvane {

// A packed picture of 4 bytes per pixel; rows are pitch bytes apart.
struct PackedPicture {
  const uint8_t* first_row = nullptr;
  size_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class FrameMapping {
 public:
  // Maps the whole buffer behind fd as it is now.
  static std::expected<FrameMapping, std::string> map(int fd);

  FrameMapping(FrameMapping&& other) noexcept;
  FrameMapping& operator=(FrameMapping&&) = delete;
  FrameMapping(const FrameMapping&) = delete;
  FrameMapping& operator=(const FrameMapping&) = delete;
  ~FrameMapping();

  uint64_t size() const { return size_; }

  // The first plane of frame inside this mapping, or why it does not fit:
  // an empty frame, a pitch shorter than a row, or rows past the end.
  std::expected<PackedPicture, std::string> packed_picture(const FrameDesc& frame) const;

 private:
  FrameMapping(int fd, const uint8_t* bytes, uint64_t size, size_t reserved)
      : fd_(fd), bytes_(bytes), size_(size), reserved_(reserved) {}

  int fd_;
  const uint8_t* bytes_;
  uint64_t size_;
  size_t reserved_;  // the mapped length, guard page included
};

}  // namespace corvane
