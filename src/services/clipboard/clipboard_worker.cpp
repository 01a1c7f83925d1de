/*
 * Runs the clipboard worker thread. start_clipboard_worker makes a request channel, moves its
 * receiving end into a ClipboardWorker on a detached thread named clipboard with SIGPIPE blocked,
 * and returns the sender. run opens the facility on demand, then answers probe, get and set
 * requests through each request's own reply sender. Read text is made lossy UTF-8 and cut at the
 * text limit. Facility failures become status codes, with unsupported reported as unavailable.
 */
#include "services/clipboard/clipboard_worker.hpp"

#include <pthread.h>

#include <chrono>
#include <memory>

#include "log.hpp"
#include "services/clipboard/broken_pipe.hpp"
#include "system/lossy_utf8.hpp"
#include "system/thread_start.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The worker waits without a limit; the receive is only cut into slices.
constexpr auto idle_slice = 1h;

// A UTF-8 continuation byte has the form 10xxxxxx; the mask keeps the top two bits.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

uint8_t failure_status(const ClipboardFailure& failure) {
  return failure.kind == ClipboardFailureKind::unsupported ? clipboard_status::unavailable
                                                           : clipboard_status::failed;
}

class ClipboardWorker {
 public:
  ClipboardWorker(Receiver<ClipboardRequest> requests, ClipboardOpener opener)
      : requests_(std::move(requests)), opener_(std::move(opener)) {}

  void run() {
    for (;;) {
      auto received = requests_.receive(idle_slice);
      if (received.status == ReceiveStatus::closed) return;
      // An empty result only means the slice ran out; the loop waits again.
      if (received.status == ReceiveStatus::empty) continue;
      // Retried on every request while no facility exists, so a clipboard that becomes reachable
      // later is still used.
      open_if_needed();
      std::visit([this](auto& request) { handle(request); }, *received.message);
    }
  }

 private:
  void open_if_needed() {
    if (facility_) return;
    auto opened = opener_();
    if (!opened) {
      log_line("corvane: clipboard unavailable: " + opened.error().message);
      return;
    }
    facility_ = std::move(*opened);
  }

  // A requester that gave up has dropped its reply channel; the answer is
  // then dropped with it.
  void handle(ProbeRequest& request) { request.reply.send(facility_ != nullptr); }

  void handle(GetRequest& request) { request.reply.send(read()); }

  void handle(SetRequest& request) { request.reply.send(write(std::move(request.text))); }

  ClipboardText read() {
    if (!facility_) return {{}, false, clipboard_status::unavailable};
    auto text = facility_->read_text();
    if (!text) {
      if (text.error().kind == ClipboardFailureKind::no_text) {
        return {{}, false, clipboard_status::no_text};
      }
      log_line("corvane: clipboard read failed: " + text.error().text);
      return {{}, false, failure_status(text.error())};
    }
    // An owner that offers zero bytes is reported as having no text.
    if (text->empty()) return {{}, false, clipboard_status::no_text};
    // Other programs may offer bytes that are not UTF-8; the KVM only
    // takes text, and the cut below relies on well-formed characters.
    auto utf8 = from_utf8_lossy(*text);
    bool truncated = cut_on_character_boundary(utf8);
    return {std::move(utf8), truncated, clipboard_status::done};
  }

  uint8_t write(std::string text) {
    if (!facility_) return clipboard_status::unavailable;
    auto written = facility_->write_text(std::move(text));
    if (written) return clipboard_status::done;
    log_line("corvane: clipboard write failed: " + written.error().text);
    return failure_status(written.error());
  }

  Receiver<ClipboardRequest> requests_;
  ClipboardOpener opener_;
  std::unique_ptr<ClipboardFacility> facility_;
};

}  // namespace

// Example with limit 4 and "abcé" (é is two bytes, size 5): text[4] is é's continuation byte, so
// the length steps back to 3 and "abc" is kept. The check starts at text[limit], the first dropped
// byte; if that byte begins a character, the cut at limit splits nothing.
bool cut_on_character_boundary(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t length = limit;
  while (length > 0 && is_continuation_byte(text[length])) --length;
  text.resize(length);
  return true;
}

Result<Sender<ClipboardRequest>> start_clipboard_worker(ClipboardOpener opener) {
  auto channel = make_channel<ClipboardRequest>();
  auto started =
      start_thread([worker = ClipboardWorker(std::move(channel.receiver), std::move(opener))]() mutable {
        ::pthread_setname_np(::pthread_self(), "clipboard");
        block_broken_pipe_signal();
        worker.run();
      });
  if (!started) return fail("could not start the clipboard worker: " + started.error().message);
  // Detached: the thread ends once every sender is gone and receive reports the channel closed.
  started->detach();
  return std::move(channel.sender);
}

}  // namespace corvane
