#pragma once
// A grabbed scan-out buffer seen by the CPU: mapped read-only, the packed
// 32-bit picture in it checked against the mapping before a single pixel
// is read, and reads bracketed by the DMA-BUF read synchronisation.
//
// The library hands out a new descriptor with every grab, but a desktop
// flips between the same few buffers; mapping a buffer once and keeping
// the mapping saves the page faults of a fresh mapping on every frame.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

// Which buffer a descriptor refers to, and how large it is now.
struct BufferIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  bool operator==(const BufferIdentity&) const = default;
};

class FrameMapping {
 public:
  // Maps the whole buffer behind fd; keeps a descriptor of its own.
  static std::expected<std::unique_ptr<FrameMapping>, std::string> map(
      int fd, const BufferIdentity& identity);

  FrameMapping(const FrameMapping&) = delete;
  FrameMapping& operator=(const FrameMapping&) = delete;
  ~FrameMapping();

  const BufferIdentity& identity() const { return identity_; }

  // The first plane of frame inside this mapping, or why it does not fit:
  // an empty frame, a pitch shorter than a row, or rows past the end.
  std::expected<PackedPicture, std::string> packed_picture(const FrameDesc& frame) const;

 private:
  FrameMapping(int fd, const uint8_t* bytes, BufferIdentity identity, size_t reserved)
      : fd_(fd), bytes_(bytes), identity_(identity), reserved_(reserved) {}

  int fd_;
  const uint8_t* bytes_;
  BufferIdentity identity_;
  size_t reserved_;  // the mapped length, guard page included
};

// The mappings of the last few buffers seen.
class MappingCache {
 public:
  // The mapping of the buffer behind fd, made now or kept from before.
  std::expected<const FrameMapping*, std::string> mapping_for(int fd);

 private:
  std::array<std::unique_ptr<FrameMapping>, 3> mappings_;  // most recent first
};

// CPU reads of a DMA-BUF between its start and end of access. A memfd
// from the library answers ENOTTY: its pages need no synchronisation.
class ReadAccess {
 public:
  explicit ReadAccess(int fd);
  ReadAccess(const ReadAccess&) = delete;
  ReadAccess& operator=(const ReadAccess&) = delete;
  ~ReadAccess();

 private:
  int fd_;
};

}  // namespace corvane
