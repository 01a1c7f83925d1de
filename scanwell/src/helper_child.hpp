#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "failure.hpp"
#include "scoped_fd.hpp"

namespace scanwell {

// The helper process: started with its end of the socket as descriptor 3
// and nothing else inherited, ended and reaped without ever waiting on it
// without bound.
class HelperChild {
 public:
  // Starts `program` with the device path as its argument and `socket` as
  // descriptor 3. -EACCES when it cannot be started.
  static Outcome<HelperChild> spawn(const std::string& program, const std::string& device_path, int socket);

  HelperChild(HelperChild&& other) noexcept;
  HelperChild& operator=(HelperChild&& other) noexcept;
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  // A child still running is killed.
  ~HelperChild();

  // Waits at most `grace` for the child to end by itself (its socket is
  // closed, so it should), then kills it. Its wait status when it was reaped.
  std::optional<int> end(std::chrono::milliseconds grace);
  // SIGKILL and reap.
  std::optional<int> kill();

 private:
  HelperChild(pid_t pid, ScopedFd pidfd);
  // The wait status once the child ended within `bound`.
  std::optional<int> reap_within(std::chrono::milliseconds bound);
  // A child that outlives even SIGKILL (stuck in the kernel) is reaped by a
  // thread of its own, so no caller waits for it.
  void reap_later();

  pid_t pid_ = -1;
  ScopedFd pidfd_;
};

}  // namespace scanwell
