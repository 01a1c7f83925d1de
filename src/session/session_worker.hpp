#pragma once
// The session worker: the one thread that writes to the KVM. It sends what
// the outbound queue brings, in order, and runs the capture pipeline's tick
// between commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

struct SessionWorker {
  Receiver<OutboundCommand> commands;
  std::shared_ptr<MessageSink> sink;
  std::shared_ptr<FailureSlot> worker_failure;
  InFlightCounter in_flight;
  // One step of the capture pipeline; runs whenever the worker is idle.
  std::function<void()> tick;
  // Measures the silence before a keep-alive.
  Clock* clock = &steady_clock();
  // Shared with the video sink, whose access units break the silence too;
  // null: the worker keeps its own.
  std::shared_ptr<LastSend> last_send;
};

// The thread body ("usb-writer"). Returns on session close, when the sink
// is cancelled, or when the queue has no producers left.
void run_session_worker(SessionWorker worker);

}  // namespace corvane
