#include "video/display/display_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "loop/stand_in.hpp"
#include "loop/stderr_capture.hpp"
#include "support/simulated_clock.hpp"
#include "video/display/x11_layout.hpp"
#include "video/display_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

Display display(const std::string& connector, uint32_t connector_id, int32_t x, int32_t y,
                uint32_t active = 1, uint32_t width = 1920, uint32_t height = 1080) {
  return {"card0", connector,
          fake_display(connector_id, connector_id, connector, width, height, active, x, y)};
}

std::string reference_name(const std::vector<Display>& displays, const std::string& capture) {
  auto reference = reference_display(displays, "card0-" + capture);
  return reference ? reference->connector : "";
}

TEST(ReferenceDisplay, PrefersTheDisplayAtTheOriginOverTheFirstOne) {
  struct Case {
    const char* what;
    std::vector<Display> displays;
    std::string capture;
    std::string reference;
  };
  for (const Case& c : std::vector<Case>{
           {"a panel at the origin beats a monitor listed first",
            {display("DP-1", 1, 1920, 0), display("HDMI-A-1", 2, 3840, 0),
             display("eDP-1", 3, 0, 0)},
            "HDMI-A-1", "eDP-1"},
           {"the first one when it is at the origin",
            {display("DP-1", 1, 0, 0), display("DP-2", 2, 0, 0), display("HDMI-A-1", 3, 1920, 0)},
            "HDMI-A-1", "DP-1"},
           {"the first one when none is at the origin",
            {display("DP-1", 1, 1920, 0), display("DP-2", 2, 3840, 0),
             display("HDMI-A-1", 3, 0, 600)},
            "HDMI-A-1", "DP-1"},
           {"the capture display's own origin does not count",
            {display("DP-1", 1, 1920, 0), display("HDMI-A-1", 2, 0, 0)}, "HDMI-A-1", "DP-1"},
           {"a sleeping display at the origin is no reference",
            {display("DP-1", 1, 1920, 0), display("eDP-1", 2, 0, 0, 0),
             display("HDMI-A-1", 3, 0, 0)},
            "HDMI-A-1", "DP-1"},
           {"nothing else online",
            {display("DP-1", 1, 0, 0, 0), display("HDMI-A-1", 2, 0, 0)}, "HDMI-A-1", ""},
       }) {
    EXPECT_EQ(reference_name(c.displays, c.capture), c.reference) << c.what;
  }
}

TEST(X11Layout, PlacingArgumentsOfBothLayouts) {
  Display reference = display("eDP-1", 1, 0, 0, 1, 2560, 1600);
  EXPECT_EQ(placing_arguments("HDMI-1", "eDP-1", reference, layout_right_of),
            (std::vector<std::string>{"--output", "HDMI-1", "--right-of", "eDP-1"}));
  EXPECT_EQ(placing_arguments("HDMI-1", "eDP-1", reference, layout_mirror),
            (std::vector<std::string>{"--output", "HDMI-1", "--same-as", "eDP-1", "--scale-from",
                                      "2560x1600"}));
}

TEST(X11Layout, ASelectedDisplayThatLeftTheListIsUnavailable) {
  std::vector<Display> displays{display("DP-1", 1, 0, 0)};
  auto placed = lay_out_x11(displays, "card0-HDMI-A-1", displays[0], layout_right_of);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message, "selected display is unavailable");
}

// The video service's side of the waits, on simulated time: serving moves
// the clock and runs whatever the test scheduled for that moment.
class FakeWaits final : public VideoWaits {
 public:
  Clock& clock() override { return time; }
  Result<> serve(Clock::duration length) override {
    ++serves;
    if (serve_error) return fail(*serve_error);
    if (ending && returns_at_once) return {};
    // Like the real one, it returns early when something happens.
    auto until = time.elapsed() + length;
    if (!scheduled.empty()) until = std::clamp(scheduled.begin()->first, time.elapsed(), until);
    time.advance(until - time.elapsed());
    while (!scheduled.empty() && scheduled.begin()->first <= time.elapsed()) {
      auto action = std::move(scheduled.begin()->second);
      scheduled.erase(scheduled.begin());
      action();
    }
    return {};
  }
  bool session_ending() override { return ending; }
  std::optional<std::string> worker_failure() override { return failure; }
  std::optional<std::string> capture_display_setting() override {
    if (setting.empty()) return std::nullopt;
    return setting;
  }

  // Runs action in the first serve that reaches at.
  void at(Clock::duration when, std::function<void()> action) {
    scheduled.emplace(when, std::move(action));
  }

  test::SimulatedClock time;
  int serves = 0;
  bool ending = false;
  // Once the session ends, serving returns at once and no time passes.
  bool returns_at_once = false;
  std::optional<std::string> failure;
  std::string setting;  // empty: the KVM asks for no display
  std::optional<std::string> serve_error;
  std::multimap<Clock::duration, std::function<void()>> scheduled;
};

class DisplayLayout : public test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // A display on the named card; the entry stays valid for the test, so
  // that a test can change its mode later.
  DisplayInfo& show(const std::string& card_name, const std::string& connector,
                    uint32_t connector_id, uint32_t width, uint32_t height, int32_t x, int32_t y,
                    uint32_t active = 1) {
    auto [device, added] = cards_.try_emplace(card_name, nullptr);
    if (added) device->second = &card(card_name);
    add_fake_display(*device->second,
                     fake_display(connector_id, connector_id + 100, connector, width, height,
                                  active, x, y));
    return device->second->displays[device->second->count - 1];
  }

  // The computer of most cases: an external monitor listed first, the
  // KVM's display, and a laptop panel at the origin.
  DisplayInfo& laptop_with_kvm() {
    show("card0", "DP-1", 40, 1920, 1080, 4480, 0);
    DisplayInfo& kvm = show("card0", "HDMI-A-1", 34, 1920, 1080, 2560, 0);
    show("card0", "eDP-1", 39, 2560, 1600, 0, 0);
    kvm_edid("card0-HDMI-A-1");
    return kvm;
  }

  // xrandr as the only program on PATH: --props prints props; placing
  // writes placing_error on standard error and exits with placing_status.
  void stand_in_xrandr(const std::string& props, int placing_status = 0,
                       const std::string& placing_error = "", const std::string& extra = "") {
    test::write_file(files_ / "props", props);
    test::write_file(files_ / "placing-error", placing_error);
    xrandr_.add("xrandr", "if [ \"$1\" = --props ]; then cat " + (files_ / "props").string() +
                              "; " + extra + " exit 0; fi\ncat " +
                              (files_ / "placing-error").string() + " >&2\nexit " +
                              std::to_string(placing_status));
  }
  std::vector<std::string> xrandr_args() const { return xrandr_.args("xrandr"); }
  size_t xrandr_calls() const { return xrandr_.calls("xrandr"); }

  std::string laptop_props() const {
    return "Screen 0: minimum 320 x 200, current 6400 x 1600, maximum 16384 x 16384\n"
           "eDP-1 connected primary 2560x1600+0+0 (normal left inverted right) 300mm x 190mm\n"
           "\tCONNECTOR_ID: 39 \n\t\tsupported: 39\n   2560x1600     60.00*+\n"
           "DP-1 connected 1920x1080+4480+0 (normal left inverted right) 530mm x 300mm\n"
           "\tCONNECTOR_ID: 40 \n\t\tsupported: 40\n   1920x1080     60.00*+\n"
           "HDMI-1 connected 1920x1080+2560+0 (normal left inverted right) 0mm x 0mm\n"
           "\tCONNECTOR_ID: 34 \n\t\tsupported: 34\n   1920x1080     60.00*+\n";
  }

  // The selected name, "" for none, or the error.
  std::string outcome(const Result<std::optional<Display>>& result) const {
    if (!result) return result.error().message;
    return *result ? (*result)->name() : "";
  }

  Result<std::optional<Display>> lay_out(uint8_t layout, uint32_t width = 1920,
                                         uint32_t height = 1080) {
    request.layout = layout;
    request.width = width;
    request.height = height;
    request.reselection_deadline = &deadline;
    request.relayout = true;
    return select_and_lay_out(selection, request, waits, root());
  }

  FakeWaits waits;
  DisplaySelection selection;
  LayoutRequest request;
  std::optional<Clock::time_point> deadline;
  test::StderrCapture log;

  // No displays, no cards: for a table whose cases each build their own.
  void fresh_computer() {
    std::filesystem::remove_all(drm());
    DisplayFixture::SetUp();
    cards_.clear();
  }

 private:
  std::map<std::string, FakeDevice*> cards_;
  std::string saved_path_;
  test::StandIns xrandr_;
  test::TempDir files_;
};

TEST_F(DisplayLayout, NotFoundAfterTenSecondsNamesEveryDisplay) {
  show("card0", "DP-1", 1, 1920, 1080, 0, 0);
  show("card0", "HDMI-A-1", 2, 1280, 720, -1280, 0, 0);
  auto result = await_capture_display(selection, waits, root());
  EXPECT_EQ(outcome(result),
            "KVM display not found; detected: card0-DP-1=1920x1080 origin=(0, 0) primary=true "
            "online=true, card0-HDMI-A-1=1280x720 origin=(-1280, 0) primary=false online=false");
  EXPECT_EQ(waits.time.elapsed(), capture_display_wait);
  EXPECT_EQ(waits.serves, 40);  // one look every 250 ms
}

TEST_F(DisplayLayout, TakesTheKvmDisplayOnceItLightsUp) {
  show("card0", "DP-1", 1, 1920, 1080, 0, 0);
  DisplayInfo& kvm = show("card0", "HDMI-A-1", 2, 1920, 1080, 1920, 0, 0);
  kvm_edid("card0-HDMI-A-1");
  waits.at(3s, [&] { kvm.active = 1; });
  auto result = await_capture_display(selection, waits, root());
  EXPECT_EQ(outcome(result), "card0-HDMI-A-1");
  EXPECT_EQ(waits.time.elapsed(), 3s);
  EXPECT_EQ(selection.selected, "card0-HDMI-A-1");
  EXPECT_EQ(log.text(),
            "capture display selected: card0-DP-1=1920x1080 origin=(0, 0) primary=true "
            "online=true, card0-HDMI-A-1=1920x1080 origin=(1920, 0) primary=false online=true\n");
}

TEST_F(DisplayLayout, FollowsTheKvmsCaptureDisplaySetting) {
  show("card0", "DP-1", 1, 1920, 1080, 0, 0);
  show("card0", "HDMI-A-1", 2, 1920, 1080, 1920, 0);
  kvm_edid("card0-HDMI-A-1");
  waits.setting = "card0-DP-1";
  EXPECT_EQ(outcome(await_capture_display(selection, waits, root())), "card0-DP-1");
  EXPECT_EQ(selection.requested, "card0-DP-1");
  waits.setting.clear();
  EXPECT_EQ(outcome(await_capture_display(selection, waits, root())), "card0-HDMI-A-1");
}

TEST_F(DisplayLayout, TheWaitEndsWithTheSessionOrItsErrors) {
  show("card0", "DP-1", 1, 1920, 1080, 0, 0);  // no KVM display: it would wait
  struct Case {
    const char* what;
    std::function<void(FakeWaits&)> arrange;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"session ending", [](FakeWaits& session) { session.ending = true; }, ""},
           {"session ending, serving returns at once",
            [](FakeWaits& session) { session.ending = session.returns_at_once = true; }, ""},
           {"worker failure",
            [](FakeWaits& session) { session.failure = "USB write failed: No such device"; },
            "USB write failed: No such device"},
           {"serving fails",
            [](FakeWaits& session) { session.serve_error = "the KVM sent a bad frame"; },
            "the KVM sent a bad frame"},
       }) {
    FakeWaits session;
    session.at(1100ms, [&] { c.arrange(session); });
    EXPECT_EQ(outcome(await_capture_display(selection, session, root())), c.outcome) << c.what;
    EXPECT_LT(session.time.elapsed(), 2s) << c.what;
  }
}

TEST_F(DisplayLayout, SeveralKvmDisplaysOrAListingErrorEndTheWaitAtOnce) {
  show("card0", "DP-1", 1, 1920, 1080, 0, 0);
  show("card0", "HDMI-A-1", 2, 1920, 1080, 1920, 0);
  kvm_edid("card0-DP-1");
  kvm_edid("card0-HDMI-A-1");
  EXPECT_TRUE(outcome(await_capture_display(selection, waits, root()))
                  .starts_with("multiple KVM displays: card0-DP-1=1920x1080"));
  std::filesystem::remove_all(drm());
  EXPECT_TRUE(outcome(await_capture_display(selection, waits, root())).starts_with("cannot read "));
  EXPECT_EQ(waits.serves, 0);
}

TEST_F(DisplayLayout, WithoutRelayoutOnlySelectsAndSettlesTheDeadline) {
  laptop_with_kvm();
  stand_in_xrandr(laptop_props());
  deadline = waits.time.now();
  request.reselection_deadline = &deadline;
  EXPECT_EQ(outcome(select_and_lay_out(selection, request, waits, root())), "card0-HDMI-A-1");
  EXPECT_FALSE(deadline.has_value());
  EXPECT_EQ(xrandr_calls(), 0u);
}

TEST_F(DisplayLayout, PlacesTheKvmDisplayAgainstThePanel) {
  laptop_with_kvm();
  stand_in_xrandr(laptop_props());
  EXPECT_EQ(outcome(lay_out(layout_right_of)), "card0-HDMI-A-1");
  EXPECT_EQ(xrandr_args(), (std::vector<std::string>{"--props", "--output", "HDMI-1",
                                                     "--right-of", "eDP-1"}));
  stand_in_xrandr(laptop_props());
  EXPECT_EQ(outcome(lay_out(layout_mirror)), "card0-HDMI-A-1");
  EXPECT_EQ(xrandr_args(), (std::vector<std::string>{"--props", "--output", "HDMI-1", "--right-of",
                                                     "eDP-1", "--props", "--output", "HDMI-1",
                                                     "--same-as", "eDP-1", "--scale-from",
                                                     "2560x1600"}));
  EXPECT_EQ(log.count("requested display layout not applied"), 0u);
}

TEST_F(DisplayLayout, ALayoutThatFailsIsLoggedAndTheDisplayStillCaptured) {
  std::string without_kvm = laptop_props().substr(0, laptop_props().find("HDMI-1"));
  std::string without_panel = laptop_props().substr(laptop_props().find("\nDP-1 connected") + 1);
  struct Case {
    const char* what;
    std::string props;
    int status;
    std::string error;
    std::string extra;
    std::string line;
  };
  laptop_with_kvm();
  for (const Case& c : std::vector<Case>{
           {"xrandr refuses", laptop_props(), 1, "\n  X Error of failed request:  BadMatch \n", "",
            "xrandr could not place HDMI-1: X Error of failed request:  BadMatch"},
           {"its error text is not UTF-8", laptop_props(), 1, "bad \xff output\n", "",
            "xrandr could not place HDMI-1: bad \xEF\xBF\xBD output"},
           {"xrandr is gone by the placing call", laptop_props(), 0, "", "rm \"$0\";",
            "could not run xrandr; display layout requires X11: No such file or directory"},
           {"no X server", "", 0, "", "echo \"Can't open display \" >&2; exit 1;",
            "desktop does not support X11 display layout changes"},
           {"no output drives the KVM display", without_kvm, 0, "", "",
            "desktop does not support X11 display layout changes"},
           {"two outputs claim the KVM display",
            laptop_props() + "HDMI-2 connected\n\tCONNECTOR_ID: 34\n", 0, "", "",
            "desktop does not support X11 display layout changes"},
           {"no output drives the panel", without_panel, 0, "", "",
            "reference display has no X11 output"},
       }) {
    std::string line = "requested display layout not applied: " + c.line + "\n";
    size_t before = log.count(line);
    stand_in_xrandr(c.props, c.status, c.error, c.extra);
    EXPECT_EQ(outcome(lay_out(layout_right_of)), "card0-HDMI-A-1") << c.what;
    EXPECT_EQ(log.count(line), before + 1) << c.what;
  }
}

TEST_F(DisplayLayout, AnXrandrThatHangsIsGivenUpAtItsTimeLimit) {
  stand_in_xrandr(laptop_props(), 0, "", "exec sleep 30;");
  std::vector<Display> displays{display("eDP-1", 39, 0, 0), display("HDMI-A-1", 34, 2560, 0)};
  auto placed = lay_out_x11(displays, "card0-HDMI-A-1", displays[0], layout_right_of, 200ms);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message, "xrandr did not finish within 200 ms");
}

TEST_F(DisplayLayout, WithoutXrandrTheSystemsReasonIsLogged) {
  laptop_with_kvm();
  test::TempDir nothing;
  ::setenv("PATH", nothing.path().c_str(), 1);
  EXPECT_EQ(outcome(lay_out(layout_right_of)), "card0-HDMI-A-1");
  EXPECT_EQ(log.count("requested display layout not applied: No such file or directory\n"), 1u);
}

TEST_F(DisplayLayout, NoXrandrCallWhenNothingElseIsLit) {
  show("card0", "DP-1", 40, 1920, 1080, 0, 0, 0);
  show("card0", "HDMI-A-1", 34, 1280, 720, 0, 0);
  kvm_edid("card0-HDMI-A-1");
  stand_in_xrandr(laptop_props());
  deadline = waits.time.now() + 10s;
  EXPECT_EQ(outcome(lay_out(layout_right_of)), "card0-HDMI-A-1");
  EXPECT_EQ(xrandr_calls(), 0u);
  EXPECT_EQ(waits.time.elapsed(), 0s);
  EXPECT_EQ(log.count("\n"), 1u);  // only the selection line
}

TEST_F(DisplayLayout, ConnectorIdsSharedAcrossGpusSkipTheLayout) {
  struct Case {
    const char* what;
    std::string connector;
    uint32_t connector_id;
    uint32_t active;
  };
  for (const Case& c : std::vector<Case>{
           {"the KVM display's id on a second GPU", "DP-7", 34, 1},
           {"the panel's id on a second GPU, even asleep", "DP-8", 39, 0},
       }) {
    fresh_computer();
    laptop_with_kvm();
    show("card1", c.connector, c.connector_id, 1920, 1080, 9000, 0, c.active);
    stand_in_xrandr(laptop_props());
    size_t before = log.count("ambiguous");
    EXPECT_EQ(outcome(lay_out(layout_right_of)), "card0-HDMI-A-1") << c.what;
    EXPECT_EQ(log.count("requested display layout not applied: X11 layout has ambiguous "
                        "connector identifiers across GPUs\n"),
              before + 1)
        << c.what;
    EXPECT_EQ(xrandr_calls(), 0u) << c.what;
  }
}

TEST_F(DisplayLayout, TheDesktopAdoptsTheRequestedSize) {
  DisplayInfo& kvm = laptop_with_kvm();
  stand_in_xrandr(laptop_props());
  deadline = waits.time.now() + 10s;
  waits.at(1500ms, [&] {
    kvm.width = 1280;
    kvm.height = 720;
  });
  auto result = lay_out(layout_right_of, 1280, 720);
  ASSERT_EQ(outcome(result), "card0-HDMI-A-1");
  EXPECT_EQ((*result)->info.width, 1280u);  // configured at the size it has now
  EXPECT_EQ(log.count("capture display card0-HDMI-A-1 has 1280x720 after 1500 ms\n"), 1u);
  EXPECT_EQ(log.count(" kept "), 0u);
  EXPECT_EQ(waits.time.elapsed(), 1500ms);
}

TEST_F(DisplayLayout, ADesktopThatKeepsItsModeIsNamedOnceAtTheDeadline) {
  laptop_with_kvm();
  stand_in_xrandr(laptop_props());
  deadline = waits.time.now() + 10s;
  auto result = lay_out(layout_right_of, 1280, 720);
  ASSERT_EQ(outcome(result), "card0-HDMI-A-1");
  EXPECT_EQ((*result)->info.width, 1920u);
  EXPECT_EQ(log.count("capture display card0-HDMI-A-1 kept 1920x1080; the desktop did not adopt "
                      "1280x720\n"),
            1u);
  EXPECT_EQ(log.count(" has "), 0u);
  EXPECT_EQ(waits.time.elapsed(), 10s);
}

TEST_F(DisplayLayout, WhenTheAdoptionCheckRuns) {
  laptop_with_kvm();
  struct Case {
    const char* what;
    uint8_t layout;
    uint32_t width;
    std::optional<std::chrono::seconds> deadline;  // from now
    const char* setting;  // null: none
    std::string line;     // "" for none
  };
  const std::string kept = "capture display card0-HDMI-A-1 kept 1920x1080; the desktop did not "
                           "adopt 1280x1080\n";
  for (const Case& c : std::vector<Case>{
           {"no deadline: the size is looked at once", layout_right_of, 1280, {}, nullptr, kept},
           {"no deadline, the size is there", layout_right_of, 1920, {}, nullptr,
            "capture display card0-HDMI-A-1 has 1920x1080 after 0 ms\n"},
           {"a deadline that passed is cleared first", layout_right_of, 1280, 0s, nullptr, kept},
           {"not the KVM's display", layout_right_of, 1280, 10s, "card0-DP-1", ""},
           {"mirrored while other displays stay lit", layout_mirror, 1280, 10s, nullptr, ""},
       }) {
    FakeWaits session;
    std::optional<Clock::time_point> until;
    if (c.deadline) until = session.time.now() + *c.deadline;
    if (c.setting) session.setting = c.setting;
    stand_in_xrandr(laptop_props());
    size_t lines = log.count("\n");
    DisplaySelection fresh;
    auto result = select_and_lay_out(
        fresh, {.layout = c.layout, .width = c.width, .height = 1080,
                .reselection_deadline = &until, .relayout = true},
        session, root());
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(session.time.elapsed(), 0s) << c.what;
    std::string added = log.text();
    for (size_t i = 0; i < lines; ++i) added = added.substr(added.find('\n') + 1);
    // Two selection lines (before and after placing), then the check's.
    EXPECT_EQ(log.count("\n"), lines + (c.line.empty() ? 2 : 3)) << c.what << added;
    if (!c.line.empty()) {
      EXPECT_TRUE(added.ends_with(c.line)) << c.what << added;
    }
  }
}

TEST_F(DisplayLayout, TheAdoptionWaitEndsWithTheSession) {
  laptop_with_kvm();
  stand_in_xrandr(laptop_props());
  deadline = waits.time.now() + 10s;
  waits.at(1s, [&] { waits.failure = "USB write failed: Broken pipe"; });
  EXPECT_EQ(outcome(lay_out(layout_right_of, 1280, 720)), "USB write failed: Broken pipe");
  EXPECT_EQ(waits.time.elapsed(), 1s);
  waits.failure.reset();
  waits.at(2s, [&] { waits.ending = true; });
  EXPECT_EQ(outcome(lay_out(layout_right_of, 1280, 720)), "");
  EXPECT_EQ(log.count(" kept "), 0u);
}

}  // namespace
}  // namespace corvane
