#pragma once
// A compositor of the tests' own for the data-control protocols no
// compositor in this distribution offers: a seat and the managers asked
// for, and the clipboard routed between its clients the way a compositor
// routes it (a client's selection becomes a new offer to every device;
// receiving from that offer asks the selection's source to send). Runs on
// a thread of its own; WAYLAND_DISPLAY and XDG_RUNTIME_DIR name it while
// it lives, DISPLAY is unset.
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

class DataControlCompositor {
 public:
  struct Offered {
    // ext-data-control, served in full.
    bool ext = false;
    // wlr-data-control, announced only: a client that binds it is told
    // off with a protocol error at its first request.
    bool wlr = false;
  };

  explicit DataControlCompositor(Offered offered);
  ~DataControlCompositor();
  DataControlCompositor(const DataControlCompositor&) = delete;
  DataControlCompositor& operator=(const DataControlCompositor&) = delete;

  bool started() const;
  // The interfaces its clients bound, in order.
  std::vector<std::string> bound() const;

  // What its thread keeps; the protocol's handlers reach it.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::test
