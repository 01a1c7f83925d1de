// The Wayland clipboard against a real compositor (headless sway, which
// offers wlr-data-control) with wl-copy and wl-paste as the other
// programs: both directions, a huge clipboard read only as far as the cut
// needs, and a process out of threads.
#include "services/clipboard/wayland_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "desktop_peers.hpp"
#include "services/clipboard/clipboard_worker_handle.hpp"
#include "services/clipboard/desktop_clipboard.hpp"
#include "stderr_capture.hpp"
#include "support/threadless_child.hpp"

namespace corvane {
namespace {

// Each appended line carries the text's size so far, so no two lines are alike, and a three-byte
// ✓; the loop ends once the text reaches 70000 bytes, and the tests compare against its
// clipboard_read_limit prefix, so they hold whether or not it exceeds that limit.
std::string long_text() {
  std::string text;
  while (text.size() < 70000) text += "zeile " + std::to_string(text.size()) + " ✓\n";
  return text;
}

// The timeout keeps a stuck clipboard owner from hanging the test, --no-newline keeps the output
// byte for byte what was set, and with errors discarded and the status ignored an empty clipboard
// reads as an empty string.
std::string wl_paste_output() {
  return test::run_shell("timeout 5 wl-paste --no-newline 2>/dev/null").output;
}

// Members are built in declaration order and destroyed in reverse: log captures standard error
// before sway starts, sway is up before SetUp opens the clipboard against it, and wl-copy and the
// clipboard go away before the compositor stops.
class WaylandClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sway.started()) << "sway could not be started";
    // The desktop's opener picks Wayland when WAYLAND_DISPLAY is set.
    auto opened = open_desktop_clipboard();
    ASSERT_TRUE(opened) << opened.error().message;
    clipboard = std::move(*opened);
  }

  // Any earlier wl-copy is replaced by the assignment; the wait until wl-paste returns exactly the
  // text makes sure wl-copy owns the clipboard before the caller reads, so the read does not race
  // its start.
  void wl_copy_sets(const std::string& text) {
    test::write_file(files / "input", text);
    wl_copy = test::start_with_input(files / "input", "wl-copy --foreground");
    ASSERT_TRUE(wl_copy) << "wl-copy could not be started";
    ASSERT_TRUE(test::within_ten_seconds([&] { return wl_paste_output() == text; }));
  }

  test::StderrCapture log;
  test::HeadlessSway sway;
  test::TempDir files;
  std::unique_ptr<ClipboardFacility> clipboard;
  std::optional<ChildProcess> wl_copy;
};

TEST_F(WaylandClipboardTest, AnEmptyClipboardHoldsNoText) {
  auto read = clipboard->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ClipboardFailureKind::no_text);
}

TEST_F(WaylandClipboardTest, ReadsWhatAnotherProgramCopied) {
  for (const auto& text : {std::string("grüße aus wl-copy"), long_text()}) {
    wl_copy_sets(text);
    auto read = clipboard->read_text();
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, text.substr(0, clipboard_read_limit));
    // Stopping wl-copy ends its ownership before the next text is set.
    wl_copy.reset();
  }
}

TEST_F(WaylandClipboardTest, ServesWhatWeSetToOtherProgramsAfterTheCallReturned) {
  for (const auto& text : {std::string("from the KVM ✓"), long_text()}) {
    ASSERT_TRUE(clipboard->write_text(text));
    // The first wl-paste may come before the compositor has taken our offer, hence the wait; the
    // second read shows serving goes on after one reader.
    EXPECT_TRUE(test::within_ten_seconds([&] { return wl_paste_output() == text; }));
    EXPECT_EQ(wl_paste_output(), text);
    auto own = clipboard->read_text();
    ASSERT_TRUE(own) << own.error().text;
    EXPECT_EQ(*own, text.substr(0, clipboard_read_limit));
  }
}

TEST_F(WaylandClipboardTest, AnotherProgramTakingTheClipboardOverIsWhatWeReadNext) {
  ASSERT_TRUE(clipboard->write_text("ours"));
  wl_copy_sets("theirs");
  auto read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "theirs");
}

TEST_F(WaylandClipboardTest, AHugeClipboardIsReadOnlyAsFarAsTheCutNeeds) {
  // 200u << 20 is 209,715,200 bytes; write_large_text returns the first clipboard_read_limit of
  // them, and a direct read must equal that prefix exactly.
  const auto start = test::write_large_text(files / "huge", 200u << 20, clipboard_read_limit);
  wl_copy = test::start_with_input(files / "huge", "wl-copy --foreground");
  ASSERT_TRUE(wl_copy) << "wl-copy could not be started";
  ASSERT_TRUE(test::within_ten_seconds([&] {
    auto read = clipboard->read_text();
    return read && *read == start;
  }));
  auto again = clipboard->read_text();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, start);

  // Through the worker: answered in time with the cut text, the worker
  // kept (no second one started), and the process never near holding the
  // whole text.
  clipboard.reset();
  // Measured after the direct facility is dropped, so the peak below counts only what the worker's
  // read adds.
  const auto peak_before = test::peak_resident_bytes();
  const auto workers_before = test::threads_named("clipboard");
  ClipboardWorkerHandle worker(open_desktop_clipboard);
  auto answer = worker.get();
  ASSERT_TRUE(answer);
  EXPECT_LE(test::threads_named("clipboard"), workers_before + 1);
  auto expected = start;
  // The worker's text is the prefix trimmed to a whole character, unlike the raw prefix a direct
  // read returned above.
  cut_on_character_boundary(expected);
  EXPECT_EQ(answer->status, clipboard_status::done);
  EXPECT_TRUE(answer->truncated);
  EXPECT_EQ(answer->text, expected);
  // 32u << 20 is 33,554,432 bytes, far below the 200 MiB the owner serves.
  EXPECT_LT(test::peak_resident_bytes() - peak_before, 32u << 20);
  EXPECT_EQ(log.text().find("replacing it"), std::string::npos) << log.text();
}

TEST_F(WaylandClipboardTest, WithoutAThreadForItsEventsTheClipboardIsUnavailableAndTheProcessGoesOn) {
  // The lambda runs in a child where no thread can start; it exits 0 only for the expected failure
  // message, 1 if opening succeeded and 2 for any other error, and WIFEXITED separates these from
  // a crash.
  const int status = test::run_where_threads_cannot_start([] {
    auto opened = open_wayland_clipboard();
    if (opened) return 1;
    return opened.error().message.starts_with("cannot start the Wayland clipboard thread: ") ? 0
                                                                                             : 2;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace corvane
