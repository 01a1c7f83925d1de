/*
 * Points descriptor 2 at an anonymous memory file from construction until destruction, then
 * restores the duplicate saved beforehand; text() reads that file from offset 0, so it returns
 * every byte written in between.
 */
#pragma once
// Collects what this process writes to standard error while it lives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace corvane::test {

class StderrCapture {
 public:
  StderrCapture() : file_(::memfd_create("stderr-capture", MFD_CLOEXEC)), saved_(::dup(2)) {
    // Flushes first so that output buffered before the capture still goes to the old stream.
    std::fflush(stderr);
    ::dup2(file_, 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }

  std::string text() const {
    std::string all;
    char buffer[4096];
    for (off_t offset = 0;;) {
      ssize_t got = ::pread(file_, buffer, sizeof buffer, offset);
      if (got <= 0) return all;
      all.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
  }

 private:
  int file_;
  int saved_;
};

}  // namespace corvane::test
