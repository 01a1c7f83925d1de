/*
 * Builds the three-filter graph that maps DRM PRIME frames into VA-API. It makes a buffer source
 * for the given size with a microsecond time base and the PRIME frames context, makes a buffer
 * sink, and parses hwmap between them. Each failed step returns 7, most of them after logging the
 * error number.
 */
#include "engine/vaapi/hwmap_graph.hpp"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
}

#include <string>

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

constexpr int failed_to_build = 7;

// Logs what followed by the error number and yields the shared failure value 7.
std::unexpected<int> fail_step(const char* what, int error_number) {
  engine_log(engine_normal, EngineTag::kms_vaapi, what + std::to_string(error_number));
  return std::unexpected(failed_to_build);
}

// hwmap derives its VA-API device from the input's frames context, so that context is put on the
// source before configuration; av_free releases only the parameters struct, not prime_frames.
int add_hw_parameters(AVFilterContext* source, AVBufferRef* prime_frames) {
  AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
  if (!parameters) return AVERROR(ENOMEM);
  parameters->hw_frames_ctx = prime_frames;
  int applied = av_buffersrc_parameters_set(source, parameters);
  av_free(parameters);
  return applied;
}

// Describes one open end of the graph; a failed av_strdup leaves name null, which the caller
// checks.
FilterInOutPtr end_of(const char* name, AVFilterContext* filter) {
  FilterInOutPtr end(avfilter_inout_alloc());
  if (!end) return end;
  end->name = av_strdup(name);
  end->filter_ctx = filter;
  end->pad_idx = 0;
  end->next = nullptr;
  return end;
}

}  // namespace

std::expected<HwmapGraph, int> build_hwmap_graph(int width, int height, AVBufferRef* prime_frames) {
  HwmapGraph built;
  built.graph.reset(avfilter_graph_alloc());
  if (!built.graph) return std::unexpected(failed_to_build);

  // pix_fmt is passed as the enum's integer value, and the time base matches the microsecond
  // timestamps.
  std::string arguments = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":pix_fmt=" + std::to_string(AV_PIX_FMT_DRM_PRIME) +
                          ":time_base=1/1000000";
  int created = avfilter_graph_create_filter(&built.source, avfilter_get_by_name("buffer"), "in",
                                             arguments.c_str(), nullptr, built.graph.get());
  if (created < 0) return fail_step("buffersrc create failed: ", created);
  if (int applied = add_hw_parameters(built.source, prime_frames); applied < 0) {
    return fail_step("buffersrc hw params failed: ", applied);
  }
  if (avfilter_graph_create_filter(&built.sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, built.graph.get()) < 0) {
    return std::unexpected(failed_to_build);
  }

  // The ends are named in and out, the labels the parser gives the description's unlabelled ends,
  // so hwmap is linked between source and sink.
  FilterInOutPtr outputs = end_of("in", built.source);
  FilterInOutPtr inputs = end_of("out", built.sink);
  if (!outputs || !inputs || !outputs->name || !inputs->name) {
    return fail_step("graph parse failed: ", AVERROR(ENOMEM));
  }
  // The parser takes the lists and may change them, so they are released to raw pointers and
  // whatever remains is freed afterwards.
  AVFilterInOut* open_inputs = inputs.release();
  AVFilterInOut* open_outputs = outputs.release();
  int parsed = avfilter_graph_parse_ptr(built.graph.get(), "hwmap=derive_device=vaapi",
                                        &open_inputs, &open_outputs, nullptr);
  avfilter_inout_free(&open_inputs);
  avfilter_inout_free(&open_outputs);
  if (parsed < 0) return fail_step("graph parse failed: ", parsed);
  // Configuration negotiates formats across every link and fails if any is left unresolved.
  if (int configured = avfilter_graph_config(built.graph.get(), nullptr); configured < 0) {
    return fail_step("graph config failed: ", configured);
  }
  return built;
}

}  // namespace corvane
