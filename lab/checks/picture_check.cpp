// picture-check: whether decoded pictures of a capture show what kms-desktop
// painted: its test pattern and, where kms-desktop put it, its test cursor.
// Every picture is compared by PSNR with the reference picture (see
// display/reference_picture.hpp) over the whole screen, plane by plane, and
// over the cursor's 64x64 square.
//   picture-check [--min-psnr DB] [--output N] [--scroll N|any] WIDTHxHEIGHT
//                 CURSOR_X,CURSOR_Y|none FRAMES
// FRAMES holds raw yuv420p pictures of WIDTHxHEIGHT back to back ("-" reads
// standard input), as the ffmpeg program writes a decoded stream:
//   ffmpeg -v error -i out.h264 -f rawvideo -pix_fmt yuv420p - |
//     picture-check 800x600 100,200 -
// CURSOR_X,CURSOR_Y is the cursor's position as given to kms-desktop
// (--cursor, moved 7,5 by each SIGUSR1); none where the screen shows no
// cursor (--cursor none, or a display without a cursor plane). --output N
// is the output's place on kms-desktop's command line (default 0, the first);
// --min-psnr the lowest PSNR that counts as the same picture (default 35);
// --scroll how far kms-desktop --animate had scrolled the pattern (default
// 0; any: each picture at the scroll step that matches it best).
// Prints each picture that differs and, last,
//   "picture-check: N pictures match (lowest PSNR: Y A dB, U B dB, V C dB, cursor D dB)"
// or "picture-check: M of N pictures differ"; exits 0 when there was at
// least one picture and all of them match, 1 otherwise, 2 on a usage error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "display/reference_picture.hpp"
#include "display/test_pattern.hpp"

namespace {

using corvane::lab::CursorSpot;
using corvane::test::Picture;
using corvane::test::psnr;
using corvane::test::Rect;

struct Options {
  double min_psnr = 35;
  uint32_t output_index = 0;
  int width = 0;
  int height = 0;
  std::optional<CursorSpot> cursor;
  std::optional<uint32_t> scroll = 0;  // none: the best step of each picture
  std::string frames;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: picture-check [--min-psnr DB] [--output N] [--scroll N|any] "
               "WIDTHxHEIGHT CURSOR_X,CURSOR_Y|none FRAMES\n");
  std::exit(2);
}

Options parse(std::vector<std::string> args) {
  Options options;
  while (args.size() > 3 && args[0].starts_with("--")) {
    if (args[0] == "--min-psnr") {
      options.min_psnr = std::atof(args[1].c_str());
    } else if (args[0] == "--output") {
      options.output_index = static_cast<uint32_t>(std::atoi(args[1].c_str()));
    } else if (args[0] == "--scroll" && args[1] == "any") {
      options.scroll.reset();
    } else if (args[0] == "--scroll") {
      options.scroll = static_cast<uint32_t>(std::atoi(args[1].c_str()));
    } else {
      usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) usage();
  if (std::sscanf(args[0].c_str(), "%dx%d", &options.width, &options.height) != 2 ||
      options.width <= 0 || options.height <= 0) {
    usage();
  }
  CursorSpot spot;
  if (std::sscanf(args[1].c_str(), "%d,%d", &spot.x, &spot.y) == 2) {
    options.cursor = spot;
  } else if (args[1] != "none") {
    usage();
  }
  options.frames = args[2];
  return options;
}

// The lowest PSNR of each comparison over the pictures seen so far.
struct Lowest {
  double y = 99, u = 99, v = 99, cursor = 99;
};

struct Planes {
  std::vector<uint8_t> y, u, v;
};

bool read_picture(std::istream& in, Planes& planes) {
  auto read = [&](std::vector<uint8_t>& plane) {
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size())));
  };
  return read(planes.y) && read(planes.u) && read(planes.v);
}

// The scroll step whose pattern is nearest the picture's luma.
uint32_t find_scroll(const Options& options, const Planes& got) {
  const Rect whole{0, 0, options.width, options.height};
  uint32_t best = 0;
  double best_psnr = -1;
  for (uint32_t scroll = 0; scroll < corvane::lab::scroll_period;
       scroll += corvane::lab::scroll_step) {
    const Picture want = corvane::lab::reference_picture(options.width, options.height,
                                                         options.output_index, options.cursor,
                                                         scroll);
    double value = psnr(got.y, want.y, options.width, whole);
    if (value > best_psnr) {
      best_psnr = value;
      best = scroll;
    }
  }
  return best;
}

int check(const Options& options, std::istream& in) {
  const int width = options.width, height = options.height;
  const int chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2;
  auto reference = [&](uint32_t scroll) {
    return corvane::lab::reference_picture(width, height, options.output_index, options.cursor,
                                           scroll);
  };
  Picture want = reference(options.scroll.value_or(0));
  const Rect whole{0, 0, width, height};
  const Rect chroma{0, 0, chroma_width, chroma_height};
  std::optional<Rect> under_cursor;
  if (options.cursor) {
    const int size = static_cast<int>(corvane::lab::cursor_size);
    const CursorSpot& at = *options.cursor;
    under_cursor = Rect{std::clamp(at.x, 0, width), std::clamp(at.y, 0, height),
                        std::clamp(at.x + size, 0, width), std::clamp(at.y + size, 0, height)};
  }

  Planes got{std::vector<uint8_t>(want.y.size()), std::vector<uint8_t>(want.u.size()),
             std::vector<uint8_t>(want.v.size())};
  Lowest lowest;
  int pictures = 0, differing = 0;
  while (read_picture(in, got)) {
    ++pictures;
    uint32_t scroll = options.scroll.value_or(0);
    if (!options.scroll) {
      scroll = find_scroll(options, got);
      want = reference(scroll);
    }
    double y = psnr(got.y, want.y, width, whole);
    double u = psnr(got.u, want.u, chroma_width, chroma);
    double v = psnr(got.v, want.v, chroma_width, chroma);
    double cursor = under_cursor ? psnr(got.y, want.y, width, *under_cursor) : 99;
    lowest = {std::min(lowest.y, y), std::min(lowest.u, u), std::min(lowest.v, v),
              std::min(lowest.cursor, cursor)};
    if (!options.scroll) std::printf("picture %d: scroll %u\n", pictures, scroll);
    if (std::min({y, u, v, cursor}) >= options.min_psnr) continue;
    ++differing;
    std::printf("picture %d differs: PSNR Y %.1f dB, U %.1f dB, V %.1f dB, cursor %.1f dB\n",
                pictures, y, u, v, cursor);
  }
  if (pictures == 0) {
    std::printf("picture-check: no %dx%d picture in %s\n", width, height, options.frames.c_str());
    return 1;
  }
  if (differing > 0) {
    std::printf("picture-check: %d of %d pictures differ\n", differing, pictures);
    return 1;
  }
  std::printf("picture-check: %d pictures match (lowest PSNR: Y %.1f dB, U %.1f dB, V %.1f dB, "
              "cursor %.1f dB)\n",
              pictures, lowest.y, lowest.u, lowest.v, lowest.cursor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (options.frames == "-") return check(options, std::cin);
  std::ifstream file(options.frames, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "picture-check: cannot open %s\n", options.frames.c_str());
    return 2;
  }
  return check(options, file);
}
