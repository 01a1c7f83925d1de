#include "system/captured_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "system/child_process.hpp"
#include "system/unique_fd.hpp"

namespace corvane {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct Stream {
  UniqueFd fd;
  std::string* text;
};

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline for poll: -1 without one, 0 once it passed.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

// Reads what is there; closes the stream at its end. Bytes past limit are
// dropped.
std::expected<void, int> drain(Stream& stream, size_t limit) {
  std::array<char, 16384> buffer;
  ssize_t got = ::read(stream.fd.get(), buffer.data(), buffer.size());
  if (got < 0 && errno == EINTR) return {};
  if (got < 0) return std::unexpected(errno);
  if (got == 0) {
    stream.fd.reset();
    return {};
  }
  size_t room = limit - std::min(limit, stream.text->size());
  stream.text->append(buffer.data(), std::min(room, static_cast<size_t>(got)));
  return {};
}

// Until both streams end: a child that closes them early and goes on
// running is waited for afterwards.
std::expected<void, int> collect(std::array<Stream, 2>& streams, size_t limit,
                                 std::optional<Clock::time_point> deadline) {
  while (streams[0].fd || streams[1].fd) {
    std::array<pollfd, 2> polled{};
    for (size_t i = 0; i < streams.size(); ++i) {
      // A negative descriptor is skipped by poll.
      polled[i] = {streams[i].fd ? streams[i].fd.get() : -1, POLLIN, 0};
    }
    int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (ready == 0 && deadline && Clock::now() >= *deadline) return std::unexpected(ETIMEDOUT);
    for (size_t i = 0; i < streams.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      if (auto drained = drain(streams[i], limit); !drained) return drained;
    }
  }
  return {};
}

// The wait status, once the child ends or the deadline passes. A child
// that closed its streams early is rare, so a short nap between looks is
// cheap enough.
std::expected<int, int> await_end(ChildProcess& child, std::optional<Clock::time_point> deadline) {
  if (!deadline) return child.wait();
  for (;;) {
    auto poll = child.try_wait();
    if (!poll) return std::unexpected(poll.error());
    if (poll->ended) return poll->status;
    if (Clock::now() >= *deadline) return std::unexpected(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<CapturedRun, int> run_captured(const std::string& program,
                                             const std::vector<std::string>& args, size_t limit,
                                             std::optional<std::chrono::milliseconds> time_limit) {
  std::optional<Clock::time_point> deadline;
  if (time_limit) deadline = Clock::now() + *time_limit;
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());
  auto child = ChildProcess::spawn(program, args,
                                   {.input = ChildStdio::null_device,
                                    .output = ChildStdio::descriptor,
                                    .error = ChildStdio::descriptor,
                                    .output_fd = output->write_end.get(),
                                    .error_fd = error->write_end.get()});
  if (!child) return std::unexpected(child.error());
  // Only the child holds the write ends now, so its exit ends the streams.
  output->write_end.reset();
  error->write_end.reset();

  CapturedRun run;
  std::array<Stream, 2> streams{Stream{std::move(output->read_end), &run.output},
                                Stream{std::move(error->read_end), &run.error}};
  // On any failure the child goes with its owner: killed and reaped.
  if (auto collected = collect(streams, limit, deadline); !collected) {
    return std::unexpected(collected.error());
  }
  auto status = await_end(*child, deadline);
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

}  // namespace corvane
