// frame-check: compares one decoded picture with what kms-desktop shows, by
// PSNR, so a lab test can tell that the KVM received the screen.
//   frame-check RGB_FILE WIDTH HEIGHT [--cursor X,Y|none] [--scroll N|any]
//               [--min-psnr DB]
// RGB_FILE holds exactly one picture as packed 8-bit RGB (ffmpeg -pix_fmt
// rgb24 -f rawvideo). The desktop is test_pattern.hpp's first output,
// scrolled by N pixels (kms-desktop --animate; any: the best of every
// scroll step), with the test cursor at X,Y (100,100 without --cursor) laid
// over it. Both the whole picture and the cursor's square must reach the
// PSNR limit (30 dB without --min-psnr): a cursor in the wrong place, or
// none, fails the second though it hardly moves the first. The picture is
// compared in RGB, the cursor's square by luma. Prints both
// figures; exits 0 when both reach the limit, 1 otherwise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "display/test_pattern.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/files.hpp"

namespace corvane::lab {
namespace {

struct Options {
  std::string file;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> cursor = std::pair{100, 100};
  std::optional<uint32_t> scroll = 0;  // none: search every step
  double min_psnr = 30;
};

struct Area {
  int left, top, right, bottom;  // right and bottom exclusive
};

Result<Options> parse_options(int argc, char** argv) {
  if (argc < 4) return fail("usage: frame-check RGB_FILE WIDTH HEIGHT [options]");
  Options options;
  options.file = argv[1];
  if (std::sscanf(argv[2], "%d", &options.width) != 1 ||
      std::sscanf(argv[3], "%d", &options.height) != 1 || options.width <= 0 ||
      options.height <= 0) {
    return fail("WIDTH and HEIGHT are positive numbers");
  }
  for (int i = 4; i < argc; i += 2) {
    std::string option = argv[i];
    if (i + 1 == argc) return fail(option + " needs a value");
    std::string value = argv[i + 1];
    int x = 0, y = 0;
    unsigned scroll = 0;
    if (option == "--cursor" && value == "none") {
      options.cursor.reset();
    } else if (option == "--cursor" && std::sscanf(value.c_str(), "%d,%d", &x, &y) == 2) {
      options.cursor = std::pair{x, y};
    } else if (option == "--scroll" && value == "any") {
      options.scroll.reset();
    } else if (option == "--scroll" && std::sscanf(value.c_str(), "%u", &scroll) == 1) {
      options.scroll = scroll;
    } else if (option == "--min-psnr" &&
               std::sscanf(value.c_str(), "%lf", &options.min_psnr) == 1) {
    } else {
      return fail("cannot use " + option + " " + value);
    }
  }
  return options;
}

// The desktop as kms-desktop draws it, 0xRRGGBB per pixel.
class Desktop {
 public:
  Desktop(const Options& options, uint32_t scroll) : options_(options), scroll_(scroll) {}

  uint32_t pixel(int x, int y) const {
    uint32_t under = desktop_pixel(static_cast<uint32_t>(x) + scroll_, static_cast<uint32_t>(y), 0);
    if (!options_.cursor) return under & 0xffffff;
    int cx = x - options_.cursor->first;
    int cy = y - options_.cursor->second;
    int size = static_cast<int>(cursor_size);
    if (cx < 0 || cy < 0 || cx >= size || cy >= size) return under & 0xffffff;
    return blend(cursor_pixel(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy)), under);
  }

 private:
  // A premultiplied ARGB pixel over an opaque one.
  static uint32_t blend(uint32_t argb, uint32_t rgb) {
    uint32_t alpha = argb >> 24;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      uint32_t over = (argb >> shift) & 0xff;
      uint32_t below = (rgb >> shift) & 0xff;
      out |= std::min(255u, over + (below * (255 - alpha) + 127) / 255) << shift;
    }
    return out;
  }

  const Options& options_;
  uint32_t scroll_;
};

// Squared errors and their count, for one PSNR.
struct Errors {
  double squares = 0;
  uint64_t samples = 0;

  void add(double got, double want) {
    squares += (got - want) * (got - want);
    ++samples;
  }
  double psnr() const {
    if (samples == 0) return 0;
    double mse = squares / static_cast<double>(samples);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }
};

double channel(uint32_t rgb, int index) { return (rgb >> (16 - 8 * index)) & 0xff; }

// BT.601 luma. The stream carries colour at a quarter of the pixels, so the
// cursor's sharp coloured edges are compared by their brightness alone.
double luma(double red, double green, double blue) {
  return 0.299 * red + 0.587 * green + 0.114 * blue;
}

enum class Measure { rgb, luma };

// PSNR of the pixels of area on a grid of step.
double psnr(const std::vector<uint8_t>& rgb, int width, const Desktop& desktop, Area area, int step,
            Measure measure) {
  Errors errors;
  for (int y = area.top; y < area.bottom; y += step) {
    for (int x = area.left; x < area.right; x += step) {
      const uint8_t* got = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      uint32_t want = desktop.pixel(x, y);
      if (measure == Measure::luma) {
        errors.add(luma(got[0], got[1], got[2]),
                   luma(channel(want, 0), channel(want, 1), channel(want, 2)));
        continue;
      }
      for (int c = 0; c < 3; ++c) errors.add(got[c], channel(want, c));
    }
  }
  return errors.psnr();
}

// The scroll step whose desktop is nearest the picture, on a coarse grid.
uint32_t find_scroll(const std::vector<uint8_t>& rgb, const Options& options) {
  constexpr int coarse_step = 4;
  Area whole{0, 0, options.width, options.height};
  uint32_t best = 0;
  double best_psnr = -1;
  for (uint32_t scroll = 0; scroll < scroll_period; scroll += scroll_step) {
    double value =
        psnr(rgb, options.width, Desktop(options, scroll), whole, coarse_step, Measure::rgb);
    if (value > best_psnr) {
      best_psnr = value;
      best = scroll;
    }
  }
  return best;
}

std::string decibels(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

Result<bool> check(const Options& options) {
  auto file = read_whole_file(options.file);
  if (!file) return fail(options.file + ": " + file.error().message);
  size_t expected = static_cast<size_t>(options.width) * options.height * 3;
  if (file->size() != expected) {
    return fail(options.file + " holds " + std::to_string(file->size()) + " bytes, not one " +
                std::to_string(options.width) + "x" + std::to_string(options.height) +
                " RGB picture");
  }
  std::vector<uint8_t> rgb(file->begin(), file->end());
  uint32_t scroll = options.scroll ? *options.scroll : find_scroll(rgb, options);
  Desktop desktop(options, scroll);
  double whole =
      psnr(rgb, options.width, desktop, {0, 0, options.width, options.height}, 1, Measure::rgb);
  std::string line =
      "frame-check: scroll " + std::to_string(scroll) + ", picture " + decibels(whole) + " dB";
  bool good = whole >= options.min_psnr;
  if (options.cursor) {
    int size = static_cast<int>(cursor_size);
    auto [x, y] = *options.cursor;
    Area square{std::max(x, 0), std::max(y, 0), std::min(x + size, options.width),
                std::min(y + size, options.height)};
    double cursor = psnr(rgb, options.width, desktop, square, 1, Measure::luma);
    line += ", cursor at " + std::to_string(x) + "," + std::to_string(y) + " " + decibels(cursor) +
            " dB (luma)";
    good = good && cursor >= options.min_psnr;
  }
  print_line(line + (good ? "" : ", below " + decibels(options.min_psnr) + " dB"));
  return good;
}

}  // namespace
}  // namespace corvane::lab

int main(int argc, char** argv) {
  using namespace corvane;
  auto options = lab::parse_options(argc, argv);
  auto good = options ? lab::check(*options) : Result<bool>(std::unexpected(options.error()));
  if (!good) {
    log_line("frame-check: " + good.error().message);
    return 2;
  }
  return *good ? 0 : 1;
}
