/*
 * Wraps a claimed USB device as the KVM connection. open_connection claims the interface, resets
 * the KVM session, picks the bulk endpoints and queues four IN transfers. read takes one
 * completion, appends it to the receive buffer and queues a replacement. Writes go out one piece
 * at a time, each at most usb_write_limit bytes, and are waited for in 25 ms steps so that the
 * shared cancel flag is seen. A cancel or the 30 s limit cancels the device's transfers and waits
 * for the piece to settle.
 */
#include "usb/usb_connection.hpp"

#include <algorithm>

#include "usb/session_reset.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto reset_deadline = 15s;
constexpr auto write_deadline = 30s;
// The longest a waiting writer goes without looking at the cancel flag.
constexpr auto write_poll_interval = 25ms;

constexpr size_t in_pool_size = 4;
constexpr size_t in_transfer_base = 65536;

constexpr uint8_t endpoint_direction_in = 0x80;
constexpr uint8_t transfer_type_mask = 0x03;
constexpr uint8_t transfer_type_bulk = 0x02;
constexpr uint16_t max_packet_size_mask = 0x7ff;

// A cancelled transfer finishes within milliseconds; this only bounds a
// kernel that never answers.
constexpr auto cancel_settle_limit = 2s;

constexpr const char* cancelled_text = "USB session cancelled";
constexpr const char* cancelled_or_timed_out_text = "USB session cancelled or write timed out";

// Whole packets only, so that a transfer never ends inside a packet.
size_t in_transfer_size(uint16_t max_packet_size) {
  // The low 11 bits of wMaxPacketSize are the packet size. For 1023, 65536 rounds up to 65
  // packets, 66495 bytes; for 512, 65536 is already a multiple and stays as is.
  size_t packet = max_packet_size & max_packet_size_mask;
  // A zero packet size would divide by zero, so the base size is used unchanged.
  if (packet == 0) return in_transfer_base;
  return (in_transfer_base + packet - 1) / packet * packet;
}

}  // namespace

Result<BulkEndpoints> select_bulk_endpoints(const InterfaceDescriptor& descriptor) {
  if (!descriptor.found) return fail("the Corvane interface has no active descriptor");
  const EndpointDescriptor* out = nullptr;
  const EndpointDescriptor* in = nullptr;
  for (const auto& endpoint : descriptor.endpoints) {
    // Non-bulk endpoints are skipped. Bit 7 of the address marks IN, and a later bulk endpoint of
    // the same direction replaces an earlier one, so the last of each direction is kept.
    if ((endpoint.attributes & transfer_type_mask) != transfer_type_bulk) continue;
    (endpoint.address & endpoint_direction_in ? in : out) = &endpoint;
  }
  if (!out) return fail("the Corvane interface has no bulk OUT endpoint");
  if (!in) return fail("the Corvane interface has no bulk IN endpoint");
  return BulkEndpoints{out->address, in->address, in->max_packet_size};
}

UsbConnection::UsbConnection(std::unique_ptr<UsbDevice> device, BulkEndpoints endpoints,
                             Clock& clock)
    : device_(std::move(device)),
      endpoints_(endpoints),
      in_transfer_size_(in_transfer_size(endpoints.in_max_packet_size)),
      clock_(clock) {}

// The flag is shared, so every other holder sees the connection as dead from here on.
UsbConnection::~UsbConnection() { cancel_flag_->store(true); }

Result<> UsbConnection::start_reading() {
  for (size_t i = 0; i < in_pool_size; ++i) {
    if (auto submitted = device_->submit_in(endpoints_.in_address, in_transfer_size_); !submitted) {
      return submitted;
    }
  }
  return {};
}

Result<bool> UsbConnection::read(std::chrono::nanoseconds timeout) {
  if (is_cancelled()) return fail(cancelled_text);
  auto completion = device_->wait_in(timeout);
  if (!completion) {
    // A failure after a cancel is reported as the cancellation, not as the device's error.
    if (is_cancelled()) return fail(cancelled_text);
    return std::unexpected(completion.error());
  }
  // A wait that ends with no completion within timeout gives false, not an error.
  if (!completion->completed) return false;
  receive_buffer_.append(completion->data);
  // One transfer is requeued for each completion, which keeps four IN transfers outstanding.
  if (auto submitted = device_->submit_in(endpoints_.in_address, in_transfer_size_); !submitted) {
    if (is_cancelled()) return fail(cancelled_text);
    return std::unexpected(submitted.error());
  }
  return true;
}

Result<> UsbConnection::write(std::span<const uint8_t> piece) { return write_piece({}, piece); }

Result<> UsbConnection::write_piece(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (head.size() + body.size() > usb_write_limit) {
    return fail("USB write is too large: " + std::to_string(head.size() + body.size()));
  }
  if (is_cancelled()) return fail(cancelled_text);
  if (auto submitted = device_->submit_out(endpoints_.out_address, head, body); !submitted) {
    return submitted;
  }
  const auto deadline = clock_.now() + write_deadline;
  for (;;) {
    // Each wait lasts at most 25 ms and never runs past the deadline, so a cancel from another
    // thread is noticed within one step.
    auto step = std::clamp<Clock::duration>(deadline - clock_.now(), Clock::duration::zero(),
                                            write_poll_interval);
    auto done = device_->wait_out(step);
    if (!done) {
      if (is_cancelled()) return fail(cancelled_or_timed_out_text);
      return std::unexpected(done.error());
    }
    if (*done) return {};
    if (is_cancelled() || clock_.now() >= deadline) {
      // cancel sets the shared flag, so every later call fails too, not only this write.
      cancel();
      settle_out();
      return fail(cancelled_or_timed_out_text);
    }
  }
}

// The piece's bytes belong to the caller again only once the cancelled
// transfer has finished.
void UsbConnection::settle_out() {
  const auto limit = clock_.now() + cancel_settle_limit;
  for (;;) {
    auto done = device_->wait_out(write_poll_interval);
    // Stops once the OUT transfer has finished, once the device reports an error, or after 2 s.
    if (!done || *done || clock_.now() >= limit) return;
  }
}

void UsbConnection::cancel() {
  cancel_flag_->store(true);
  device_->cancel_transfers();
}

Result<> UsbConnection::send_control(const ControlMessage& message) {
  auto frame = encode_control(message);
  if (!frame) return std::unexpected(frame.error());
  std::span<const uint8_t> rest = *frame;
  while (!rest.empty()) {
    // A frame 2.5 times the limit goes out as two full pieces and then a half piece, each waited
    // for before the next.
    auto piece = rest.first(std::min(rest.size(), usb_write_limit));
    if (auto written = write(piece); !written) return written;
    rest = rest.subspan(piece.size());
  }
  return {};
}

Result<> UsbConnection::send_access_unit(const AccessUnitInfo& unit,
                                         std::span<const uint8_t> data) {
  auto prefix = encode_access_unit_prefix(unit, data.size());
  if (!prefix) return std::unexpected(prefix.error());
  // The first piece is filled to the limit: prefix and data together.
  auto first = data.first(std::min(data.size(), usb_write_limit - prefix->size()));
  // With a prefix of p bytes, first holds at most the limit minus p data bytes, so prefix and data
  // fit in one write.
  if (auto written = write_piece(*prefix, first); !written) return written;
  auto rest = data.subspan(first.size());
  while (!rest.empty()) {
    auto piece = rest.first(std::min(rest.size(), usb_write_limit));
    if (auto written = write(piece); !written) return written;
    rest = rest.subspan(piece.size());
  }
  return {};
}

Result<OpenedConnection> open_connection(std::unique_ptr<UsbDevice> device, uint8_t interface,
                                         Clock& clock) {
  // The interface is claimed before the reset, because the reset's control requests are addressed
  // to it.
  if (auto claimed = device->claim_interface(interface); !claimed) {
    return std::unexpected(claimed.error());
  }
  auto token = reset_kvm_session(*device, interface, clock, clock.now() + reset_deadline);
  if (!token) return std::unexpected(token.error());
  auto descriptor = device->interface_descriptor(interface);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto endpoints = select_bulk_endpoints(*descriptor);
  if (!endpoints) return std::unexpected(endpoints.error());
  // The connection takes ownership of the device. start_reading must follow, because read waits on
  // IN transfers that are already queued.
  auto connection = std::make_shared<UsbConnection>(std::move(device), *endpoints, clock);
  if (auto started = connection->start_reading(); !started) return std::unexpected(started.error());
  return OpenedConnection{std::move(connection), *token};
}

}  // namespace corvane
