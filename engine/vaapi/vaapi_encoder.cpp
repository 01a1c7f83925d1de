/*
 * Opens FFmpeg's VA-API encoder on the NV12 surface pool for low-latency VBR. It makes one attempt
 * per low_power value, each on a freshly allocated context that is freed when its open fails.
 */
#include "engine/vaapi/vaapi_encoder.hpp"

extern "C" {
#include <libavutil/dict.h>
}

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

constexpr int encoder_unavailable = 6;

struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

int open_once(const AVCodec* codec, const VaapiEncoderSettings& settings, const char* low_power,
              CodecContextPtr& opened) {
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return AVERROR(ENOMEM);
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_VAAPI;
  context->hw_frames_ctx = av_buffer_ref(settings.nv12_frames);
  if (!context->hw_frames_ctx) return AVERROR(ENOMEM);
  // Microseconds, the unit of the pts the backend stamps on each frame.
  context->time_base = AVRational{1, 1000000};
  context->framerate = AVRational{settings.fps, 1};
  context->bit_rate = static_cast<int64_t>(settings.kbps) * 1000;
  // The same peak that injected rate changes use, so a change continues what the open started.
  context->rc_max_rate = static_cast<int64_t>(settings.kbps) * 2500;
  context->gop_size = settings.gop;
  context->keyint_min = settings.gop;
  context->max_b_frames = 0;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->compression_level = 2;
  // SMPTE 170M in limited range, matching the BT.601 output of the VPP stage.
  context->color_primaries = AVCOL_PRI_SMPTE170M;
  context->color_trc = AVCOL_TRC_SMPTE170M;
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_range = AVCOL_RANGE_MPEG;

  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "async_depth", "1", 0);
  av_dict_set(&raw, "low_power", low_power, 0);
  av_dict_set(&raw, "rc_mode", "VBR", 0);
  std::unique_ptr<AVDictionary, DictionaryFree> options(raw);
  // avcodec_open2 replaces the dictionary with the options it did not use; the unique_ptr takes
  // that back so the leftovers are freed.
  AVDictionary* consumed = options.release();
  int status = avcodec_open2(context.get(), codec, &consumed);
  options.reset(consumed);
  if (status < 0) return status;
  opened = std::move(context);
  return 0;
}

}  // namespace

std::expected<CodecContextPtr, int> open_vaapi_encoder(const VaapiEncoderSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.name.c_str());
  if (!codec) {
    engine_log(engine_normal, EngineTag::kms_vaapi, settings.name + " encoder not available");
    return std::unexpected(encoder_unavailable);
  }
  CodecContextPtr opened;
  int status = 0;
  // Each attempt allocates its own context. status keeps the last attempt's error for the log.
  for (const char* low_power : {"1", "0"}) {
    status = open_once(codec, settings, low_power, opened);
    if (status == 0) return opened;
  }
  engine_log(engine_normal, EngineTag::kms_vaapi,
             settings.name + " open failed: " + std::to_string(status));
  return std::unexpected(encoder_unavailable);
}

}  // namespace corvane
