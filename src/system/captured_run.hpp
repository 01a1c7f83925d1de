#pragma once
// Runs a program and keeps what it writes, for tools whose answer is their
// output (xrandr --props) or whose error text we pass on.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct CapturedRun {
  int status = 0;  // the wait status
  std::string output;
  std::string error;
};

// The most kept of each stream; a program that writes more is read to its
// end all the same, so it never blocks on a full pipe.
inline constexpr size_t captured_stream_limit = 1 << 20;

// Starts program (found through PATH, no shell) with args and standard
// input on the null device, collects its standard output and standard
// error up to limit bytes each and waits for it. Fails with the errno of
// the start (ENOENT when there is no such program) or of the collection,
// or with ETIMEDOUT when it has not ended within time_limit: it is then
// killed, so a hung program never holds its caller.
std::expected<CapturedRun, int> run_captured(
    const std::string& program, const std::vector<std::string>& args,
    size_t limit = captured_stream_limit,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace corvane
