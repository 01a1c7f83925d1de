#pragma once
// The filter graph that imports a DRM PRIME frame into a VA surface:
// "buffer" -> "hwmap=derive_device=vaapi" -> "buffersink". The map is an
// import of the same memory, no copy.
#include <expected>

#include "engine/vaapi/ffmpeg_owners.hpp"

namespace corvane {

struct HwmapGraph {
  FilterGraphPtr graph;
  AVFilterContext* source = nullptr;  // "in", owned by graph
  AVFilterContext* sink = nullptr;    // "out", owned by graph
};

// Builds and configures the graph for width x height frames of the PRIME
// frames context. On failure the step is logged (graph allocation and the
// sink silently) and the open result 7 is returned.
std::expected<HwmapGraph, int> build_hwmap_graph(int width, int height, AVBufferRef* prime_frames);

}  // namespace corvane
