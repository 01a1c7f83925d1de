#pragma once
// The writer thread's side of the video commands: each runs on the capture
// pipeline and its result goes back on the command's reply channel. A reply
// whose waiter has given up is dropped.
#include "video/kms/capture_pipeline.hpp"
#include "video/service/video_command.hpp"

namespace corvane {

void handle_video_command(CapturePipeline& pipeline, ConfigureVideo& command);
void handle_video_command(CapturePipeline& pipeline, RetargetVideo& command);
void handle_video_command(CapturePipeline& pipeline, StopVideo& command);
void handle_video_command(CapturePipeline& pipeline, RequestKeyframe& command);

}  // namespace corvane
