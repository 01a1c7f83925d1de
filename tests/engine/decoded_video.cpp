/*
 * Builds the two sides of the encoder tests' comparisons. decode feeds captured packets through an
 * FFmpeg decoder, and receive_all copies each output frame into a Picture with the row padding
 * stripped. yuv_picture and expected_picture compute the Picture a viewer should get from the
 * fake's RGB frame and cursor. psnr scores one plane of one side against the other over a
 * rectangle, and nal_types lists the NAL units inside a packet. keep_packet is the sink that
 * gathers the packets decode later takes.
 */
#include "engine/decoded_video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

namespace corvane::test {

// Copies the bytes into the vector, so a kept packet no longer needs the caller's buffer once the
// call returns; any nonzero keyframe flag counts as a keyframe.
void keep_packet(const uint8_t* data, int32_t size, int32_t keyframe, int64_t pts_us, void* user) {
  auto& packets = *static_cast<std::vector<Packet>*>(user);
  packets.push_back(Packet{std::vector<uint8_t>(data, data + size), keyframe != 0, pts_us});
}

namespace {

// Copies width bytes from each row and skips the linesize padding, so the planes compare byte for
// byte with yuv_picture's tightly packed ones.
std::vector<uint8_t> plane(const AVFrame& frame, int index, int width, int height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    std::copy_n(frame.data[index] + static_cast<ptrdiff_t>(row) * frame.linesize[index], width,
                bytes.begin() + static_cast<ptrdiff_t>(row) * width);
  }
  return bytes;
}

void receive_all(AVCodecContext& context, AVFrame& frame, std::vector<Picture>& pictures) {
  // Drains every frame the decoder has ready; any nonzero return, including the one asking for
  // more input, ends the loop.
  while (avcodec_receive_frame(&context, &frame) == 0) {
    Picture picture{frame.width, frame.height};
    picture.y = plane(frame, 0, frame.width, frame.height);
    // Chroma planes round odd sizes up: a 5x3 frame has 3x2 chroma.
    picture.u = plane(frame, 1, (frame.width + 1) / 2, (frame.height + 1) / 2);
    picture.v = plane(frame, 2, (frame.width + 1) / 2, (frame.height + 1) / 2);
    picture.color_range = frame.color_range;
    picture.colorspace = frame.colorspace;
    pictures.push_back(std::move(picture));
    // Releases the frame's buffers so the same AVFrame can receive the next one.
    av_frame_unref(&frame);
  }
}

struct Yuv {
  double y, u, v;
};

// Converts 0 to 255 RGB to limited-range YUV: white (255, 255, 255) gives y = 16 + 219 = 235 and u
// = v = 128.
Yuv yuv_of(double r, double g, double b) {
  return Yuv{16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
             128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
             128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

uint8_t to_byte(double value) {
  // Rounds to the nearest integer before clamping, so 235.4 becomes 235 and -3 becomes 0.
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::vector<Picture> decode(const std::string& decoder, const std::vector<Packet>& packets) {
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder.c_str());
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  // Decodes on a single thread.
  context->thread_count = 1;
  std::vector<Picture> pictures;
  // A decoder that fails to open yields an empty list rather than an error.
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return pictures;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  for (const Packet& sent : packets) {
    // Each packet is copied into a fresh buffer that av_new_packet allocates with FFmpeg's input
    // padding, and that buffer is unreferenced right after sending.
    av_new_packet(packet, static_cast<int>(sent.bytes.size()));
    std::copy(sent.bytes.begin(), sent.bytes.end(), packet->data);
    avcodec_send_packet(context.get(), packet);
    av_packet_unref(packet);
    receive_all(*context, *frame, pictures);
  }
  // The null packet signals end of stream, so the final receive_all collects the frames the
  // decoder still held back.
  avcodec_send_packet(context.get(), nullptr);
  receive_all(*context, *frame, pictures);
  av_packet_free(&packet);
  av_frame_free(&frame);
  return pictures;
}

uint32_t blend_over(uint32_t argb, uint32_t rgb) {
  // The source is premultiplied, so its channels are added unchanged and only the background is
  // scaled by 255 minus alpha. For 0x80101010 over blue 0xff, keep is 127 and blue becomes 16 +
  // (255 * 127 + 127) / 255 = 143.
  uint32_t keep = 255 - (argb >> 24);
  uint32_t blended = 0;
  for (int shift : {16, 8, 0}) {
    uint32_t channel = (argb >> shift & 0xff) + ((rgb >> shift & 0xff) * keep + 127) / 255;
    // Caps each channel at 255 in case source plus scaled background exceeds a byte.
    blended |= std::min(channel, 255u) << shift;
  }
  return blended;
}

Picture yuv_picture(int width, int height, const std::function<uint32_t(int, int)>& rgb_at) {
  // Converts every pixel at full resolution first, so chroma is averaged from unrounded values and
  // only the averages are rounded.
  std::vector<Yuv> full(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = rgb_at(x, y);
      full[static_cast<size_t>(y) * width + x] =
          yuv_of(rgb >> 16 & 0xff, rgb >> 8 & 0xff, rgb & 0xff);
    }
  }
  Picture picture{width, height};
  for (const Yuv& pixel : full) picture.y.push_back(to_byte(pixel.y));
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (width + 1) / 2; ++cx) {
      double u = 0, v = 0;
      int count = 0;
      // At an odd right or bottom edge the block is cut short: the last chroma sample of a 5-wide
      // picture averages column 4 alone.
      for (int y = cy * 2; y < std::min(cy * 2 + 2, height); ++y) {
        for (int x = cx * 2; x < std::min(cx * 2 + 2, width); ++x) {
          u += full[static_cast<size_t>(y) * width + x].u;
          v += full[static_cast<size_t>(y) * width + x].v;
          ++count;
        }
      }
      picture.u.push_back(to_byte(u / count));
      picture.v.push_back(to_byte(v / count));
    }
  }
  return picture;
}

Picture expected_picture(const FakeFrame& frame, const FakeCursor& cursor) {
  return yuv_picture(
      static_cast<int>(frame.width), static_cast<int>(frame.height), [&](int x, int y) {
        uint32_t rgb = fake_pixel(x, y, frame.height, frame.seed);
        // Offsets are relative to the cursor's top-left corner; a negative offset or one at or
        // past the cursor's size puts the pixel outside the cursor.
        int cx = x - cursor.x, cy = y - cursor.y;
        bool under_cursor = cursor.visible && cx >= 0 && cy >= 0 &&
                            cx < static_cast<int>(cursor.width) &&
                            cy < static_cast<int>(cursor.height);
        if (!under_cursor) return rgb;
        return blend_over(fake_cursor_pixel(cx, cy, cursor.width, cursor.height), rgb);
      });
}

double psnr(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int pitch,
            Rect area) {
  double squares = 0;
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      double difference = static_cast<double>(got[static_cast<size_t>(y) * pitch + x]) -
                          want[static_cast<size_t>(y) * pitch + x];
      squares += difference * difference;
      ++count;
    }
  }
  // An empty area or an exact match would divide by zero, so both give the fixed 99.
  if (count == 0 || squares == 0) return 99;
  // A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 / (squares / count));
}

std::vector<int> nal_types(const std::vector<uint8_t>& bytes, bool hevc) {
  std::vector<int> types;
  // Matching the three-byte start code also finds four-byte ones, whose last three bytes form the
  // same pattern; at + 3 < size ensures the header byte after it exists.
  for (size_t at = 0; at + 3 < bytes.size(); ++at) {
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1) continue;
    uint8_t header = bytes[at + 3];
    // HEVC keeps the type in bits 1 to 6 of the first header byte, H.264 in its low five bits.
    types.push_back(hevc ? (header >> 1) & 0x3f : header & 0x1f);
    // Skips the start code; the loop's increment then steps past the header byte.
    at += 3;
  }
  return types;
}

}  // namespace corvane::test
