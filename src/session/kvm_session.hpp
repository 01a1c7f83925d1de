#pragma once
// One served KVM connection: the session worker and the USB reader with the
// queues and slots that join them to the run loop. Created right after a
// successful handshake; its teardown stops both threads in a fixed order.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "services/install_target.hpp"
#include "services/service_hub.hpp"
#include "services/session_services.hpp"
#include "services/staged_slot.hpp"
#include "session/connect.hpp"
#include "session/failure_slot.hpp"
#include "session/outbound_command.hpp"
#include "session/session_worker.hpp"
#include "session/usb_reader.hpp"
#include "shutdown.hpp"
#include "system/channel.hpp"

namespace corvane {

// The longest one wait step blocks, so that a stop is seen within it.
inline constexpr std::chrono::milliseconds wait_step_budget{50};

// What one wait step tells its caller.
struct WaitOutcome {
  enum class Kind { go_on, end_normally, end_with_error };
  Kind kind = Kind::go_on;
  // With go_on: the run-loop queue's oldest message, if there was one.
  std::optional<KvmEvent> message;
  // With end_with_error.
  std::string error;
};

class KvmSession {
 public:
  // Starts "usb-writer" and "usb-reader"; video says what the writer's
  // capture pipeline is built from. Without an install target every update
  // is refused. wait_clock times the hub's waits.
  KvmSession(ConnectedKvm kvm, StopFlag stop, SessionServices services, WorkerVideo video = {},
             std::optional<InstallTarget> install_target = std::nullopt,
             Clock& wait_clock = steady_clock());
  KvmSession(const KvmSession&) = delete;
  KvmSession& operator=(const KvmSession&) = delete;
  // Tears down.
  ~KvmSession();

  // Checks for a stop, a staged update and a worker failure, then lets the
  // hub work for at most budget.
  WaitOutcome wait_step(std::chrono::nanoseconds budget = wait_step_budget);
  // Lets the hub handle what is already waiting, for the waits on the
  // writer's replies. The error ends the session.
  Result<> pump_now();

  // Sends session.close through the worker and waits for it to finish.
  void end_normally();
  // Cancels the connection and joins both threads. Runs once.
  void teardown();

  // Tears down first: until the reader has stopped it may still verify a
  // package, already answered with update.result 0.
  std::optional<StagedUpdate> take_staged();
  const Sender<OutboundCommand>& outbound() const { return outbound_; }
  const ConnectedKvm& kvm() const { return kvm_; }
  std::optional<std::string> worker_failure() const { return worker_failure_->stored(); }
  // Written by the writer's capture pipeline, taken by the video service.
  FailureSlot& video_failure() const { return *video_failure_; }
  // The KVM's capture_display setting as the latest session.config left it.
  std::optional<std::string> capture_display_setting() const { return hub_->capture_display(); }

 private:
  KvmSession(ConnectedKvm kvm, StopFlag stop, SessionServices services, WorkerVideo video,
             std::optional<InstallTarget> install_target, Clock& wait_clock,
             Channel<OutboundCommand> outbound);
  // Why the session ends when a pump failed.
  std::string end_text(std::string pump_text);

  ConnectedKvm kvm_;
  StopFlag stop_;
  Sender<OutboundCommand> outbound_;
  std::shared_ptr<FailureSlot> worker_failure_ = std::make_shared<FailureSlot>();
  std::shared_ptr<FailureSlot> video_failure_;
  InFlightCounter in_flight_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread worker_;
  ReaderStopFlag reader_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StagedSlot> staged_ = std::make_shared<StagedSlot>();
  std::thread reader_;
  std::optional<ServiceHub> hub_;
  bool torn_down_ = false;
};

}  // namespace corvane
