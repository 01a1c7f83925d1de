/*
 * One pass of the service: connect to a KVM, serve it, tear the session down, then either install
 * a staged update or handle why the session ended. run_loop repeats passes until the stop flag is
 * set. Connect failures take one of three paths: an approval wait, the USB access prompt, or a log
 * line and a pause. run builds the real environment from the usbfs host and the steady clock.
 */
#include "session/run_loop.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "approval.hpp"
#include "approval_wait.hpp"
#include "log.hpp"
#include "services/install_target.hpp"
#include "services/update/install_update.hpp"
#include "wire/encode.hpp"
#include "session/error_pause.hpp"
#include "session/kvm_session.hpp"
#include "video/service/phase_line.hpp"
#include "video/service/video_service.hpp"
#include "usb/usbfs_host.hpp"
#include "supervisor/usb_access_prompt.hpp"

namespace corvane {
namespace {

struct SessionEnd {
  bool with_error = false;
  std::string error;
};

class RunLoop {
 public:
  RunLoop(const StopFlag& stop, RunLoopEnvironment& environment,
          const std::optional<InstallTarget>& install_target)
      : stop_(stop), env_(environment), install_target_(install_target) {}

  void cycle() {
    // Taken before connecting, so the phase log measures from the start of the connection attempt.
    const auto session_start = env_.clock.now();
    auto connected = connect_kvm();
    if (!connected) {
      handle_connect_error(connected.error());
      return;
    }
    SessionEnd end;
    std::optional<StagedUpdate> staged;
    {
      WorkerVideo video{std::make_shared<FailureSlot>(), env_.video.backends, env_.video.root};
      KvmSession session(std::move(*connected), stop_, env_.services, std::move(video),
                         install_target_, env_.wait_clock);
      end = serve(session, session_start);
      // Only a normal end sends session.close. An error end goes straight to teardown through
      // take_staged.
      if (!end.with_error) session.end_normally();
      staged = session.take_staged();
      // With a staged update the error handling below is never reached, so the error is logged
      // here instead.
      if (end.with_error && staged) log_line("corvane: " + end.error);
    }
    if (staged) {
      // The service manager starts the new program once this one is gone.
      // Process-wide threads (the clipboard worker) may still run, so the
      // static destructors are skipped rather than raced.
      if (install_update(*staged)) std::_Exit(0);
      // A failed install just returns, and the next cycle connects again.
      return;
    }
    // Wrapped as a plain Error, the end falls through to the log-and-pause path of
    // handle_connect_error.
    if (end.with_error) handle_connect_error(Error{end.error});
  }

 private:
  std::expected<ConnectedKvm, ConnectError> connect_kvm() {
    auto store = store_path();
    if (!store) return std::unexpected(store.error());
    return connect(env_.host, *store, env_.clock);
  }

  void handle_connect_error(const ConnectError& error) {
    if (const auto* not_approved = std::get_if<NotApproved>(&error)) {
      approval_wait(not_approved->fingerprint, stop_, env_.snapshot, env_.wait_clock);
      return;
    }
    if (std::holds_alternative<UsbAccessDenied>(error)) {
      usb_access_prompt(connect_error_text(error), prompted_devices_, stop_,
                        {env_.snapshot, env_.root, env_.wait_clock});
      return;
    }
    log_line("corvane: " + connect_error_text(error));
    error_pause(stop_, env_.wait_clock);
  }

  // The service states go out in this order before video starts: clipboard, terminal, file, and
  // then update, which is sent only with an install target. The file state is true only when the
  // KVM enables files and a destination exists.
  SessionEnd serve(KvmSession& session, Clock::time_point session_start) {
    log_phase("usb_ready", session_start, env_.clock);
    const auto& outbound = session.outbound();
    const auto& settings = session.kvm().settings;
    outbound.send(ServiceState{encode_clipboard_state(env_.services.clipboard->probe())});
    outbound.send(ServiceState{encode_terminal_state(settings.terminal_enabled)});
    bool files = settings.files_enabled && env_.services.file_destination_available();
    outbound.send(ServiceState{encode_file_state(files)});
    if (install_target_) {
      outbound.send(ServiceState{
          encode_update_state(static_cast<UpdatePlatform>(install_target_->platform))});
    }
    auto end = run_video_service(session, env_.video, env_.wait_clock, env_.clock, session_start);
    if (end.kind == WaitOutcome::Kind::end_with_error) return {true, end.error};
    return {};
  }

  const StopFlag& stop_;
  RunLoopEnvironment& env_;
  const std::optional<InstallTarget>& install_target_;
  // This member lives as long as the loop, so the device set recorded by the prompt persists
  // across cycles.
  PromptedDevices prompted_devices_;
};

}  // namespace

void run_loop(const StopFlag& stop, RunLoopEnvironment environment) {
  log_line("corvane " CORVANE_VERSION " running");
  // Determined once, and shared by every cycle.
  const auto install_target = determine_install_target();
  RunLoop loop(stop, environment, install_target);
  while (!stop->load()) loop.cycle();
}

void run(const StopFlag& stop) {
  UsbfsHost host;
  // Each call builds its own UsbfsHost rather than sharing host across threads.
  auto snapshot = [] {
    UsbfsHost own_host;
    return candidate_snapshot(own_host);
  };
  run_loop(stop, {host, steady_clock(), steady_clock(), desktop_services(), snapshot});
}

}  // namespace corvane
