/*
 * Applies the gadget's video command-line options to a VideoOptions. Config options set fields of
 * the VideoConfig, action options insert a ScriptedAction in time order, and --video-stream names
 * the output file. Numbers must use their whole text, and each error names the option and usually
 * the value. An option that is not a video option returns false and leaves the options unchanged.
 */
#include "video_options.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::lab {
namespace {

Result<uint32_t> parse_u32(const std::string& option, std::string_view text) {
  uint32_t value = 0;
  // from_chars rejects empty text, a minus sign and any value above UINT32_MAX. The end check also
  // rejects trailing text, so "12x" fails.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return fail(option + " needs a number, not " + std::string(text));
  }
  return value;
}

// Seconds as a plain decimal (2, 2.5), not negative.
Result<double> parse_seconds(const std::string& option, std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The check is written as !(value >= 0) so that NaN is rejected along with negative values: "-1"
  // gives "needs seconds, not -1".
  if (error != std::errc{} || end != text.data() + text.size() || !(value >= 0)) {
    return fail(option + " needs seconds, not " + std::string(text));
  }
  return value;
}

Result<> parse_size(VideoConfig& config, const std::string& value) {
  // The text is split at the first 'x': "1920x1080" gives 1920 and 1080. Both "1024" and "x1080"
  // fail, and the message from parse_u32 is replaced by the size message.
  auto x = value.find('x');
  if (x == std::string::npos) return fail("--video-size is WIDTHxHEIGHT, not " + value);
  auto width = parse_u32("--video-size", std::string_view(value).substr(0, x));
  auto height = parse_u32("--video-size", std::string_view(value).substr(x + 1));
  if (!width || !height) return fail("--video-size is WIDTHxHEIGHT, not " + value);
  config.width = *width;
  config.height = *height;
  return {};
}

Result<ScriptedAction> parse_action(const std::string& option, const std::string& value) {
  using Kind = ScriptedAction::Kind;
  ScriptedAction action;
  std::string_view when = value;
  if (option == "--bitrate-at") {
    // For "0.01:800", the kbps is 800 and the part before the first colon, "0.01", is parsed below
    // as the time.
    auto colon = value.find(':');
    if (colon == std::string::npos) return fail("--bitrate-at is SECONDS:KBPS, not " + value);
    auto kbps = parse_u32(option, std::string_view(value).substr(colon + 1));
    if (!kbps) return std::unexpected(kbps.error());
    action.kbps = *kbps;
    when = when.substr(0, colon);
  }
  // Any name other than the first three becomes enable, because parse_video_option calls this only
  // for the four action options.
  action.kind = option == "--keyframe-at"  ? Kind::keyframe
                : option == "--bitrate-at" ? Kind::bitrate
                : option == "--disable-at" ? Kind::disable
                                           : Kind::enable;
  auto seconds = parse_seconds(option, when);
  if (!seconds) return std::unexpected(seconds.error());
  action.at_seconds = *seconds;
  return action;
}

Result<> parse_config_option(VideoConfig& config, const std::string& option,
                             const std::string& value) {
  if (option == "--video-size") return parse_size(config, value);
  if (option == "--video-codec") {
    if (value != "h264" && value != "hevc") return fail("--video-codec is h264 or hevc");
    config.codec = value == "hevc" ? 1 : 0;
    return {};
  }
  // From here on the option is --video-layout, --video-kbps or --video-fps, so the final else
  // branch handles --video-fps.
  auto number = parse_u32(option, value);
  if (!number) return std::unexpected(number.error());
  if (option == "--video-layout") {
    // Any byte is sent as it is: a layout the service refuses tests the service.
    if (*number > UINT8_MAX) return fail("--video-layout is a byte, not " + value);
    config.layout = static_cast<uint8_t>(*number);
  } else if (option == "--video-kbps") {
    config.bitrate_kbps = *number;
  } else {
    config.maximum_fps = *number;
  }
  return {};
}

}  // namespace

Result<bool> parse_video_option(VideoOptions& options, const std::string& option,
                                const std::string& value) {
  // This returns before the end, so --video-stream alone does not set active.
  if (option == "--video-stream") {
    options.stream_file = value;
    return true;
  }
  static constexpr std::string_view config_options[] = {
      "--video-size", "--video-codec", "--video-layout", "--video-kbps", "--video-fps"};
  static constexpr std::string_view action_options[] = {"--keyframe-at", "--bitrate-at",
                                                        "--disable-at", "--enable-at"};
  if (std::ranges::find(config_options, option) != std::end(config_options)) {
    if (auto parsed = parse_config_option(options.config, option, value); !parsed) {
      return std::unexpected(parsed.error());
    }
  } else if (std::ranges::find(action_options, option) != std::end(action_options)) {
    auto action = parse_action(option, value);
    if (!action) return std::unexpected(action.error());
    // upper_bound finds the first action that is strictly later, so actions with the same time
    // stay in the order given and the script stays sorted: keyframe at 0, then bitrate at 0.01,
    // then enable and disable at 0.02.
    auto later = std::ranges::upper_bound(options.script, action->at_seconds, {},
                                          &ScriptedAction::at_seconds);
    options.script.insert(later, *action);
  } else {
    // An unknown option returns false and leaves active and the script unchanged.
    return false;
  }
  options.active = true;
  return true;
}

}  // namespace corvane::lab
