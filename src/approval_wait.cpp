/*
 * Waits for the user to approve a KVM's fingerprint. run takes a snapshot of the plugged-in KVMs,
 * starts a zenity question and then, once a second, checks in turn the stop flag, the snapshot,
 * the dialog's answer and the approval store. It returns at the first of these that calls for a
 * new attempt. An accepted dialog writes the fingerprint through approve, and the next store read
 * then ends the loop. approval_wait closes the dialog after run whatever it returned, and turns an
 * error into a log line followed by the error pause.
 */
#include "approval_wait.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "approval.hpp"
#include "log.hpp"
#include "session/error_pause.hpp"
#include "supervisor/dialog.hpp"

namespace corvane {
namespace {

std::string question_text(const std::string& fingerprint, bool another_kvm_approved) {
  std::string text;
  // The warning is added only when the store already holds at least one fingerprint, as run passes
  // !approved->empty().
  if (another_kvm_approved) text = "This is not the KVM you allowed before.\n\n";
  return text +
         "It can see your screen, use your clipboard, open a terminal and save files.\n\n"
         "Fingerprint: " +
         fingerprint + "\nAllow only if your KVM's settings show this fingerprint.";
}

}  // namespace

DialogCommand approval_dialog(const std::string& fingerprint_text, bool another_kvm_approved) {
  return {"zenity",
          {"--question", "--default-cancel", "--title", "Allow this KVM?", "--text",
           question_text(fingerprint_text, another_kvm_approved), "--ok-label", "Allow",
           "--cancel-label", "Don't Allow"}};
}

namespace {

bool holds(const ApprovedList& list, const Fingerprint& fingerprint) {
  return std::ranges::find(list, fingerprint) != list.end();
}

class ApprovalWait {
 public:
  // Every argument is kept by reference, so the fingerprint, flag, snapshot function and clock
  // must outlive the wait; approval_wait keeps them on its caller's stack.
  ApprovalWait(const Fingerprint& fingerprint, const StopFlag& stop,
               const std::function<CandidateSnapshot()>& snapshot, Clock& clock)
      : fingerprint_(fingerprint), text_(format_fingerprint(fingerprint)), stop_(stop),
        snapshot_(snapshot), clock_(clock) {}

  // An error that should end the wait with the error pause.
  Result<> run() {
    // Taken before anything else, so that a KVM unplugged while the dialog
    // starts is seen as a change rather than as the state to wait on.
    const auto snapshot = snapshot_();
    log_line("corvane: the KVM " + text_ +
             " is not approved; select Allow in the dialog, or run: corvane --approve-kvm " +
             text_);
    auto store = store_path();
    if (!store) return std::unexpected(store.error());
    auto approved = load_approved(*store);
    if (!approved) return std::unexpected(approved.error());
    // A missing dialog program is not an error: the loop still runs, and approval can still come
    // from the terminal command logged above.
    dialog_ = DialogChild::start(approval_dialog(text_, !approved->empty()));
    if (!dialog_) log_line("corvane: no dialog program found to ask for approval");
    for (;;) {
      if (stop_->load()) return {};
      // Any difference from the first snapshot, such as a KVM plugged in or pulled out, ends the
      // wait so the run loop tries again.
      if (snapshot_() != snapshot) return {};
      // A failed poll or a failed approve ends the wait with its error; a running or declined
      // dialog lets the loop go on.
      if (auto answered = poll_dialog(*store); !answered) return answered;
      auto current = load_approved(*store);
      if (!current) return std::unexpected(current.error());
      // The store is reread each round, so an approval given from a terminal ends the wait as well
      // as one from the dialog.
      if (holds(*current, fingerprint_)) {
        log_line("corvane: approved the KVM " + text_);
        return {};
      }
      clock_.sleep_for(std::chrono::seconds(1));
    }
  }

  void close_dialog() {
    if (dialog_) dialog_->close();
  }

 private:
  Result<> poll_dialog(const std::filesystem::path& store) {
    if (!dialog_) return {};
    auto state = dialog_->poll();
    if (!state) return std::unexpected(state.error());
    if (*state == DialogState::running) return {};
    // Whatever the answer, the question is not asked again in this wait.
    dialog_.reset();
    if (*state == DialogState::accepted) return approve(store, fingerprint_);
    return {};
  }

  const Fingerprint& fingerprint_;
  const std::string text_;
  const StopFlag& stop_;
  const std::function<CandidateSnapshot()>& snapshot_;
  Clock& clock_;
  std::optional<DialogChild> dialog_;
};

}  // namespace

void approval_wait(const Fingerprint& fingerprint, const StopFlag& stop,
                   const std::function<CandidateSnapshot()>& snapshot, Clock& clock) {
  ApprovalWait wait(fingerprint, stop, snapshot, clock);
  auto waited = wait.run();
  // Called after run in every case, so a dialog still open when the wait ends is closed.
  wait.close_dialog();
  if (waited) return;
  log_line("corvane: " + waited.error().message);
  error_pause(stop, clock);
}

}  // namespace corvane
