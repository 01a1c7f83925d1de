#include "helper_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "../../src/system/spawn_setup.hpp"
#include "helper_protocol.hpp"

extern char** environ;

namespace scanwell {

namespace {

// SIGKILL takes effect as soon as the child leaves the kernel; a child that
// stays longer is stuck there, and waiting on would freeze the caller.
constexpr std::chrono::milliseconds kill_bound{1000};

// A descriptor that becomes readable when the child ends; glibc's wrapper
// lacks C++ linkage in its header.
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Outcome<HelperChild> HelperChild::spawn(const std::string& program, const std::string& device_path, int socket) {
  corvane::SpawnFileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), socket, helper_socket);
  // The helper holds CAP_SYS_ADMIN: it gets its socket and standard streams,
  // never a descriptor the calling program forgot to mark close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), helper_socket + 1);
  corvane::SpawnAttributes attributes;
  sigset_t all;
  sigfillset(&all);
  attributes.reset_signals(all);

  std::string program_argument = program;
  std::string device_argument = device_path;
  char* argv[] = {program_argument.data(), device_argument.data(), nullptr};
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (result != 0) {
    return fail(-EACCES, "cannot start the capture helper " + program + ": " + std::strerror(result));
  }
  return HelperChild(pid, ScopedFd(pidfd_of(pid)));
}

HelperChild::HelperChild(pid_t pid, ScopedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

HelperChild::HelperChild(HelperChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

HelperChild& HelperChild::operator=(HelperChild&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

HelperChild::~HelperChild() { kill(); }

std::optional<int> HelperChild::end(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  if (auto status = reap_within(grace)) return status;
  return kill();
}

std::optional<int> HelperChild::kill() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGKILL);
  if (auto status = reap_within(kill_bound)) return status;
  reap_later();
  return std::nullopt;
}

std::optional<int> HelperChild::reap_within(std::chrono::milliseconds bound) {
  if (pidfd_) {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::nullopt;
  }
  int status = 0;
  pid_t reaped;
  // Without a pidfd (a kernel older than 5.3) the wait is unbounded.
  do {
    reaped = ::waitpid(pid_, &status, pidfd_ ? WNOHANG : 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return std::nullopt;
  pid_ = -1;
  pidfd_.reset();
  if (reaped < 0) return std::nullopt;
  return status;
}

void HelperChild::reap_later() {
  std::thread([pid = pid_] { while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
  pid_ = -1;
  pidfd_.reset();
}

}  // namespace scanwell
