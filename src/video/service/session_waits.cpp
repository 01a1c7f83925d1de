/*
 * Builds every video-service wait from KvmSession wait steps; step records the first outcome other
 * than go_on as the end, refuses every later step, and keeps any message a step brings. serve runs
 * steps until a deadline, next_event until an event is kept, and take_event pops the oldest.
 */
#include "video/service/session_waits.hpp"

#include <algorithm>

namespace corvane {

Result<> SessionWaits::serve(Clock::duration length) {
  const auto deadline = clock_.now() + length;
  do {
    // The deadline check sits at the loop's end, so a zero length still runs one step; that is how
    // serve(zero) lets the hub in once.
    if (!step(std::max<Clock::duration>(deadline - clock_.now(), Clock::duration::zero()))) {
      if (end_->kind == WaitOutcome::Kind::end_with_error) return fail(end_->error);
      return {};
    }
  } while (clock_.now() < deadline);
  return {};
}

std::optional<KvmEvent> SessionWaits::next_event(Clock::duration length) {
  const auto deadline = clock_.now() + length;
  while (kept_.empty()) {
    const auto left = deadline - clock_.now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // A step never exceeds wait_step_budget, so a long wait is many short steps.
    if (!step(std::min<Clock::duration>(left, wait_step_budget))) return std::nullopt;
  }
  return take_event();
}

std::optional<KvmEvent> SessionWaits::take_event() {
  if (kept_.empty()) return std::nullopt;
  auto event = std::move(kept_.front());
  kept_.pop_front();
  return event;
}

void SessionWaits::end_with_error(std::string text) {
  // The first recorded end wins; a later error leaves it as it was.
  if (end_) return;
  end_ = WaitOutcome{WaitOutcome::Kind::end_with_error, std::nullopt, std::move(text)};
}

bool SessionWaits::step(Clock::duration budget) {
  if (end_) return false;
  auto outcome = session_.wait_step(std::min<Clock::duration>(budget, wait_step_budget));
  if (outcome.kind != WaitOutcome::Kind::go_on) {
    end_ = std::move(outcome);
    return false;
  }
  if (outcome.message) kept_.push_back(std::move(*outcome.message));
  return true;
}

std::string SessionWaits::missing_reply_text() const {
  return session_.worker_failure().value_or("the USB writer did not answer");
}

}  // namespace corvane
