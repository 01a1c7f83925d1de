#pragma once
// The session worker: the one thread that writes to the KVM. It sends what
// the outbound queue brings, in order, owns the capture pipeline, carries
// out the video service's commands on it and runs its tick between
// commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/backend_choice.hpp"

#include "session/failure_slot.hpp"
#include "session/last_send.hpp"
#include "system/clock.hpp"
#include "usb/message_sink.hpp"
#include "session/outbound_command.hpp"
#include "system/channel.hpp"

namespace corvane {

// Terminal output bytes queued for the KVM and not yet handled by the worker.
using InFlightCounter = std::shared_ptr<std::atomic<uint64_t>>;

// The most service messages sent between two ticks, so that a busy
// service cannot hold up the video stream.
inline constexpr int service_messages_per_tick = 8;

// A KVM drops a connection it has heard nothing from for a while, so an idle
// session says session.keepalive once this long has passed without a send.
inline constexpr std::chrono::seconds keepalive_after{2};

// What the worker's capture pipeline is built from.
struct WorkerVideo {
  // The pipeline's failures, which end the stream and not the session.
  std::shared_ptr<FailureSlot> video_failure = std::make_shared<FailureSlot>();
  BackendTables backends = built_backends();
  // "/" except in tests, which point display lookups at a fixture tree.
  std::filesystem::path root = "/";
};

struct SessionWorker {
  Receiver<OutboundCommand> commands;
  std::shared_ptr<MessageSink> sink;
  std::shared_ptr<FailureSlot> worker_failure;
  InFlightCounter in_flight;
  // The frame step when the worker is idle; empty: the capture pipeline's
  // tick. Tests of the worker's rhythm alone put a recorder here.
  std::function<void()> tick;
  // Measures the silence before a keep-alive; the pipeline's deadlines and
  // pauses.
  Clock* clock = &steady_clock();
  // Shared with the video sink, whose access units break the silence too;
  // null: the worker keeps its own.
  std::shared_ptr<LastSend> last_send;
  WorkerVideo video;
};

// The thread body ("usb-writer"). Returns on session close, when the sink
// is cancelled, or when the queue has no producers left; an open capture
// session is closed on the way out.
void run_session_worker(SessionWorker worker);

}  // namespace corvane
