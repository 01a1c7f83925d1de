#pragma once
// A forked child in which no thread can start, as on a system that has run
// out of threads: its address space is capped just above what it uses, with
// room for small allocations and for starting programs but not for another
// thread's stack. The C library keeps the stacks of ended threads (the
// parent's among them) for reuse; idle threads take those up first. Works
// the same for root and on any machine, where a process limit would not.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::test {

// A status body cannot return: the cap did not keep threads from starting.
inline constexpr int threads_still_start = 99;

inline size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kilobytes = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

// Starts a thread that sleeps until the process ends; false when none can.
inline bool an_idle_thread_starts() {
  try {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// An exception that escapes body ends the child here, never the test
// runner's copy in it.
[[noreturn]] inline void finish_child(const std::function<int()>& body) noexcept {
  ::_exit(body());
}

// Runs body in the child; its wait status (body's return value as exit
// status, or the signal that ended it, an uncaught exception's SIGABRT).
inline int run_where_threads_cannot_start(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    pthread_attr_t defaults;
    size_t stack = 0;
    ::pthread_getattr_default_np(&defaults);
    ::pthread_attr_getstacksize(&defaults, &stack);
    const rlim_t cap = mapped_bytes() + stack / 2;
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    // Far more than the C library keeps.
    int started = 0;
    while (an_idle_thread_starts()) {
      if (++started == 256) ::_exit(threads_still_start);
    }
    finish_child(body);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace corvane::test
