// Cursor composition on Mesa's software GL (llvmpipe) at 1920x1080, per
// frame, the way the VA-API pipeline decides it:
//   (a) no cursor to draw: the frame goes on untouched, no GL work at all;
//   (b) a 64x64 cursor moving over an unchanged image: the whole picture
//       redrawn with the cursor over it, no upload;
//   (c) the same with a new cursor image every frame: one upload each.
// A texture filled from memory stands in for the imported scan-out (no
// DMA-BUF without a GPU). Printed: time per frame of each, and (c) / (b).
// Rounds interleave the cases; each figure is the median of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/software_gl.hpp"
#include "engine/vaapi_composition.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;
constexpr int rounds = 5;
constexpr int frames_per_round = 30;

struct Scene {
  GlState& gl;
  GLuint scanout;
  GLuint target;
  int composed = 0;
};

// One frame's cursor step; returns whether GL was used.
bool frame(Scene& scene, const CursorInfo& cursor) {
  auto overlay = cursor_overlay(cursor);
  if (!overlay || *overlay == CursorOverlay::none) return false;
  if (!compose_textures(scene.gl, scene.scanout, scene.target, width, height, cursor)) {
    std::fprintf(stderr, "gl_cursor_bench: composition failed\n");
    std::exit(1);
  }
  ++scene.composed;
  return true;
}

// Milliseconds per frame over one round; cursor_for(i) gives frame i's cursor.
template <class CursorFor>
double round_ms(Scene& scene, CursorFor cursor_for) {
  auto start = Clock::now();
  for (int i = 0; i < frames_per_round; ++i) frame(scene, cursor_for(i));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         frames_per_round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  auto gl = create_gl_state_on(test::software_device(), 2);
  if (!gl) {
    std::fprintf(stderr, "gl_cursor_bench: no software GL\n");
    return 1;
  }
  std::vector<uint32_t> desktop(size_t{width} * height);
  for (size_t i = 0; i < desktop.size(); ++i) desktop[i] = static_cast<uint32_t>(i * 2654435761u);
  Scene scene{*gl, test::texture_from(&desktop, width, height),
              test::texture_from(nullptr, width, height)};

  std::vector<uint32_t> image(64 * 64, 0x80808080u);
  std::vector<uint32_t> changing = image;
  CursorInfo cursor{};
  cursor.width = cursor.height = 64;
  cursor.visible = 1;
  auto moving = [&](int i) {
    CursorInfo c = cursor;
    c.pixels = image.data();
    c.x = 100 + i * 3;
    c.y = 200 + i;
    return c;
  };
  auto reimaged = [&](int i) {
    changing[0] = static_cast<uint32_t>(i) | 0xff000000u;
    CursorInfo c = moving(i);
    c.pixels = changing.data();
    return c;
  };
  auto hidden = [&](int) { return CursorInfo{}; };

  frame(scene, moving(0));  // shader compilation and first upload outside the clock
  int composed_before = scene.composed;
  std::vector<double> none_ms, moving_ms, reimaged_ms;
  for (int r = 0; r < rounds; ++r) {
    none_ms.push_back(round_ms(scene, hidden));
    moving_ms.push_back(round_ms(scene, moving));
    reimaged_ms.push_back(round_ms(scene, reimaged));
  }
  int composed = scene.composed - composed_before;
  std::printf("gl_cursor_bench: %ux%u on llvmpipe, %d rounds of %d frames per case\n", width,
              height, rounds, frames_per_round);
  std::printf("  (a) no cursor:                  %9.1f ns/frame (GL compositions: %d)\n",
              median(none_ms) * 1e6, composed - 2 * rounds * frames_per_round);
  std::printf("  (b) cursor moving, same image:  %9.4f ms/frame\n", median(moving_ms));
  std::printf("  (c) cursor with a new image:    %9.4f ms/frame\n", median(reimaged_ms));
  std::printf("  (c) / (b): %.3f   (b) / (a): %.0f\n", median(reimaged_ms) / median(moving_ms),
              median(moving_ms) / std::max(median(none_ms), 1e-9));
  return 0;
}
