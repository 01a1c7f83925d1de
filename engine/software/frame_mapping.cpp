/*
 * Maps grabbed scan-out buffers read-only for the CPU and checks frame layouts against them.
 * MappingCache::mapping_for identifies a buffer by device, inode and size, reuses a matching
 * FrameMapping or makes one with FrameMapping::map, and keeps its three slots ordered by last use.
 * packed_picture validates a frame's first plane before its pixels are read, and ReadAccess
 * brackets those reads with DMA-BUF synchronisation.
 */
#include "engine/software/frame_mapping.hpp"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/next_frame.hpp"

namespace corvane {
namespace {

constexpr uint32_t bytes_per_pixel = 4;

std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Nothing else is to be done when the synchronisation fails: the pixels
// may be a frame old, which the next frame repairs.
void sync_read(int fd, uint64_t phase) {
  dma_buf_sync sync{};
  sync.flags = phase | DMA_BUF_SYNC_READ;
  // Retried only on EINTR or EAGAIN; any other error ends the loop unreported.
  while (::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) != 0 && (errno == EINTR || errno == EAGAIN)) {
  }
}

std::expected<BufferIdentity, std::string> identity_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(system_error("scanout buffer status"));
  std::optional<uint64_t> size = dma_buf_size(fd);
  if (!size) return std::unexpected(system_error("scanout buffer size query failed"));
  if (*size == 0) return std::unexpected(std::string("scanout buffer is empty"));
  return BufferIdentity{status.st_dev, status.st_ino, *size};
}

}  // namespace

std::expected<std::unique_ptr<FrameMapping>, std::string> FrameMapping::map(
    int fd, const BufferIdentity& identity) {
  // One readable page of zeros stays behind the buffer, so a conversion
  // routine that reads a few bytes past the last row of a buffer that ends
  // on a page boundary reads zeros instead of faulting.
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t size = static_cast<size_t>(identity.size);
  // A 1920x1080 buffer of 8,294,400 bytes is exactly 2025 pages of 4096, so 8,298,496 bytes are
  // reserved.
  size_t reserved = (size + page - 1) / page * page + page;
  void* area = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return std::unexpected(system_error("scanout mapping failed"));
  // MAP_FIXED puts the buffer over the start of the anonymous area; the page after it keeps
  // reading zeros.
  void* mapped = ::mmap(area, size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    // Message taken before munmap, which could change errno.
    std::string error = system_error("scanout mapping failed");
    ::munmap(area, reserved);
    return std::unexpected(error);
  }
  // The duplicate keeps the buffer open after the caller closes its descriptor, and close-on-exec
  // keeps it from child programs.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    std::string error = system_error("scanout descriptor duplication failed");
    ::munmap(area, reserved);
    return std::unexpected(error);
  }
  return std::unique_ptr<FrameMapping>(
      new FrameMapping(own, static_cast<const uint8_t*>(mapped), identity, reserved));
}

FrameMapping::~FrameMapping() {
  ::munmap(const_cast<uint8_t*>(bytes_), reserved_);
  ::close(fd_);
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
                           " is shorter than a row of " + std::to_string(frame.width) + " pixels");
  }
  // Offset 0, pitch 7680 and 1080 rows end at 8,294,400, exactly the size, and pass; the sums are
  // 64-bit so no product wraps.
  uint64_t end = uint64_t{frame.offsets[0]} + uint64_t{frame.pitches[0]} * frame.height;
  if (end > identity_.size) {
    return std::unexpected("scanout rows end at byte " + std::to_string(end) + " of a buffer of " +
                           std::to_string(identity_.size));
  }
  return PackedPicture{bytes_ + frame.offsets[0], frame.pitches[0], frame.width, frame.height};
}

std::expected<const FrameMapping*, std::string> MappingCache::mapping_for(int fd) {
  auto identity = identity_of(fd);
  if (!identity) return std::unexpected(identity.error());
  auto kept = std::ranges::find_if(mappings_, [&](const std::unique_ptr<FrameMapping>& mapping) {
    return mapping && mapping->identity() == *identity;
  });
  if (kept == mappings_.end()) {
    auto made = FrameMapping::map(fd, *identity);
    if (!made) return std::unexpected(made.error());
    // A new mapping takes the last slot, destroying the least recently used one, which unmaps and
    // closes it.
    kept = mappings_.end() - 1;
    *kept = std::move(*made);
  }
  // With [A, B, C], a hit on C gives [C, A, B]; a new D replaces C and gives [D, A, B].
  std::rotate(mappings_.begin(), kept, kept + 1);
  return mappings_.front().get();
}

ReadAccess::ReadAccess(int fd) : fd_(fd) { sync_read(fd_, DMA_BUF_SYNC_START); }

ReadAccess::~ReadAccess() { sync_read(fd_, DMA_BUF_SYNC_END); }

}  // namespace corvane
