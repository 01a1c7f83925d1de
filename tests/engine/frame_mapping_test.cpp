#include "engine/software/frame_mapping.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace corvane {
namespace {

struct Buffer {
  int fd = ::memfd_create("frame-mapping-test", MFD_CLOEXEC);
  explicit Buffer(off_t size) { EXPECT_EQ(::ftruncate(fd, size), 0); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { ::close(fd); }
};

FrameDesc packed(uint32_t width, uint32_t height, uint32_t pitch, uint32_t offset = 0) {
  FrameDesc frame{};
  frame.width = width;
  frame.height = height;
  frame.pitches[0] = pitch;
  frame.offsets[0] = offset;
  return frame;
}

// A buffer seen again through another descriptor keeps its mapping; one
// that changed size gets a new one, checked against the new size.
TEST(MappingCache, KeepsAMappingOnlyForTheSameBufferAndSize) {
  Buffer buffer(4096);
  MappingCache cache;
  auto first = cache.mapping_for(buffer.fd);
  ASSERT_TRUE(first.has_value()) << first.error();
  int again = ::dup(buffer.fd);
  auto second = cache.mapping_for(again);
  ::close(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE((*second)->packed_picture(packed(16, 64, 64)).has_value());

  ASSERT_EQ(::ftruncate(buffer.fd, 2048), 0);
  auto shrunk = cache.mapping_for(buffer.fd);
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ((*shrunk)->identity().size, 2048u);
  EXPECT_EQ((*shrunk)->packed_picture(packed(16, 64, 64)).error(),
            "scanout rows end at byte 4096 of a buffer of 2048");
}

// After more buffers than it keeps, each answer still maps the buffer it
// was asked about.
TEST(MappingCache, EveryAnswerMapsTheBufferAskedAbout) {
  Buffer buffers[5] = {Buffer(4096), Buffer(4096), Buffer(4096), Buffer(4096), Buffer(4096)};
  for (int i = 0; i < 5; ++i) {
    uint8_t mark = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(::pwrite(buffers[i].fd, &mark, 1, 0), 1);
  }
  MappingCache cache;
  for (int round = 0; round < 3; ++round) {
    for (int i : {0, 1, 2, 3, 4, 2, 0}) {
      auto mapping = cache.mapping_for(buffers[i].fd);
      ASSERT_TRUE(mapping.has_value());
      auto picture = (*mapping)->packed_picture(packed(1, 1, 4));
      ASSERT_TRUE(picture.has_value());
      EXPECT_EQ(picture->first_row[0], i + 1);
    }
  }
}

// A picture that ends exactly where the buffer ends on a page boundary
// may be read a little past its end by vectorised conversion code.
TEST(FrameMapping, BytesAfterAPageAlignedBufferReadAsZeros) {
  long page = ::sysconf(_SC_PAGESIZE);
  Buffer buffer(page);
  MappingCache cache;
  auto mapping = cache.mapping_for(buffer.fd);
  ASSERT_TRUE(mapping.has_value());
  auto picture = (*mapping)->packed_picture(packed(16, static_cast<uint32_t>(page / 64), 64));
  ASSERT_TRUE(picture.has_value());
  const uint8_t* end = picture->first_row + page;
  uint8_t past[64];
  std::memcpy(past, end, sizeof past);
  for (uint8_t byte : past) EXPECT_EQ(byte, 0);
}

TEST(FrameMapping, RefusesDescriptorsWithoutABuffer) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  MappingCache cache;
  auto mapping = cache.mapping_for(ends[0]);
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error(), "scanout buffer size query failed: Illegal seek");
  Buffer empty(0);
  EXPECT_EQ(cache.mapping_for(empty.fd).error(), "scanout buffer is empty");
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace corvane
