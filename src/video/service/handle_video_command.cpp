/*
 * Four overloads, one per command type, run the command on the pipeline and send its result back;
 * the caller picks the overload by the command's type.
 */
#include "video/service/handle_video_command.hpp"

namespace corvane {

void handle_video_command(CapturePipeline& pipeline, ConfigureVideo& command) {
  auto configured = pipeline.configure(command.request);
  if (!configured) {
    command.reply.send(Result<ConfiguredStream>(std::unexpected(configured.error())));
    return;
  }
  // A successful configure also names the encoder in use, or an empty string when the pipeline
  // reports none.
  command.reply.send(Result<ConfiguredStream>(
      ConfiguredStream{*configured, pipeline.encoder().value_or(std::string())}));
}

void handle_video_command(CapturePipeline& pipeline, RetargetVideo& command) {
  command.reply.send(pipeline.retarget(command.config));
}

void handle_video_command(CapturePipeline& pipeline, StopVideo& command) {
  command.reply.send(pipeline.stop_video(command.layout, command.codec, command.reason));
}

// Sends no reply; the request only asks the pipeline for a key frame.
void handle_video_command(CapturePipeline& pipeline, RequestKeyframe&) {
  pipeline.request_keyframe();
}

}  // namespace corvane
