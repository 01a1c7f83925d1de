/*
 * Parses the capture test's command line: the output path and duration come first, then options in
 * any order, where a repeated option replaces the earlier one. TimeSpan keeps seconds and
 * nanoseconds apart so any typed value below 2^64 seconds survives, and reached_by compares it
 * with a clock duration without overflowing. compact_time turns spans back into short text for log
 * lines.
 */
#include "video/capture_test/capture_test_options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

constexpr uint32_t nanos_per_second = 1'000'000'000;

const char* const usage =
    "usage: corvane --capture-test OUT SECONDS [--capture-test-retarget-after SECONDS KBPS] "
    "[--capture-test-display NAME] [--capture-test-h265]";

Error not_seconds(const std::string& text) { return Error{text + " is not a number of seconds"}; }

Result<TimeSpan> seconds_argument(const std::string& text) {
  auto span = read_seconds(text);
  if (!span) return std::unexpected(not_seconds(text));
  return *span;
}

// "2.5" from 2 and 500000000 of a 10^9 unit: the fraction's digits
// without the zeros at its end.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string tail = std::to_string(fraction);
  // Needs fraction below 10^digits, so that the tail never has more digits than the padding width.
  tail.insert(0, static_cast<size_t>(digits) - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return text + "." + tail;
}

}  // namespace

bool TimeSpan::reached_by(Clock::duration elapsed) const {
  using std::chrono::nanoseconds;
  // About 9223372036 seconds fit in int64 nanoseconds; a span at or above that never passes, and
  // any span below it converts without overflow.
  constexpr uint64_t reach = static_cast<uint64_t>(nanoseconds::max().count()) / nanos_per_second;
  if (seconds >= reach) return false;
  auto span = nanoseconds(static_cast<int64_t>(seconds * nanos_per_second + nanos));
  return std::chrono::duration_cast<nanoseconds>(elapsed) >= span;
}

std::optional<TimeSpan> read_seconds(const std::string& text) {
  // from_chars reads decimal numbers only, with the words for infinity and
  // not-a-number, but no leading "+".
  std::string_view digits = text;
  // A "+" is skipped because from_chars refuses it; "+-5" would then read as -5, which the next
  // line refuses.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.starts_with('-') && text.starts_with('+')) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Infinity and values of 2^64 or more are refused, so the cast to uint64_t always fits.
  if (std::isnan(value) || value < 0 || value >= 0x1p64) return std::nullopt;
  double whole = std::floor(value);
  TimeSpan span{static_cast<uint64_t>(whole),
                static_cast<uint32_t>(std::llround((value - whole) * nanos_per_second))};
  if (span.nanos == nanos_per_second) {
    span.nanos = 0;
    ++span.seconds;
  }
  return span;
}

std::optional<uint32_t> read_kbps(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // An empty rest, such as a lone "+", or one not starting with a digit, is refused; values above
  // 4294967295 fail from_chars as out of range.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// {0, 1'500'000} gives "1.5ms"; {0, 250'000'000} gives "250ms"; {0, 0} gives "0ns".
std::string compact_time(const TimeSpan& span) {
  if (span.seconds > 0) return with_fraction(span.seconds, span.nanos, 9) + "s";
  if (span.nanos >= 1'000'000) return with_fraction(span.nanos / 1'000'000, span.nanos % 1'000'000, 6) + "ms";
  if (span.nanos >= 1'000) return with_fraction(span.nanos / 1'000, span.nanos % 1'000, 3) + "µs";
  return std::to_string(span.nanos) + "ns";
}

Result<CaptureTestOptions> read_capture_test_args(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "--capture-test") return fail(usage);
  CaptureTestOptions options;
  options.out = args[1];
  auto duration = seconds_argument(args[2]);
  if (!duration) return std::unexpected(duration.error());
  options.duration = *duration;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Counts the arguments after this one; an option without enough values falls through to the
    // usage error.
    const size_t left = args.size() - i - 1;
    if (option == "--capture-test-retarget-after" && left >= 2) {
      // The bit rate is judged first: with both values bad, its message is
      // the one shown.
      auto kbps = read_kbps(args[i + 2]);
      if (!kbps) return fail(args[i + 2] + " is not a bitrate");
      auto after = seconds_argument(args[i + 1]);
      if (!after) return std::unexpected(after.error());
      options.retarget = Retarget{*after, *kbps};
      // Skips the two values just consumed.
      i += 2;
    } else if (option == "--capture-test-display" && left >= 1) {
      options.display = args[++i];
    } else if (option == "--capture-test-h265") {
      options.hevc = true;
    } else {
      return fail(usage);
    }
  }
  return options;
}

}  // namespace corvane
