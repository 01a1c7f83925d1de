// The candidate loop: every KVM interface on the bus is tried in turn, and
// the failures of all are condensed into one outcome.
#include "session/connect.hpp"

#include <gtest/gtest.h>

#include "approval.hpp"
#include "in_process_usb.hpp"
#include "support/simulated_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::InProcessUsbHost;
using test::SimulatedClock;
using test::SimulatedDeviceConfig;
using test::SimulatedKvm;
using test::SimulatedUsbDevice;

// A permission refusal reads like this both alone and as the last entry of a combined failure
// list.
constexpr const char* access_text =
    "permission denied opening the KVM; install the USB access rule and reconnect it";

// address is what the assertions use to tell candidates apart. product becomes the label, and
// without one the label is "unknown KVM (1d6b:0104)".
SimulatedDeviceConfig device(uint8_t address, std::optional<std::string> product,
                             uint8_t key_seed) {
  SimulatedDeviceConfig config;
  config.address = address;
  config.product = std::move(product);
  config.key_seed = key_seed;
  return config;
}

// clock_ is declared before host_ because host_ is built from it, and members are initialised in
// declaration order.
class ConnectTest : public testing::Test {
 protected:
  std::expected<ConnectedKvm, ConnectError> run() { return connect(host_, store_, clock_); }

  // ASSERT inside a helper only returns from the helper, so a failed approval marks the test
  // failed while the test body continues.
  void approve_kvm(SimulatedUsbDevice& kvm) { ASSERT_TRUE(approve(store_, kvm.fingerprint())); }

  static std::string text_of(const std::expected<ConnectedKvm, ConnectError>& outcome) {
    return outcome ? "connected" : connect_error_text(outcome.error());
  }

  // This is the state connect must leave a candidate in after giving it up: closed, unclaimed, and
  // with no USB transfers pending.
  static void expect_released(SimulatedUsbDevice& kvm) {
    EXPECT_FALSE(kvm.is_open());
    EXPECT_FALSE(kvm.is_claimed());
    EXPECT_EQ(kvm.outstanding_transfers(), 0u);
  }

  test::TempDir home_;
  std::filesystem::path store_ = home_ / "approved-kvms";
  SimulatedClock clock_;
  InProcessUsbHost host_{clock_};
};

// The winning device stays claimed after connect returns, and its connection starts uncancelled.
TEST_F(ConnectTest, ConnectsToAnApprovedKvm) {
  auto& kvm = host_.plug(device(5, std::nullopt, 1));
  approve_kvm(kvm);
  auto connected = run();
  ASSERT_TRUE(connected) << text_of(connected);
  EXPECT_EQ(connected->candidate.label, "unknown KVM (1d6b:0104)");
  EXPECT_EQ(connected->fingerprint, kvm.fingerprint());
  EXPECT_TRUE(connected->settings.terminal_enabled);
  EXPECT_TRUE(kvm.is_claimed());
  EXPECT_FALSE(connected->connection->is_cancelled());
}

// The emulation device is tried first whatever its bus order. Because it succeeds, the other
// device is never even opened.
TEST_F(ConnectTest, TriesTheEmulationDeviceFirstEvenWhenListedSecond) {
  auto& other = host_.plug(device(2, "Other KVM", 1));
  auto& tarvek = host_.plug(device(3, "Tarvek USB Emulation Device", 2));
  approve_kvm(other);
  approve_kvm(tarvek);
  auto connected = run();
  ASSERT_TRUE(connected) << text_of(connected);
  EXPECT_EQ(connected->candidate.address, 3);
  EXPECT_EQ(other.times_opened(), 0);
}

// The emulation device fails at the hello before approval matters. connect releases it and then
// succeeds on address 3.
TEST_F(ConnectTest, MovesOnPastAFailingCandidateAndReleasesIt) {
  auto& tarvek = host_.plug(device(2, "Tarvek USB Emulation Device", 1));
  auto& other = host_.plug(device(3, "Other KVM", 2));
  tarvek.with_kvm([](SimulatedKvm& kvm) { kvm.handshake.answer_hello = false; });
  approve_kvm(other);
  auto connected = run();
  ASSERT_TRUE(connected) << text_of(connected);
  EXPECT_EQ(connected->candidate.address, 3);
  expect_released(tarvek);
}

// Entries have the form "label (id): reason" and are joined by "; ". Ordinary failures come first
// and permission refusals last. One ordinary failure makes the outcome an Error rather than
// UsbAccessDenied.
TEST_F(ConnectTest, ListsOrdinaryFailuresFirstThenPermissionRefusals) {
  auto& tarvek = host_.plug(device(2, "Tarvek USB Emulation Device", 1));
  auto& other = host_.plug(device(3, "Other KVM", 2));
  tarvek.refuse_open_for_permission();
  other.with_kvm([](SimulatedKvm& kvm) { kvm.reset.final_state = SessionState::in_use; });
  auto outcome = run();
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(std::holds_alternative<Error>(outcome.error()));
  EXPECT_EQ(text_of(outcome),
            std::string("no Corvane USB interface completed the handshake: "
                        "Other KVM (1d6b:0104): the KVM session is already in use; "
                        "Tarvek USB Emulation Device (1d6b:0104): ") +
                access_text);
  expect_released(other);
}

// Only when every candidate is refused for permission does the outcome become UsbAccessDenied,
// with the bare access text.
TEST_F(ConnectTest, OnlyPermissionRefusalsAreUsbAccessDenied) {
  host_.plug(device(2, "Tarvek USB Emulation Device", 1)).refuse_open_for_permission();
  host_.plug(device(3, "Other KVM", 2)).refuse_open_for_permission();
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<UsbAccessDenied>(outcome.error()));
  EXPECT_EQ(text_of(outcome), access_text);
}

// The handshake succeeds, but the fingerprint is not in the store. The session is closed (the last
// message sent), the device is released, and the error keeps both the fingerprint and the
// candidate.
TEST_F(ConnectTest, AnUnapprovedKvmIsNotApprovedWithItsFingerprintAndCandidate) {
  auto& kvm = host_.plug(device(4, "Tarvek USB Emulation Device", 1));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  const auto* not_approved = std::get_if<NotApproved>(&outcome.error());
  ASSERT_NE(not_approved, nullptr);
  EXPECT_EQ(not_approved->fingerprint, kvm.fingerprint());
  EXPECT_EQ(not_approved->candidate.address, 4);
  EXPECT_EQ(text_of(outcome),
            "the KVM " + format_fingerprint(kvm.fingerprint()) + " is not approved on this computer");
  EXPECT_EQ(kvm.received().back().id(), message::session_close);
  expect_released(kvm);
}

// The unapproved emulation device is left out of the text: the superseded reset of the other
// device alone decides the outcome.
TEST_F(ConnectTest, AnOrdinaryFailureOutweighsNotApproved) {
  host_.plug(device(2, "Tarvek USB Emulation Device", 1));
  auto& broken = host_.plug(device(3, "Other KVM", 2));
  broken.with_kvm([](SimulatedKvm& kvm) { kvm.reset.superseded = true; });
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(text_of(outcome),
            "no Corvane USB interface completed the handshake: "
            "Other KVM (1d6b:0104): the KVM session reset was superseded");
}

// A device whose only interface is not a candidate is never opened, and it yields a different
// error from a failed handshake.
TEST_F(ConnectTest, NoCandidateIsItsOwnError) {
  SimulatedDeviceConfig keyboard;
  keyboard.interfaces = {{0, 0x03, 0x01, 0x01}};
  auto& plugged = host_.plug(keyboard);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(text_of(outcome), "no Corvane USB interface found");
  EXPECT_EQ(plugged.times_opened(), 0);
}

TEST_F(ConnectTest, AnUnreadableStoreIsTheOutcomeAndNoDeviceIsTouched) {
  auto& kvm = host_.plug();
  // The store is read before any device is opened. Its load error is returned word for word, so no
  // KVM is opened.
  test::write_file(store_, "not a fingerprint\n");
  auto expected = load_approved(store_);
  ASSERT_FALSE(expected);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(text_of(outcome), expected.error().message);
  EXPECT_EQ(kvm.times_opened(), 0);
}

}  // namespace
}  // namespace corvane
