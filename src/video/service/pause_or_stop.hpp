#pragma once
// The stream ended with an error: says why, stops the writer's stream and
// withdraws video until it can be offered again.
#include <string>

#include "video/service/video_context.hpp"

namespace corvane {

void pause_or_stop(VideoContext& video, const std::string& error);

}  // namespace corvane
