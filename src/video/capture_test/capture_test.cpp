/*
 * Runs the whole capture path without a KVM. It reads the arguments, probes for a device, picks a
 * display, then builds a CapturePipeline whose sink chain ends in a CaptureTestSink writing the
 * output file, configures it for the display's size and codec, and ticks it until the duration
 * passes. Pipeline failures come back through a shared FailureSlot, and the writer's through
 * MessageVideoSink; both are checked after every tick. Counters shared with the test sink feed the
 * closing summary. The pipeline is dropped before the summary and the sinks after it, so the
 * sink's buffered tail reaches the file once no owner remains.
 */
#include "video/capture_test/capture_test.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "log.hpp"
#include "session/failure_slot.hpp"
#include "session/last_send.hpp"
#include "video/capture_test/capture_test_options.hpp"
#include "video/capture_test/capture_test_sink.hpp"
#include "video/display/capture_display.hpp"
#include "video/display/drm.hpp"
#include "video/kms/capture_pipeline.hpp"
#include "video/kms/device_probe.hpp"
#include "video/kms/planned_encoder.hpp"
#include "video/message_video_sink.hpp"

namespace corvane {
namespace {

void say(const std::string& text) { log_line("capture-test: " + text); }

// Logs the text and gives exit status 1, so each failure path of run_capture_test is a single
// return.
int failed(const std::string& text) {
  say(text);
  return 1;
}

// The capture engine writes its stage report only when asked; a value set
// by the user, even an empty one, stays.
void ask_for_stage_report() { ::setenv("CORVANE_KMS_STAGES", "1", 0); }

// A named display must be found and online; without a name, the usual automatic selection runs,
// and its failure lists every display detected.
Result<Display> capture_display(const CaptureTestOptions& options,
                                const std::filesystem::path& root) {
  if (options.display) {
    auto found = find_display(*options.display, root);
    if (!found) return std::unexpected(found.error());
    // The lookup can succeed yet carry no display; the message treats that as the name being known
    // but not online.
    if (!found->display) return fail("display " + *options.display + " is not online");
    return *found->display;
  }
  auto displays = list_displays(root);
  if (!displays) return std::unexpected(displays.error());
  DisplaySelection selection;
  auto selected = select_capture_display(*displays, selection, root);
  if (!selected) return std::unexpected(selected.error());
  if (!selected->display) {
    return fail("no display to capture (" + describe_displays(*displays) +
                "); name one with --capture-test-display");
  }
  return *selected->display;
}

Result<UniqueFd> create_output(const std::string& path) {
  // O_TRUNC replaces an existing file from its start; O_CLOEXEC keeps the descriptor out of any
  // child process.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return fail(std::strerror(errno));
  return file;
}

// fixed(12.34, 1) gives "12.3"; fixed(1199.6, 0) gives "1200".
std::string fixed(double value, int fraction_digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", fraction_digits, value);
  return text;
}

void write_summary(const CaptureTestCounters& counters, Clock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const uint64_t units = counters.access_units.load();
  const uint64_t bytes = counters.bytes.load();
  // 300 units and 1,500,000 bytes in 10 s give 30.0 fps and 1,500,000 × 8 / 1000 / 10 = 1200 kbps.
  // A zero elapsed time reports 0 instead of dividing by zero.
  const double fps = secs > 0 ? static_cast<double>(units) / secs : 0;
  const double kbps = secs > 0 ? static_cast<double>(bytes) * 8 / 1000 / secs : 0;
  say(std::to_string(units) + " access units (" + std::to_string(counters.keyframes.load()) +
      " keyframes), " + std::to_string(bytes) + " bytes in " + fixed(secs, 1) +
      "s: " + fixed(fps, 1) + " fps, " + fixed(std::round(kbps), 0) + " kbps");
}

// Streams until the duration is over, changing the bit rate once when
// asked. An error is what ended the stream early.
Result<> stream(CapturePipeline& pipeline, const CaptureTestOptions& options,
                VideoConfig config, const FailureSlot& video_failure,
                const MessageVideoSink& video_sink, Clock& clock, Clock::time_point start) {
  // A copy, cleared once applied, so the bit rate changes at most once.
  std::optional<Retarget> pending = options.retarget;
  for (;;) {
    const auto elapsed = clock.now() - start;
    // The duration is checked before the retarget, so a retarget due at or after the end never
    // happens.
    if (options.duration.reached_by(elapsed)) return {};
    if (pending && pending->after.reached_by(elapsed)) {
      say(compact_time(pending->after) + " in, retargeting to " + std::to_string(pending->kbps) +
          " kbps");
      config.bitrate_kbps = pending->kbps;
      // The value is whether the change reset the stream; it is only logged.
      auto reset = pipeline.retarget(config);
      if (!reset) return std::unexpected(reset.error());
      say(std::string("retarget done, stream_reset=") + (*reset ? "true" : "false"));
      pending.reset();
    }
    // The loop itself never sleeps, so how long each pass takes is up to tick.
    pipeline.tick();
    // Failures are read after each tick, so the first one ends the stream on that pass.
    if (auto failure = video_failure.stored()) return fail("the pipeline failed: " + *failure);
    if (video_sink.worker_failed()) return fail("writing the stream failed");
  }
}

}  // namespace

int run_capture_test(const std::vector<std::string>& args, const CaptureTestMachine& machine) {
  // Set before any pipeline exists, so the capture engine sees it when it starts.
  ask_for_stage_report();
  auto options = read_capture_test_args(args);
  if (!options) return failed(options.error().message);

  // An empty probe uses the process's own probe; tests supply one.
  auto device = machine.probe ? machine.probe() : probe_capture_device();
  if (!device) {
    return failed(std::string("KMS capture probe failed: ") +
                  capture_failure_message(device.error()));
  }
  // This only chooses what the probe line reports.
  const bool nvidia = is_nvidia_device(*device, machine.root);
  say("probe found " + *device + " (" + (nvidia ? "Nvenc" : "Vaapi") + ", " +
      planned_encoder(machine.backends, nvidia, options->hevc) + ")");

  auto display = capture_display(*options, machine.root);
  if (!display) return failed(display.error().message);
  const uint32_t width = display->info.width;
  const uint32_t height = display->info.height;
  say("capturing " + display->name() + " at " + std::to_string(width) + "x" +
      std::to_string(height) + " for " + compact_time(options->duration) + " into " +
      options->out);

  Clock& clock = *machine.clock;
  // The same start feeds the sink's timestamps and the summary, so both measure from before the
  // file was created.
  const auto start = clock.now();
  auto file = create_output(options->out);
  if (!file) return failed(file.error().message);
  auto counters = std::make_shared<CaptureTestCounters>();
  auto test_sink = std::make_shared<CaptureTestSink>(std::move(*file), counters, clock, start);
  auto video_failure = std::make_shared<FailureSlot>();
  // The message sink gets a FailureSlot of its own, apart from video_failure; its trouble is read
  // through worker_failed.
  auto video_sink = std::make_shared<MessageVideoSink>(
      test_sink, std::make_shared<FailureSlot>(), std::make_shared<LastSend>(clock));

  CapturePipelineSetup setup;
  setup.sink = video_sink;
  setup.video_failure = video_failure;
  setup.clock = &clock;
  setup.backends = machine.backends;
  setup.root = machine.root;
  // Held in an optional so it can be destroyed at a chosen point, before the summary.
  std::optional<CapturePipeline> pipeline(std::in_place, std::move(setup));

  VideoRequest request;
  request.display_name = display->name();
  request.display_width = width;
  request.display_height = height;
  request.config.enabled = true;
  // Codec 1 is HEVC and 0 is H.264; the stream is encoded at the display's own size.
  request.config.codec = options->hevc ? 1 : 0;
  request.config.width = width;
  request.config.height = height;
  auto configured = pipeline->configure(request);
  if (!configured) return failed(configured.error().message);
  say("configured at " + std::to_string(*configured) + " kbps");

  // The config goes by value, so the retarget changes only stream's copy.
  auto streamed = stream(*pipeline, *options, request.config, *video_failure, *video_sink, clock,
                         start);
  // Closed without a status: there is no KVM to tell.
  pipeline.reset();
  // The summary is printed even when the stream ended with an error.
  write_summary(*counters, clock.now() - start);
  // Dropping these last local owners lets the test sink's destructor flush its buffer before the
  // status is returned.
  video_sink.reset();
  test_sink.reset();
  if (!streamed) return failed(streamed.error().message);
  return 0;
}

}  // namespace corvane
