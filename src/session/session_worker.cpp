#include "session/session_worker.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include "log.hpp"
#include "session/send_failure.hpp"
#include "video/kms/capture_pipeline.hpp"
#include "video/message_video_sink.hpp"
#include "video/service/handle_video_command.hpp"
#include "wire/encode.hpp"

namespace corvane {
namespace {

// Waiting this long for commands while no frame is due.
constexpr std::chrono::milliseconds idle_receive_timeout{50};

class Worker {
 public:
  explicit Worker(SessionWorker& worker) : w_(worker) {
    if (!w_.last_send) w_.last_send = std::make_shared<LastSend>(*w_.clock);
    pipeline_.emplace(CapturePipelineSetup{
        std::make_shared<MessageVideoSink>(w_.sink, w_.worker_failure, w_.last_send),
        w_.video.video_failure, w_.clock, w_.video.backends, w_.video.root,
        [this](Clock::duration length) { return serve_while_waiting(length); }});
  }

  void run() {
    start_pass();
    while (!w_.sink->is_cancelled()) {
      auto received = next_command();
      if (received.status == ReceiveStatus::closed) return;
      if (received.status == ReceiveStatus::empty) {
        tick_and_start_pass();
        continue;
      }
      // Commands waiting behind this one are drained before the next tick.
      receive_timeout_ = std::chrono::nanoseconds::zero();
      if (handle(*received.message) == Next::leave) return;
    }
  }

 private:
  enum class Next { go_on, leave };

  // What the pipeline put aside while it waited comes first, in the order
  // it arrived; while frames stream the queue is only polled.
  Received<OutboundCommand> next_command() {
    if (!set_aside_.empty()) {
      Received<OutboundCommand> taken{ReceiveStatus::message, std::move(set_aside_.front())};
      set_aside_.pop_front();
      return taken;
    }
    if (pipeline_->has_session()) return w_.commands.try_receive();
    return w_.commands.receive(receive_timeout_);
  }

  void start_pass() {
    receive_timeout_ = idle_receive_timeout;
    service_messages_ = 0;
  }

  void tick_and_start_pass() {
    keep_alive();
    if (w_.tick) {
      w_.tick();
    } else {
      pipeline_->tick();
    }
    start_pass();
  }

  // Runs before the frame step, so that a tick spent waiting for a frame
  // that never comes still leaves the KVM a sign of life.
  void keep_alive() {
    if (w_.worker_failure->stored()) return;
    if (!w_.last_send->silent_for(keepalive_after)) return;
    send(encode_session_keepalive());
  }

  Next handle(OutboundCommand& command) {
    return std::visit([this](auto& taken) { return handle_one(taken); }, command);
  }

  template <class VideoCommand>
  Next handle_one(VideoCommand& command) {
    handle_video_command(*pipeline_, command);
    return Next::go_on;
  }

  Next handle_one(ServiceState& state) {
    send_state(state);
    return Next::go_on;
  }

  Next handle_one(ServiceMessage& message) {
    send_service_message(message);
    if (++service_messages_ == service_messages_per_tick) tick_and_start_pass();
    return Next::go_on;
  }

  Next handle_one(SessionClose&) {
    auto closed = w_.sink->send_control(encode_session_close(0));
    if (!closed) log_line("corvane: could not close session cleanly: " + closed.error().message);
    return Next::leave;
  }

  // The pipeline waits here for a display to be scanned out: the services
  // are not held up meanwhile, and the KVM keeps hearing from us. Whatever
  // else arrives (video commands, the close) is handled after the open, in
  // order. No tick runs in here: the pipeline is in the middle of opening.
  // A cancelled connection or a queue without producers ends the wait, in
  // steps short enough that a teardown never waits on the open window.
  bool serve_while_waiting(Clock::duration length) {
    Clock& clock = *w_.clock;
    const auto deadline = clock.now() + length;
    for (auto now = clock.now(); now < deadline; now = clock.now()) {
      if (writing_stops()) return false;
      keep_alive();
      auto received = w_.commands.receive(std::min<Clock::duration>(deadline - now,
                                                                     idle_receive_timeout),
                                          clock);
      if (received.status == ReceiveStatus::closed) queue_closed_ = true;
      if (received.status != ReceiveStatus::message) continue;
      auto& command = *received.message;
      if (auto* state = std::get_if<ServiceState>(&command)) {
        send_state(*state);
      } else if (auto* message = std::get_if<ServiceMessage>(&command)) {
        send_service_message(*message);
      } else {
        set_aside_.push_back(std::move(command));
      }
    }
    return !writing_stops();
  }

  bool writing_stops() const { return queue_closed_ || w_.sink->is_cancelled(); }

  void send_state(const ServiceState& state) {
    if (!state.refusal.empty()) return record_failure(state.refusal);
    send(state.message);
  }

  void send_service_message(const ServiceMessage& message) {
    // Dropped after a failure: the session is ending, and its slot already
    // holds the reason.
    if (!w_.worker_failure->stored()) {
      if (!message.refusal.empty()) {
        record_failure(message.refusal);
      } else {
        send(message.message);
      }
    }
    if (message.terminal_output_bytes != 0) *w_.in_flight -= message.terminal_output_bytes;
  }

  void send(const ControlMessage& message) {
    auto sent = w_.sink->send_control(message);
    if (!sent) return record_failure(sent.error().message);
    w_.last_send->mark();
  }

  void record_failure(std::string text) {
    record_send_failure(*w_.worker_failure, std::move(text));
  }

  SessionWorker& w_;
  // Dropped with the worker, which closes an open capture session.
  std::optional<CapturePipeline> pipeline_;
  std::deque<OutboundCommand> set_aside_;
  bool queue_closed_ = false;
  std::chrono::nanoseconds receive_timeout_{};
  int service_messages_ = 0;
};

}  // namespace

void run_session_worker(SessionWorker worker) { Worker(worker).run(); }

}  // namespace corvane
