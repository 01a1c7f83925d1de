/*
 * Carries out the KVM session reset as vendor control IN transfers. control_request sends one
 * transfer and parses its 24-byte answer. reset_kvm_session issues the reset, then polls status
 * every 25 ms until the state settles or the deadline passes.
 */
#include "usb/session_reset.hpp"

#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t vendor_in_to_interface = 0xc1;
constexpr uint16_t status_request_value = 5;
constexpr auto control_timeout = 1000ms;
constexpr auto status_poll_interval = 25ms;

}  // namespace

Result<SessionStatus> control_request(UsbDevice& device, uint8_t interface, uint8_t request) {
  // The value is 5 for both requests and the index is the interface number. The length asked for
  // is exactly the status size, which the parser requires.
  ControlSetup setup{vendor_in_to_interface, request, status_request_value, interface,
                     session_status_size};
  auto data = device.control_in(setup, control_timeout);
  if (!data) return std::unexpected(data.error());
  return parse_session_status(*data);
}

Result<SessionToken> reset_kvm_session(UsbDevice& device, uint8_t interface, Clock& clock,
                                       Clock::time_point deadline) {
  // The reset's own answer only names the new session; whether the reset
  // has finished is the status request's to say.
  auto reset = control_request(device, interface, session_reset_request);
  if (!reset) return std::unexpected(reset.error());
  for (;;) {
    // The deadline is checked before each status request, so a reset still reporting resetting
    // when time runs out fails here.
    if (clock.now() >= deadline) return fail("the KVM did not finish resetting its USB session");
    auto status = control_request(device, interface, session_status_request);
    if (!status) return std::unexpected(status.error());
    // A token that differs from the reset's means a later reset has begun, so its state does not
    // describe this caller's session.
    if (status->token != reset->token) return fail("the KVM session reset was superseded");
    switch (status->state) {
      case SessionState::resetting:
        clock.sleep_for(status_poll_interval);
        continue;
      case SessionState::ready:
        return reset->token;
      case SessionState::in_use:
        return fail("the KVM session is already in use");
      case SessionState::cancel_failed:
        return fail("the KVM could not cancel its USB requests; restart the KVM");
    }
  }
}

}  // namespace corvane
