// The X11 clipboard against a real X server (Xvfb) with xclip as the other
// program: both directions, large texts incrementally, and what we set
// staying available after the call has returned; a huge clipboard read
// only as far as the cut needs, an owner that answers late, and a process
// out of threads.
#include "services/clipboard/x11_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstring>

#include "desktop_peers.hpp"
#include "services/clipboard/clipboard_worker_handle.hpp"
#include "services/clipboard/desktop_clipboard.hpp"
#include "stderr_capture.hpp"
#include "support/threadless_child.hpp"

namespace corvane {
namespace {

std::string long_text() {
  std::string text;
  while (text.size() < 70000) text += "line " + std::to_string(text.size()) + " ✓\n";
  text.resize(70000 - 3);
  return text + "€";
}

// What a read returns of a text: no more than the cut can use.
std::string readable(const std::string& text) { return text.substr(0, clipboard_read_limit); }

// Whether any program owns the clipboard, asked without asking it for text.
bool clipboard_owned() {
  auto* connection = xcb_connect(nullptr, nullptr);
  auto atom_cookie = xcb_intern_atom(connection, 0, 9, "CLIPBOARD");
  auto* atom = xcb_intern_atom_reply(connection, atom_cookie, nullptr);
  auto* owner = atom ? xcb_get_selection_owner_reply(
                           connection, xcb_get_selection_owner(connection, atom->atom), nullptr)
                     : nullptr;
  const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  std::free(atom);
  xcb_disconnect(connection);
  return owned;
}

std::string xclip_output() {
  return test::run_shell("timeout 5 xclip -o -selection clipboard 2>/dev/null").output;
}

class X11ClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.started()) << "Xvfb could not be started";
    auto opened = open_x11_clipboard();
    ASSERT_TRUE(opened) << opened.error().message;
    clipboard = std::move(*opened);
  }

  // xclip owns the clipboard with text until the test ends.
  void xclip_sets(const std::string& text) {
    test::write_file(files / "input", text);
    xclip = test::start_with_input(files / "input", "xclip -quiet -i -selection clipboard");
    ASSERT_TRUE(xclip) << "xclip could not be started";
    ASSERT_TRUE(test::within_ten_seconds([&] { return xclip_output() == text; }));
  }

  test::StderrCapture log;
  test::Xvfb xvfb;
  test::TempDir files;
  std::unique_ptr<ClipboardFacility> clipboard;
  std::optional<ChildProcess> xclip;
};

TEST_F(X11ClipboardTest, AnUnownedClipboardHoldsNoText) {
  auto read = clipboard->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ClipboardFailureKind::no_text);
}

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramCopied) {
  for (const auto& text : {std::string("grüße aus xclip"), long_text()}) {
    xclip_sets(text);
    auto read = clipboard->read_text();
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, readable(text));
    xclip.reset();
  }
}

TEST_F(X11ClipboardTest, ServesWhatWeSetToOtherProgramsAfterTheCallReturned) {
  for (const auto& text : {std::string("from the KVM ✓"), long_text()}) {
    ASSERT_TRUE(clipboard->write_text(text));
    EXPECT_EQ(xclip_output(), text);
    // And again: serving does not end with the first reader.
    EXPECT_EQ(xclip_output(), text);
  }
}

TEST_F(X11ClipboardTest, ASecondClientReadsALargeTextIncrementally) {
  // Both ends of an INCR transfer are ours here; xclip hands a text of
  // this size over in one piece.
  auto other = open_x11_clipboard();
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(clipboard->write_text(long_text()));
  auto read = (*other)->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, readable(long_text()));
  // Reading our own text goes through the server as well.
  read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, readable(long_text()));
  // Leaving the rest unread ends the transfer on the serving side, which
  // serves the next reader from the start.
  read = (*other)->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, readable(long_text()));
}

TEST_F(X11ClipboardTest, AnotherProgramTakingTheClipboardOverIsWhatWeReadNext) {
  ASSERT_TRUE(clipboard->write_text("ours"));
  xclip_sets("theirs");
  auto read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "theirs");
}

TEST_F(X11ClipboardTest, TheWorkerOnTheDesktopKeepsServingAfterTheRequest) {
  clipboard.reset();
  auto worker = std::make_shared<ClipboardWorkerHandle>(open_desktop_clipboard);
  EXPECT_TRUE(worker->probe());
  EXPECT_EQ(worker->set("set through the worker"), clipboard_status::done);
  EXPECT_EQ(xclip_output(), "set through the worker");
  xclip_sets("copied elsewhere");
  auto answer = worker->get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, clipboard_status::done);
  EXPECT_EQ(answer->text, "copied elsewhere");
}

TEST_F(X11ClipboardTest, AHugeClipboardIsReadOnlyAsFarAsTheCutNeeds) {
  const auto start = test::write_large_text(files / "huge", 200u << 20, clipboard_read_limit);
  xclip = test::start_with_input(files / "huge", "xclip -quiet -i -selection clipboard");
  ASSERT_TRUE(xclip) << "xclip could not be started";
  ASSERT_TRUE(test::within_ten_seconds(clipboard_owned));

  // Through the worker: answered in time with the cut text, the worker
  // kept (no second one started), and the process never near holding the
  // whole text.
  const auto peak_before = test::peak_resident_bytes();
  const auto workers_before = test::threads_named("clipboard");
  ClipboardWorkerHandle worker(open_desktop_clipboard);
  auto answer = worker.get();
  ASSERT_TRUE(answer);
  EXPECT_LE(test::threads_named("clipboard"), workers_before + 1);
  auto expected = start;
  cut_on_character_boundary(expected);
  EXPECT_EQ(answer->status, clipboard_status::done);
  EXPECT_TRUE(answer->truncated);
  EXPECT_EQ(answer->text, expected);
  EXPECT_LT(test::peak_resident_bytes() - peak_before, 32u << 20);
  EXPECT_EQ(log.text().find("replacing it"), std::string::npos) << log.text();

  // xclip answers nobody else while it sends, and cannot be told to stop:
  // it is not left waiting for the rest to be taken, and serves again once
  // it is through.
  EXPECT_TRUE(test::within_ten_seconds([&] {
    auto read = clipboard->read_text();
    return read && *read == start;
  }));
}

TEST_F(X11ClipboardTest, AnAnswerThatComesTooLateIsNeverTakenForALaterRead) {
  // The owner answers each request only when the next one arrives.
  auto owner = ChildProcess::spawn(LATE_X11_OWNER, {},
                                   {.input = ChildStdio::null_device,
                                    .output = ChildStdio::null_device,
                                    .error = ChildStdio::null_device});
  ASSERT_TRUE(owner) << std::strerror(owner.error());
  ASSERT_TRUE(test::within_ten_seconds(clipboard_owned));
  for (int request = 1; request <= 3; ++request) {
    auto read = clipboard->read_text();
    ASSERT_FALSE(read) << "read " << request << " took \"" << *read << "\"";
    EXPECT_EQ(read.error().text, "the clipboard owner did not answer");
  }
}

TEST_F(X11ClipboardTest, WithoutAThreadToServeFromTheClipboardIsUnavailableAndTheProcessGoesOn) {
  const int status = test::run_where_threads_cannot_start([] {
    auto opened = open_x11_clipboard();
    if (opened) return 1;
    return opened.error().message.starts_with("cannot start the X11 clipboard thread: ") ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace corvane
