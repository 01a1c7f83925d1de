#include "engine/software/frame_mapping.hpp"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/next_frame.hpp"

namespace corvane {
namespace {

constexpr uint32_t bytes_per_pixel = 4;

// A memfd from the library answers ENOTTY: its pages need no
// synchronisation, and nothing else is there to be done on failure either.
void sync_read(int fd, uint64_t phase) {
  dma_buf_sync sync{};
  sync.flags = phase | DMA_BUF_SYNC_READ;
  while (::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) != 0 && (errno == EINTR || errno == EAGAIN)) {
  }
}

}  // namespace

std::expected<FrameMapping, std::string> FrameMapping::map(int fd) {
  std::optional<uint64_t> size = dma_buf_size(fd);
  if (!size) return std::unexpected("scanout buffer size query failed: " +
                                    std::string(std::strerror(errno)));
  if (*size == 0) return std::unexpected(std::string("scanout buffer is empty"));

  // One readable page of zeros stays behind the buffer, so a conversion
  // routine that reads a few bytes past the last row of a buffer that ends
  // on a page boundary reads zeros instead of faulting.
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t buffer_pages = static_cast<size_t>((*size + page - 1) / page) * page;
  size_t reserved = buffer_pages + page;
  void* area = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    return std::unexpected("scanout mapping failed: " + std::string(std::strerror(errno)));
  }
  void* mapped = ::mmap(area, static_cast<size_t>(*size), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    int error = errno;
    ::munmap(area, reserved);
    return std::unexpected("scanout mapping failed: " + std::string(std::strerror(error)));
  }
  sync_read(fd, DMA_BUF_SYNC_START);
  return FrameMapping(fd, static_cast<const uint8_t*>(mapped), *size, reserved);
}

FrameMapping::FrameMapping(FrameMapping&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(other.size_),
      reserved_(other.reserved_) {}

FrameMapping::~FrameMapping() {
  if (!bytes_) return;
  sync_read(fd_, DMA_BUF_SYNC_END);
  ::munmap(const_cast<uint8_t*>(bytes_), reserved_);
}

std::expected<PackedPicture, std::string> FrameMapping::packed_picture(
    const FrameDesc& frame) const {
  if (frame.width == 0 || frame.height == 0) {
    return std::unexpected("scanout is empty (" + std::to_string(frame.width) + "x" +
                           std::to_string(frame.height) + ")");
  }
  uint64_t row_bytes = uint64_t{frame.width} * bytes_per_pixel;
  if (frame.pitches[0] < row_bytes) {
    return std::unexpected("scanout pitch " + std::to_string(frame.pitches[0]) +
                           " is shorter than a row of " + std::to_string(frame.width) +
                           " pixels");
  }
  uint64_t end = uint64_t{frame.offsets[0]} + uint64_t{frame.pitches[0]} * frame.height;
  if (end > size_) {
    return std::unexpected("scanout rows end at byte " + std::to_string(end) +
                           " of a buffer of " + std::to_string(size_));
  }
  return PackedPicture{bytes_ + frame.offsets[0], frame.pitches[0], frame.width, frame.height};
}

}  // namespace corvane
