/*
 * Takes apart the video messages the KVM receives and builds the video.config payload it sends.
 * Every parse first checks the payload length, so the PayloadCursor reads that follow cannot run
 * short, and a bad length comes back as an error naming the message and the length. Fixed fields
 * are read in wire order, and whatever follows them becomes the status text or the access unit's
 * data. The describe functions print each record as name=value pairs in a fixed order, and
 * one_line keeps the status text on one line.
 */
#include "video_messages.hpp"

#include "wire/payload_cursor.hpp"
#include "wire/payload_writer.hpp"

namespace corvane::lab {
namespace {

constexpr size_t video_state_size = 16;
// Four one-byte fields followed by seven u32 fields: 4 + 28 = 32 bytes, with any text after them.
constexpr size_t video_status_fixed_size = 32;
// A u64 pts followed by a u32 flag word.
constexpr size_t access_unit_fixed_size = 12;
constexpr uint32_t keyframe_flag = 1u << 0;
constexpr uint32_t parameter_sets_flag = 1u << 1;

// With exact set, the payload must be exactly `size` bytes; otherwise `size` is a minimum. For
// example, a 17-byte video.state fails, while a 40-byte video.status passes and leaves 8 bytes of
// text.
Result<> check_size(std::string_view name, std::span<const uint8_t> payload, size_t size,
                    bool exact) {
  if (payload.size() < size || (exact && payload.size() != size)) {
    return fail("invalid " + std::string(name) +
                " payload length: " + std::to_string(payload.size()));
  }
  return {};
}

// The cursor cannot run short once the size is checked.
template <class T>
T take(Result<T> field) {
  // Because the length was checked first, the T{} fallback is never reached.
  return field.value_or(T{});
}

std::string flag(bool value) { return value ? "1" : "0"; }

// The status text as one line: printable ASCII as it is, every other byte
// (a line break above all) as \xNN and a backslash doubled.
std::string one_line(std::string_view text) {
  constexpr char digits[] = "0123456789abcdef";
  std::string line;
  for (char c : text) {
    // Casting to uint8_t keeps bytes of 0x80 and above from turning negative, so both nibble
    // indexes stay within 0 to 15.
    auto byte = static_cast<uint8_t>(c);
    // This check comes before the printable range because 0x5c falls inside it and would otherwise
    // be copied undoubled.
    if (byte == '\\') {
      line += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      line += c;
    } else {
      // A line break (0x0a) becomes \x0a: the high nibble is written first, then the low one.
      line += "\\x";
      line += digits[byte >> 4];
      line += digits[byte & 0xf];
    }
  }
  return line;
}

}  // namespace

Result<VideoRegistration> parse_video_state(std::span<const uint8_t> payload) {
  // The size must be exact: four u32 fields, 16 bytes in all.
  if (auto sized = check_size("video.state", payload, video_state_size, true); !sized) {
    return std::unexpected(sized.error());
  }
  PayloadCursor cursor(payload);
  VideoRegistration registration;
  registration.flags = take(cursor.read_u32());
  registration.width = take(cursor.read_u32());
  registration.height = take(cursor.read_u32());
  registration.frame_rate = take(cursor.read_u32());
  return registration;
}

Result<VideoStatus> parse_video_status(std::span<const uint8_t> payload) {
  // Only a minimum is checked here, since the text after the fixed fields can be of any length,
  // including zero.
  if (auto sized = check_size("video.status", payload, video_status_fixed_size, false); !sized) {
    return std::unexpected(sized.error());
  }
  PayloadCursor cursor(payload);
  VideoStatus status;
  status.active = take(cursor.read_u8()) != 0;
  status.layout = take(cursor.read_u8());
  status.codec = take(cursor.read_u8());
  status.stream_reset = take(cursor.read_u8()) != 0;
  status.width = take(cursor.read_u32());
  status.height = take(cursor.read_u32());
  status.frame_rate = take(cursor.read_u32());
  status.default_kbps = take(cursor.read_u32());
  status.target_kbps = take(cursor.read_u32());
  status.maximum_fps = take(cursor.read_u32());
  status.code = take(cursor.read_u32());
  // Whatever remains after the 32 fixed bytes is the message, which may be empty.
  status.message.assign(cursor.rest().begin(), cursor.rest().end());
  return status;
}

Result<ReceivedAccessUnit> parse_access_unit(std::span<const uint8_t> payload) {
  // An access unit carries at least one byte of data.
  if (auto sized = check_size("video.access_unit", payload, access_unit_fixed_size + 1, false);
      !sized) {
    return std::unexpected(sized.error());
  }
  PayloadCursor cursor(payload);
  ReceivedAccessUnit unit;
  unit.info.pts_us = take(cursor.read_u64());
  uint32_t flags = take(cursor.read_u32());
  unit.info.keyframe = (flags & keyframe_flag) != 0;
  unit.info.parameter_sets = (flags & parameter_sets_flag) != 0;
  // This span points into the caller's payload and copies nothing, so it is valid only while that
  // buffer lives.
  unit.data = cursor.rest();
  return unit;
}

std::vector<uint8_t> video_config_payload(const VideoConfig& config) {
  // Three one-byte fields and a zero padding byte, followed by four u32 fields, come to 20 bytes.
  return PayloadWriter(20)
      .u8(config.enabled ? 1 : 0)
      .u8(config.layout)
      .u8(config.codec)
      .u8(0)
      .u32(config.width)
      .u32(config.height)
      .u32(config.bitrate_kbps)
      .u32(config.maximum_fps)
      .take();
}

std::string describe(const VideoRegistration& registration) {
  return "flags=" + std::to_string(registration.flags) +
         " width=" + std::to_string(registration.width) +
         " height=" + std::to_string(registration.height) +
         " frame_rate=" + std::to_string(registration.frame_rate);
}

std::string describe(const VideoStatus& status) {
  return "active=" + flag(status.active) + " layout=" + std::to_string(status.layout) +
         " codec=" + std::to_string(status.codec) + " stream_reset=" + flag(status.stream_reset) +
         " width=" + std::to_string(status.width) + " height=" + std::to_string(status.height) +
         " frame_rate=" + std::to_string(status.frame_rate) +
         " default_kbps=" + std::to_string(status.default_kbps) +
         " target_kbps=" + std::to_string(status.target_kbps) +
         " maximum_fps=" + std::to_string(status.maximum_fps) +
         " code=" + std::to_string(status.code) + " message=" + one_line(status.message);
}

std::string describe(const VideoConfig& config) {
  return "enabled=" + flag(config.enabled) + " layout=" + std::to_string(config.layout) +
         " codec=" + std::to_string(config.codec) + " width=" + std::to_string(config.width) +
         " height=" + std::to_string(config.height) +
         " bitrate_kbps=" + std::to_string(config.bitrate_kbps) +
         " maximum_fps=" + std::to_string(config.maximum_fps);
}

}  // namespace corvane::lab
