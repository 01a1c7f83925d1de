/*
 * Starts the desktop peers the clipboard tests talk to, an Xvfb X server or a headless sway, each
 * as a child process, and points DISPLAY or WAYLAND_DISPLAY at it once it accepts connections;
 * each destructor stops the child with SIGTERM and unsets the variable. Alongside are helpers for
 * the tests: running a shell command and capturing its output, starting a command with a file as
 * standard input, writing a large multi-byte text file, and reading peak memory and the number of
 * threads with a given name.
 */
#include "desktop_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/unique_fd.hpp"

namespace corvane::test {
namespace {

// The uid and gid sway is dropped to when the tests run as root; the setpriv arguments spell the
// same number.
constexpr uid_t nobody = 65534;

// The display number Xvfb writes to the descriptor once it accepts
// connections; empty when it does not within ten seconds.
std::string read_display_number(int fd) {
  std::string number;
  for (;;) {
    pollfd descriptor{fd, POLLIN, 0};
    // Waits up to 10000 ms per byte; a timeout or poll error yields an empty result.
    if (::poll(&descriptor, 1, 10000) <= 0) return {};
    char c = 0;
    // End of file or a read error before the newline also yields empty, never a partial number.
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return number;
    number += c;
  }
}

// Asked to end rather than killed, so that it removes its socket and lock.
void terminate(std::optional<ChildProcess>& child) {
  if (!child) return;
  ::kill(child->pid(), SIGTERM);
  // Waits for the child to exit before the optional is cleared.
  child->wait();
  child.reset();
}

}  // namespace

Xvfb::Xvfb() {
  int ends[2];
  // Both ends start close-on-exec, so only the write end, cleared below, reaches Xvfb.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Xvfb writes to this end, so it must survive the exec.
  ::fcntl(write_end.get(), F_SETFD, 0);
  auto server = ChildProcess::spawn(
      "Xvfb", {"-displayfd", std::to_string(write_end.get()), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "800x600x24"},
      {.input = ChildStdio::null_device, .output = ChildStdio::null_device,
       .error = ChildStdio::null_device});
  // The parent's copy is closed so the read end sees end of file if Xvfb exits without writing,
  // instead of waiting out the poll.
  write_end.reset();
  if (!server) return;
  server_.emplace(std::move(*server));
  auto number = read_display_number(read_end.get());
  if (number.empty()) return;
  // A line of 0 becomes the display :0.
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

Xvfb::~Xvfb() {
  terminate(server_);
  ::unsetenv("DISPLAY");
}

HeadlessSway::HeadlessSway() {
  const auto folder = runtime_.path();
  // The config keeps sway from starting Xwayland.
  write_file(folder / "config", "xwayland disable\n");
  ::chmod(folder.c_str(), 0700);
  std::vector<std::string> command{"XDG_RUNTIME_DIR=" + folder.string(),
                                   "HOME=" + folder.string(), "WLR_BACKENDS=headless",
                                   "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
  // As root, the folder is handed to nobody and sway is started through setpriv under that uid and
  // gid.
  if (::getuid() == 0) {
    ::chown(folder.c_str(), nobody, nobody);
    command.insert(command.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // env applies the assignments and then runs setpriv, if added, followed by sway.
  command.insert(command.end(), {"sway", "-c", (folder / "config").string()});
  auto compositor = ChildProcess::spawn(
      "env", command,
      {.input = ChildStdio::null_device, .output = ChildStdio::null_device,
       .error = ChildStdio::null_device});
  if (!compositor) return;
  compositor_.emplace(std::move(*compositor));
  bool listening = within_ten_seconds([&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      auto name = entry.path().filename().string();
      // The lock file shares the wayland- prefix, so it is excluded; is_socket confirms the socket
      // exists.
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
        display_ = name;
        return true;
      }
    }
    return false;
  });
  // The environment is changed only once sway listens, so a failed start leaves it untouched.
  if (!listening) return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
  ::unsetenv("DISPLAY");
}

HeadlessSway::~HeadlessSway() {
  // The compositor goes before its folder.
  terminate(compositor_);
  ::unsetenv("WAYLAND_DISPLAY");
}

ShellResult run_shell(const std::string& command) {
  TempDir folder;
  const auto output = folder / "output";
  // Standard output goes to a file in the temporary folder; the path sits in single quotes.
  auto child = ChildProcess::spawn("sh", {"-c", command + " > '" + output.string() + "'"});
  // A failed spawn or wait gives an empty result.
  if (!child) return {};
  auto status = child->wait();
  if (!status) return {};
  return {*status, read_file(output)};
}

std::optional<ChildProcess> start_with_input(const std::filesystem::path& input,
                                             const std::string& command) {
  // exec replaces the shell, so the returned process is the command itself, reading the file.
  auto child = ChildProcess::spawn("sh", {"-c", "exec " + command + " < '" + input.string() + "'"},
                                   {.output = ChildStdio::null_device,
                                    .error = ChildStdio::null_device});
  if (!child) return std::nullopt;
  return std::move(*child);
}

std::string write_large_text(const std::filesystem::path& file, size_t size, size_t start) {
  std::string block;
  // Numbered lines with multi-byte characters are added until the block reaches at least 1 MiB.
  for (int line = 0; block.size() < (1 << 20); ++line) {
    block += "Zeile " + std::to_string(line) + ": grüße ✓ 😀\n";
  }
  std::ofstream out(file, std::ios::binary);
  // Whole blocks are written, so the file is size rounded up to a multiple of the block size; a
  // size of 1 writes one block.
  for (size_t written = 0; written < size; written += block.size()) out << block;
  std::string head;
  while (head.size() < start) head += block;
  // Returns the first start bytes of the content, which can end inside a multi-byte character.
  return head.substr(0, start);
}

size_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux, hence the factor 1024.
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

size_t threads_named(const std::string& name) {
  size_t count = 0;
  std::error_code error;
  // The error code form makes a missing /proc/self/task count 0 instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // comm holds the thread name followed by a newline.
    if (read_file(task.path() / "comm") == name + "\n") ++count;
  }
  return count;
}

}  // namespace corvane::test
