/*
 * Runs the request-reply exchange with the capture helper over a unix stream socket pair.
 * ensure_started spawns the helper at the first request, and again after a timeout. A lost helper
 * or a protocol breach is kept in failure_ and returned to every later request. Each reply is a
 * fixed record read by recv_bounded, with every wait bounded by answer_bound_. It is followed by a
 * DMA-BUF descriptor, by pixel bytes placed in a buffer from pixel_frames_, or by cursor pixels in
 * memory.
 */
#include "helper_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_io.hpp"

namespace scanwell {

namespace {

// Waits until the helper has sent something or gone away.
Received wait_readable(int socket, std::chrono::milliseconds bound) {
  // A hang-up counts as readable too; the recvmsg that follows reads zero bytes and reports the
  // end.
  pollfd readable{socket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Received::timed_out;
  return ready < 0 ? Received::ended : Received::complete;
}

void keep_descriptors(msghdr& message, ScopedFd& descriptor) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload length gives the descriptor count: a cmsg_len of CMSG_LEN(8) holds two.
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      // Only the first descriptor of the whole reply is kept, across every recvmsg call; each
      // later one is closed at once so none stays open unowned.
      if (descriptor) {
        ::close(received);
      } else {
        descriptor.reset(received);
      }
    }
  }
}

// Reads exactly `size` bytes; a unix stream reply may carry descriptors,
// of which the first is kept and any other closed. Every wait for the next
// bytes is bounded.
Received recv_bounded(int socket, void* buffer, std::size_t size, ScopedFd& descriptor,
                      std::chrono::milliseconds bound) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (Received ready = wait_readable(socket, bound); ready != Received::complete) return ready;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec io{bytes + done, size - done};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // poll has already bounded the wait, so recvmsg must not block; an EAGAIN after a spurious
    // wakeup goes back to poll. Received descriptors arrive close-on-exec.
    ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    // The bound restarts for each wait, not for the whole reply, so a reply arriving in three
    // parts may take up to three bounds.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Received::ended;
    keep_descriptors(message, descriptor);
    if (got == 0) return Received::ended;
    done += static_cast<std::size_t>(got);
  }
  return Received::complete;
}

// For replies that carry no descriptor, any that arrives lands in a local ScopedFd dropped on
// return.
Received recv_bounded(int socket, void* buffer, std::size_t size, std::chrono::milliseconds bound) {
  ScopedFd unexpected;
  return recv_bounded(socket, buffer, size, unexpected, bound);
}

bool is_zero(const FrameReply& reply) {
  static constexpr FrameReply zero{};
  return std::memcmp(&reply, &zero, sizeof reply) == 0;
}

// Without a wait status only "ended" can be said. A SIGSEGV status gives "was killed by signal 11
// (SIGSEGV)", since sigabbrev_np names the signal without the prefix.
std::string describe_end(const std::string& helper, std::optional<int> reaped) {
  if (!reaped) return "capture helper " + helper + " ended";
  int status = *reaped;
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "capture helper " + helper + " was killed by signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "capture helper " + helper + " ended with exit status " + std::to_string(WEXITSTATUS(status));
}

// Whole seconds print as seconds and anything else in milliseconds: 2000 ms gives "2 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds duration) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  if (whole == duration) return std::to_string(whole.count()) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Keeps the child's end of the socket off descriptor 3, where a dup2 onto
// itself would leave close-on-exec set and the helper without its socket.
Outcome<ScopedFd> above_descriptor_3(ScopedFd fd) {
  // A descriptor at or below 3 is duplicated to 4 or above. The copy keeps close-on-exec, so the
  // helper gets it only through spawn's dup2 onto 3.
  if (fd.get() > helper_socket) return fd;
  ScopedFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, helper_socket + 1));
  if (!moved) return fail_errno("cannot set up the capture helper's socket");
  return moved;
}

}  // namespace

HelperLink::HelperLink(std::string helper_path, std::string device_path, std::chrono::milliseconds answer_bound)
    : helper_path_(std::move(helper_path)), device_path_(std::move(device_path)), answer_bound_(answer_bound) {}

HelperLink::~HelperLink() { end_helper(); }

std::optional<int> HelperLink::end_helper() {
  // Closing our end is the helper's signal to finish: its next read sees
  // the end of the stream, and a reply still being written fails.
  socket_.reset();
  if (!child_) return std::nullopt;
  std::optional<int> status = child_->end(answer_bound_);
  child_.reset();
  return status;
}

Outcome<void> HelperLink::start() {
  int pair[2];
  // Both ends are close-on-exec, so neither leaks into programs this process runs. The helper's
  // end crosses only through dup2, which clears the flag on its copy.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail_errno("cannot create the capture helper's socket");
  }
  ScopedFd ours(pair[0]);
  auto theirs = above_descriptor_3(ScopedFd(pair[1]));
  if (!theirs) return std::unexpected(theirs.error());
  auto child = HelperChild::spawn(helper_path_, device_path_, theirs->get());
  if (!child) return std::unexpected(child.error());
  // `theirs` is dropped when start returns, leaving the helper's end open only in the helper, so
  // its exit shows up here as end of stream.
  child_.emplace(std::move(*child));
  socket_ = std::move(ours);
  return {};
}

Outcome<void> HelperLink::ensure_started() {
  // A failure kept by lost, broken or a failed start returns to every later request, and no helper
  // is started again.
  if (failure_) return std::unexpected(*failure_);
  // stuck closes the socket without keeping a failure, so the next call starts a fresh helper.
  if (socket_) return {};
  auto started = start();
  if (!started) failure_ = started.error();
  return started;
}

Outcome<void> HelperLink::send_request(RequestType type, std::uint32_t crtc_id) {
  if (auto started = ensure_started(); !started) return started;
  HelperRequest request;
  request.type = static_cast<std::uint16_t>(type);
  request.crtc_id = crtc_id;
  // A failed send ends the helper and keeps the reason through lost.
  if (!send_all(socket_.get(), &request, sizeof request)) return std::unexpected(lost());
  return {};
}

Failure HelperLink::not_received(Received outcome) {
  // A timeout leads to a new helper at the next request; any other miss is remembered.
  if (outcome == Received::timed_out) return stuck();
  return lost();
}

Failure HelperLink::lost() {
  std::optional<int> status = end_helper();
  // The helper exits with status 1 only when it refuses to start: it was
  // not permitted, or not given what it needs.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) {
    failure_ = Failure{-EACCES, "capture helper " + helper_path_ +
                                    " refused to run (exit status 1); its reason is on standard error"};
  } else {
    failure_ = Failure{-EPIPE, describe_end(helper_path_, status)};
  }
  return *failure_;
}

Failure HelperLink::stuck() {
  socket_.reset();
  if (child_) child_->kill();
  child_.reset();
  // Not remembered: a helper that hung once may serve the next request.
  return Failure{-ETIMEDOUT, "capture helper " + helper_path_ + " did not answer within " +
                                 seconds_text(answer_bound_) + "; it was ended and the next grab starts another"};
}

Failure HelperLink::broken(const std::string& message) {
  end_helper();
  // A protocol breach ends the helper and is kept, so the stream is never read again out of step.
  failure_ = Failure{-EPROTO, "capture helper " + helper_path_ + " broke the protocol: " + message};
  return *failure_;
}

Outcome<ReceivedFrame> HelperLink::request_frame(std::uint32_t crtc_id) {
  if (auto sent = send_request(RequestType::frame, crtc_id); !sent) return std::unexpected(sent.error());
  ReceivedFrame frame;
  Received received = recv_bounded(socket_.get(), &frame.reply, sizeof frame.reply, frame.descriptor, answer_bound_);
  if (received != Received::complete) return std::unexpected(not_received(received));
  const FrameReply& reply = frame.reply;
  // Zero means nothing to capture; this -ENODEV is not kept, so the helper stays for later grabs.
  if (is_zero(reply)) {
    std::string where = crtc_id != 0 ? " on CRTC " + std::to_string(crtc_id) : "";
    return fail(-ENODEV, "nothing is scanned out" + where + "; the capture helper's reason is on standard error");
  }
  // A transfer outside the enum falls through to broken below.
  switch (static_cast<FrameTransfer>(reply.transfer)) {
    case FrameTransfer::pixels:
      return receive_pixels(std::move(frame));
    case FrameTransfer::dmabuf:
    case FrameTransfer::host_dmabuf:
      // A DMA-BUF reply must announce no trailing bytes, or the next reply would be read from
      // inside them.
      if (reply.data_size != 0) return std::unexpected(broken("pixels announced with a DMA-BUF"));
      // A missing descriptor fails with -EPROTO through fail, not broken, so the helper and its
      // stream are kept.
      if (!frame.descriptor) return fail(-EPROTO, "the capture helper's DMA-BUF did not arrive");
      return frame;
  }
  return std::unexpected(broken("unknown transfer " + std::to_string(reply.transfer)));
}

Outcome<ReceivedFrame> HelperLink::receive_pixels(ReceivedFrame frame) {
  const FrameReply& reply = frame.reply;
  // The 64-bit product cannot wrap: pitch 7680 and 1080 rows give 8,294,400 bytes, which data_size
  // must match exactly.
  std::uint64_t size = std::uint64_t{reply.pitch} * reply.height;
  if (reply.data_size == 0 || reply.data_size != size || size > frame_max_bytes) {
    return std::unexpected(broken("pixel data of " + std::to_string(reply.data_size) + " bytes for " +
                                  std::to_string(reply.height) + " rows of " + std::to_string(reply.pitch)));
  }
  // When no buffer can be had, the announced bytes are still read and dropped so the stream stays
  // aligned. The allocation's failure is returned and the helper is kept.
  auto buffer = pixel_frames_.create(reply.data_size);
  if (!buffer) {
    if (Received dropped = discard(reply.data_size); dropped != Received::complete) {
      return std::unexpected(not_received(dropped));
    }
    return std::unexpected(buffer.error());
  }
  Received received = recv_bounded(socket_.get(), buffer->data(), reply.data_size, answer_bound_);
  if (received != Received::complete) return std::unexpected(not_received(received));
  // The published buffer's descriptor takes the place of a DMA-BUF in the frame.
  frame.descriptor = pixel_frames_.publish(std::move(*buffer));
  return frame;
}

Received HelperLink::discard(std::size_t size) {
  // Reads in 64 KiB parts: 8,294,400 bytes take 127 parts, the last of 36,864.
  char scratch[65536];
  while (size > 0) {
    std::size_t part = size < sizeof scratch ? size : sizeof scratch;
    if (Received got = recv_bounded(socket_.get(), scratch, part, answer_bound_); got != Received::complete) return got;
    size -= part;
  }
  return Received::complete;
}

Outcome<ReceivedCursor> HelperLink::request_cursor(std::uint32_t crtc_id) {
  if (auto sent = send_request(RequestType::cursor, crtc_id); !sent) return std::unexpected(sent.error());
  ReceivedCursor cursor;
  Received received = recv_bounded(socket_.get(), &cursor.reply, sizeof cursor.reply, answer_bound_);
  if (received != Received::complete) return std::unexpected(not_received(received));
  const CursorReply& reply = cursor.reply;
  // Four bytes per pixel, computed in 64 bits: a 64x64 cursor is 16,384 bytes.
  std::uint64_t size = std::uint64_t{reply.width} * reply.height * 4;
  // An invalid cursor returns without pixels, which fill_cursor shows as not visible.
  if (!reply.valid) {
    if (reply.data_size != 0) return std::unexpected(broken("pixels announced for an invalid cursor"));
    return cursor;
  }
  // The side limit is checked before any allocation and caps it at cursor_max_side squared times 4
  // bytes.
  if (reply.width > cursor_max_side || reply.height > cursor_max_side || reply.data_size != size) {
    return std::unexpected(broken("a cursor of " + std::to_string(reply.data_size) + " bytes for " +
                                  std::to_string(reply.width) + "x" + std::to_string(reply.height)));
  }
  if (size == 0) return cursor;
  // Left uninitialised, since the read below fills all of it: data_size equals the allocation.
  cursor.pixels = std::make_unique_for_overwrite<std::uint32_t[]>(size / 4);
  received = recv_bounded(socket_.get(), cursor.pixels.get(), reply.data_size, answer_bound_);
  if (received != Received::complete) return std::unexpected(not_received(received));
  return cursor;
}

}  // namespace scanwell
