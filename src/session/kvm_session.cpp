/*
 * Builds one served KVM connection and takes it apart again. The constructor splits a new outbound
 * channel: the "usb-writer" thread gets its receiver, and the session keeps the sender, which it
 * also hands to the reader's services and to the hub. The reader posts what it decodes into a
 * second, inbound channel, whose receiver the hub holds. The run loop then drives the hub through
 * wait_step and pump_now. Teardown stops things in a fixed order: it cancels the connection, joins
 * the writer, sets the reader's stop flag, joins the reader, and finally drops the hub.
 */
#include "session/kvm_session.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "log.hpp"
#include "services/file_drop/file_destination.hpp"

namespace corvane {
namespace {

// A session cannot run without its threads; failing to start one leaves
// the process in no state worth continuing from.
template <class Body>
std::thread spawn_named(const char* name, const char* what, Body body) {
  // If the std::thread constructor cannot start a thread it throws std::system_error. That is
  // logged and the process aborts, so a session never runs with a thread missing.
  try {
    // The body is moved into the lambda, and the name is set from inside the new thread, before
    // any of the body's work runs.
    return std::thread([name, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    });
  } catch (const std::system_error& error) {
    log_line(std::string("corvane: ") + what + ": " + error.what());
    std::abort();
  }
}

}  // namespace

// Delegates so that a single make_channel result can be split: its sender is kept as outbound_ and
// its receiver goes to the worker.
KvmSession::KvmSession(ConnectedKvm kvm, StopFlag stop, SessionServices services,
                       WorkerVideo video, std::optional<InstallTarget> install_target,
                       Clock& wait_clock)
    : KvmSession(std::move(kvm), std::move(stop), std::move(services), std::move(video),
                 std::move(install_target), wait_clock, make_channel<OutboundCommand>()) {}

KvmSession::KvmSession(ConnectedKvm kvm, StopFlag stop, SessionServices services,
                       WorkerVideo video, std::optional<InstallTarget> install_target,
                       Clock& wait_clock, Channel<OutboundCommand> outbound)
    : kvm_(std::move(kvm)), stop_(std::move(stop)), outbound_(std::move(outbound.sender)),
      video_failure_(video.video_failure) {
  // worker_failure_ and in_flight_ are filled by their default member initializers before this
  // body runs, so the writer, the hub and the session share the same slot and counter.
  SessionWorker worker{std::move(outbound.receiver), kvm_.connection, worker_failure_, in_flight_};
  worker.video = std::move(video);
  worker_ = spawn_named("usb-writer", "spawn the USB writer",
                        [worker = std::move(worker)]() mutable {
                          run_session_worker(std::move(worker));
                        });
  // The reader holds the only sender of this channel, and the hub holds its receiver.
  auto inbound = make_channel<InboundMessage>();
  UsbReader reader{kvm_.connection, std::move(inbound.sender), outbound_, reader_stop_,
                   FileDropService(find_file_destination(), kvm_.settings.files_enabled, outbound_),
                   UpdateReceiver(std::move(install_target), staged_, outbound_)};
  reader_ = spawn_named("usb-reader", "spawn the USB reader",
                        [reader = std::move(reader)]() mutable {
                          run_usb_reader(std::move(reader));
                        });
  // The hub is built last, after both threads are running, and it takes the inbound receiver.
  hub_.emplace(std::move(inbound.receiver), kvm_.settings, stop_, staged_, std::move(services),
               in_flight_, wait_clock);
}

KvmSession::~KvmSession() { teardown(); }

// The order of checks is: end requested, then a stored writer failure, then a pump only when the
// run-loop queue is empty. When a message is already queued, it is returned with go_on and no pump
// runs; the message may also be empty.
WaitOutcome KvmSession::wait_step(std::chrono::nanoseconds budget) {
  using Kind = WaitOutcome::Kind;
  if (hub_->session_should_end()) return {Kind::end_normally, std::nullopt, {}};
  if (auto failure = worker_failure_->stored()) return {Kind::end_with_error, std::nullopt, *failure};
  if (hub_->run_loop_queue_empty()) {
    if (auto pumped = hub_->pump(outbound_, budget); !pumped) {
      return {Kind::end_with_error, std::nullopt, end_text(pumped.error().message)};
    }
  }
  return {Kind::go_on, hub_->take_run_loop_message(), {}};
}

Result<> KvmSession::pump_now() {
  if (auto pumped = hub_->pump(outbound_, std::chrono::nanoseconds::zero()); !pumped) {
    return fail(end_text(pumped.error().message));
  }
  return {};
}

// A writer that gives up cancels the connection, and with it the reader's
// transfers, so the reader's words often arrive first. Before the teardown
// only the writer cancels; once it has left, its slot holds the reason.
std::string KvmSession::end_text(std::string pump_text) {
  // While the connection is uncancelled, the pump's own text is the reason. Once it is cancelled,
  // joining the writer makes sure any failure it stores has been written before the slot is read.
  if (!kvm_.connection->is_cancelled()) return pump_text;
  if (worker_.joinable()) worker_.join();
  return worker_failure_->stored().value_or(std::move(pump_text));
}

void KvmSession::end_normally() {
  // The close is queued behind every command already sent. The worker leaves right after handling
  // it, which is what the join waits for.
  outbound_.send(SessionClose{});
  if (worker_.joinable()) worker_.join();
}

std::optional<StagedUpdate> KvmSession::take_staged() {
  teardown();
  return staged_->take();
}

void KvmSession::teardown() {
  // This guard lets take_staged and the destructor both call teardown without repeating it.
  if (torn_down_) return;
  torn_down_ = true;
  // Cancelling first ends the writer's loop, which tests is_cancelled. The reader is stopped only
  // after the writer has been joined.
  kvm_.connection->cancel();
  if (worker_.joinable()) worker_.join();
  reader_stop_->store(true);
  if (reader_.joinable()) reader_.join();
  // The hub goes last, after neither thread can still post to it.
  hub_.reset();
}

}  // namespace corvane
