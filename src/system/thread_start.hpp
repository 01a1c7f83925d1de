#pragma once
// Starting a thread as a value: std::thread throws when the system has no
// thread to give (out of threads or memory), and a thread started deep in
// a facility must cost that facility, not the process.
#include <system_error>
#include <thread>
#include <utility>

#include "error.hpp"

namespace corvane {

// The error's text is the system's reason.
template <class Body>
Result<std::thread> start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

}  // namespace corvane
