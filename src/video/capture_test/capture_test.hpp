#pragma once
// corvane --capture-test: the whole capture-and-encode path without a KVM.
// It probes for a device that captures, picks a display, streams it into
// a raw Annex-B file for a while (changing the bit rate once if asked)
// and prints what the KVM would have been told.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/backend_choice.hpp"
#include "system/clock.hpp"
#include "video/kms/capture_failure.hpp"

namespace corvane {

// The machine the test runs on; tests replace it with a fixture tree.
struct CaptureTestMachine {
  std::filesystem::path root = "/";
  BackendTables backends = built_backends();
  std::function<std::expected<std::string, CaptureFailure>()> probe;  // empty: the process's
  Clock* clock = &steady_clock();
};

// args is the whole list, --capture-test first. 0 when the test ran its
// full time, 1 on every failure.
int run_capture_test(const std::vector<std::string>& args,
                     const CaptureTestMachine& machine = CaptureTestMachine{});

}  // namespace corvane
