#pragma once
// Every wait of the video service is made of the session's wait steps, so
// the services stay served, a stop or a staged update is seen, and a
// failed send of the writer ends the session.
//
// The KVM's video events (configurations, key-frame requests) that arrive
// during a wait are kept here in arrival order and taken, one at a time
// and oldest first, by whichever step of the video service next asks for
// an event. So an event that comes in the middle of a nested wait (a
// key-frame request while a configure waits for its reply, a configuration
// while the layout waits for the desktop) is neither lost nor applied in
// the middle of a change: it is handled once that change is done. The
// waits for the writer's replies only let the hub handle what has arrived,
// which leaves these events in the hub's queue, behind the kept ones.
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "error.hpp"
#include "session/kvm_session.hpp"
#include "system/channel.hpp"
#include "video/display/display_layout.hpp"

namespace corvane {

// The longest a reply wait blocks before the hub is let in.
inline constexpr std::chrono::milliseconds reply_slice{50};

class SessionWaits final : public VideoWaits {
 public:
  SessionWaits(KvmSession& session, Clock& clock) : session_(session), clock_(clock) {}

  Clock& clock() override { return clock_; }
  // Keeps the video events that arrive. An end of the session is recorded;
  // one with an error also returns it.
  Result<> serve(Clock::duration length) override;
  bool session_ending() override { return end_.has_value(); }
  std::optional<std::string> worker_failure() override { return session_.worker_failure(); }
  std::optional<std::string> capture_display_setting() override {
    return session_.capture_display_setting();
  }

  // The oldest video event, waiting up to length for one to arrive.
  std::optional<KvmEvent> next_event(Clock::duration length);
  // One event that has already arrived, if any.
  std::optional<KvmEvent> take_event();

  // The writer's reply, within limit. Without one: the worker failure when
  // there is one, else "the USB writer did not answer".
  template <class T>
  Result<T> await_reply(Receiver<Result<T>>& reply, Clock::duration limit);

  // How the session ends, once a wait has seen it end.
  const std::optional<WaitOutcome>& end() const { return end_; }
  void end_with_error(std::string text);

 private:
  // false once the session ends.
  bool step(Clock::duration budget);
  std::string missing_reply_text() const;

  KvmSession& session_;
  Clock& clock_;
  std::deque<KvmEvent> kept_;
  std::optional<WaitOutcome> end_;
};

template <class T>
Result<T> SessionWaits::await_reply(Receiver<Result<T>>& reply, Clock::duration limit) {
  const auto deadline = clock_.now() + limit;
  for (;;) {
    const auto left = deadline - clock_.now();
    auto received = reply.receive(std::min<Clock::duration>(left, reply_slice), clock_);
    if (received.status == ReceiveStatus::message) return std::move(*received.message);
    // The writer is gone, and with it the reply.
    if (received.status == ReceiveStatus::closed) break;
    if (auto pumped = session_.pump_now(); !pumped) {
      end_with_error(pumped.error().message);
      return std::unexpected(pumped.error());
    }
    if (clock_.now() >= deadline) break;
  }
  return fail(missing_reply_text());
}

}  // namespace corvane
