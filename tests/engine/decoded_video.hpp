#pragma once
// What the tests compare encoded streams with: the packets a backend
// delivered, decoded with FFmpeg's own decoder, and the picture the fake
// capture library showed, converted the way a viewer should see it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fake_scanwell.hpp"

namespace corvane::test {

struct Packet {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
  int64_t pts_us = 0;
};

// A PacketSink that keeps every packet; user is a std::vector<Packet>*.
void keep_packet(const uint8_t* data, int32_t size, int32_t keyframe, int64_t pts_us, void* user);

// A YUV 4:2:0 picture with tightly packed planes.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
  int color_range = 0;  // as the stream signals them (AVColorRange, AVColorSpace)
  int colorspace = 0;
};

// Decodes packets with the named FFmpeg decoder ("h264", "hevc"); frames
// in output order.
std::vector<Picture> decode(const std::string& decoder, const std::vector<Packet>& packets);

// A premultiplied ARGB pixel over a 0xRRGGBB one.
uint32_t blend_over(uint32_t argb, uint32_t rgb);

// The picture whose pixel at (x, y) is rgb_at(x, y) (0xRRGGBB), in BT.601
// limited range, chroma averaged over 2x2.
Picture yuv_picture(int width, int height, const std::function<uint32_t(int, int)>& rgb_at);

// The fake's frame with the fake cursor blended over it (premultiplied
// alpha, in RGB), in BT.601 limited range, chroma averaged over 2x2.
Picture expected_picture(const FakeFrame& frame, const FakeCursor& cursor);

struct Rect {
  int left, top, right, bottom;  // right and bottom exclusive
};

// Peak signal-to-noise ratio of one plane over the rectangle, in dB; a
// perfect match gives 99.
double psnr(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int pitch,
            Rect area);

// The NAL unit types in an Annex-B packet.
std::vector<int> nal_types(const std::vector<uint8_t>& bytes, bool hevc);

}  // namespace corvane::test
