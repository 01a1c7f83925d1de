/*
 * Dispatches the parsed command line to one mode and turns its outcome into the process exit
 * status: 0 on success, and 1 after logging the error otherwise. Most modes return their Result
 * straight through exit_status. The service mode instead runs until its stop flag is set.
 */
#include "entry.hpp"

#include "approval.hpp"
#include "command_line.hpp"
#include "engine_environment.hpp"
#include "log.hpp"
#include "session/run_loop.hpp"
#include "shutdown.hpp"
#include "supervisor/linux_access.hpp"
#include "supervisor/notify.hpp"
#include "supervisor/user_service.hpp"
#include "video/capture_test/capture_test.hpp"

namespace corvane {
namespace {

int exit_status(const Result<>& result) {
  if (result) return 0;
  log_line("corvane: " + result.error().message);
  return 1;
}

// The user is told by a notification either way, with the error flag set on failure; the exit
// status still follows the install result.
int install_and_notify() {
  auto installed = install_service(true);
  if (installed) {
    notify_user(
        "Corvane is running, and starts each time you sign in. Turn on Corvane in the KVM's web "
        "UI.",
        false);
  } else {
    notify_user("Corvane could not start: " + installed.error().message + ".", true);
  }
  return exit_status(installed);
}

int run_service() {
  prepare_engine_environment();
  auto stop = make_stop_flag();
  // The shutdown handler is installed before run, so a stop request during the run loop reaches it
  // through the flag; failing to install ends with status 1.
  if (auto installed = install_shutdown_handler(stop); !installed) return exit_status(installed);
  // run returns nothing, so a service that ran always exits with 0.
  run(stop);
  return 0;
}

int capture_test(const std::vector<std::string>& args) {
  prepare_engine_environment();
  return run_capture_test(args);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  auto command = parse_command_line(args);
  // An unparseable command line is logged and gives status 1.
  if (!command) return exit_status(std::unexpected(command.error()));

  switch (command->mode) {
    case Mode::capture_test: return capture_test(command->capture_test_args);
    case Mode::install_and_notify: return install_and_notify();
    case Mode::run: return run_service();
    case Mode::install_service: return exit_status(install_service(true));
    // install_service(false) takes the service away again.
    case Mode::uninstall_service: return exit_status(install_service(false));
    case Mode::install_linux_access: return exit_status(install_linux_access(LinuxAccess::all));
    case Mode::install_linux_usb_access:
      return exit_status(install_linux_access(LinuxAccess::usb_only));
    case Mode::install_linux_capture_access:
      return exit_status(install_linux_access(LinuxAccess::capture_only));
    // The fingerprint is dereferenced unchecked; parse_command_line must supply it for these two
    // modes.
    case Mode::approve_kvm: return exit_status(approve_kvm_mode(*command->fingerprint));
    case Mode::forget_kvm: return exit_status(forget_kvm_mode(*command->fingerprint));
  }
  // Reached only for a mode value outside the listed cases.
  return 1;
}

}  // namespace corvane
