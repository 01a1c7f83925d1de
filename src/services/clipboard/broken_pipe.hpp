#pragma once
// Serving the clipboard writes to other programs' pipes and to the display
// server's socket; a reader that goes away mid-write, or stops reading
// once it has enough, must cost a write error, not the process. Every
// thread that does such writes blocks SIGPIPE for itself.
#include <pthread.h>
#include <signal.h>

namespace corvane {

inline void block_broken_pipe_signal() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

}  // namespace corvane
