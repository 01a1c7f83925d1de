// The USB access prompt with stand-in zenity and pkexec: when it asks,
// what each answer and each pkexec outcome leads to, and what it remembers.
#include "supervisor/usb_access_prompt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "in_process_usb.hpp"
#include "stand_in.hpp"
#include "stderr_capture.hpp"
#include "supervisor/linux_access.hpp"
#include "support/threadless_child.hpp"

namespace corvane {
namespace {

// Each case pairs a path with how the install command should show it. Paths made only of letters,
// digits and the characters in the second case stay bare. A space, an empty path or a quote brings
// single quotes, and a quote inside is written as '\''. A byte that is not valid UTF-8 comes out
// replaced.
TEST(InstallCommandText, QuotesOnlyWhatAShellWouldTakeApart) {
  struct Case {
    std::string path;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/corvane/corvane", "/opt/corvane/corvane"},
           {"/a/B9._-+:,@%=", "/a/B9._-+:,@%="},
           {"/home/a b/corvane", "'/home/a b/corvane'"},
           {"", "''"},
           {"/tmp/it's/corvane", "'/tmp/it'\\''s/corvane'"},
           {"/tmp/\xff/x", "'/tmp/\xef\xbf\xbd/x'"},
       }) {
    EXPECT_EQ(install_command_text(c.path), "sudo " + c.shown + " --install-linux-access")
        << c.path;
  }
}

// The apostrophe makes every expected command below go through the quoting rule, and command is
// what the fifth case above renders for this path.
constexpr const char* program = "/tmp/it's/corvane";
const std::string command = "sudo '/tmp/it'\\''s/corvane' --install-linux-access";
constexpr const char* denied = "permission denied opening the KVM";

class UsbAccessPromptTest : public testing::Test {
 protected:
  // The tests expect pkexec and the logged command to name program, which is the value given to
  // APPIMAGE here; the plugged device gives now() a snapshot holding one device.
  UsbAccessPromptTest() {
    ::setenv("APPIMAGE", program, 1);
    host->plug();
  }

  // Tests call this more than once to see what prompted carries from one call to the next.
  void prompt() { usb_access_prompt(denied, prompted, stop, environment); }

  void install_rule() {
    // The rule goes under the temporary root that the environment is given, and the tests treat
    // its presence as access already allowed.
    auto path = root / "etc/udev/rules.d/70-corvane.rules";
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, usb_rule_text);
  }

  CandidateSnapshot now() { return environment.snapshot(); }

  // The question's answer, then pkexec's body.
  void answer(const std::string& question, const std::string& installer) {
    // The question body runs only for a --question call; any other call, such as a --warning,
    // exits 0.
    programs.add("zenity", "case \"$1\" in --question) " + question + ";; esac; exit 0");
    programs.add("pkexec", installer);
  }

  test::StderrCapture log;
  test::TempDir root;
  std::shared_ptr<test::InProcessUsbHost> host =
      std::make_shared<test::InProcessUsbHost>(steady_clock());
  test::StandIns programs;
  test::YieldingClock clock;
  // environment is declared after root, host and clock because its initializer reads them, and
  // members are initialized in declaration order.
  UsbAccessEnvironment environment{[host = host] { return candidate_snapshot(*host); },
                                   root.path(), clock};
  PromptedDevices prompted;
  StopFlag stop = make_stop_flag();
};

// With the rule present, the prompt prints only the denial, asks nothing, leaves prompted as it
// was and waits at least two seconds on the clock.
TEST_F(UsbAccessPromptTest, WithTheRuleInstalledItOnlyLogsAndWaits) {
  answer("exit 0", "exit 0");
  install_rule();
  // A snapshot unlike now() shows that prompted is left alone rather than refreshed.
  prompted = CandidateSnapshot{{9, 9}};
  prompt();
  EXPECT_EQ(log.text(), std::string("corvane: ") + denied + "\n");
  EXPECT_EQ(programs.calls("zenity"), 0u);
  EXPECT_EQ(prompted, (CandidateSnapshot{{9, 9}}));
  EXPECT_GE(clock.elapsed(), std::chrono::seconds(2));
}

// Not Now (zenity exit 1) stores the current snapshot, so the same devices are not asked about
// again. A device at a new address makes the snapshot differ, and the question comes back.
TEST_F(UsbAccessPromptTest, NotNowIsRememberedUntilTheKvmsChange) {
  answer("exit 1", "exit 0");
  prompt();
  EXPECT_EQ(prompted, now());
  EXPECT_NE(log.text().find("corvane: USB access not allowed; to allow it, run: " + command +
                            "\n"),
            std::string::npos);
  prompt();
  EXPECT_EQ(programs.calls("zenity"), 1u);
  test::SimulatedDeviceConfig replugged;
  replugged.address = 7;
  host->plug(replugged);
  prompt();
  EXPECT_EQ(programs.calls("zenity"), 2u);
  EXPECT_EQ(programs.calls("pkexec"), 0u);
  auto args = programs.args("zenity");
  // The first twelve recorded arguments are the first question call's.
  std::vector<std::string> first(args.begin(), args.begin() + 12);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "--question", "--no-markup", "--width", "460", "--title",
                       "Allow USB access?", "--text",
                       "Corvane cannot open the KVM's USB device. This computer does not allow "
                       "it yet.\n\nTo allow it, select Allow USB Access and enter an "
                       "administrator password. This also installs the screen capture helper. "
                       "The KVM can show your screen after you log out and log in again.",
                       "--ok-label", "Allow USB Access", "--cancel-label", "Not Now"}));
}

TEST_F(UsbAccessPromptTest, WithoutADialogProgramItLogsTheCommandAndDoesNotAskAgain) {
  prompt();
  EXPECT_EQ(log.text(), std::string("corvane: ") + denied +
                            "\ncorvane: no dialog program found to ask for USB access; run: " +
                            command + "\n");
  EXPECT_EQ(prompted, now());
}

// pkexec gets the plain path, not the shell-quoted form, because it takes it as an argument and no
// shell parses it. Success empties prompted.
TEST_F(UsbAccessPromptTest, AllowRunsPkexecWithThePlainPathAndForgetsTheDevices) {
  answer("exit 0", "exit 0");
  prompted = CandidateSnapshot{{9, 9}};
  prompt();
  EXPECT_EQ(programs.args("pkexec"),
            (std::vector<std::string>{program, "--install-linux-access"}));
  EXPECT_EQ(log.text(), std::string("corvane: ") + denied + "\ncorvane: installed USB access\n");
  EXPECT_FALSE(prompted);
}

// Each pkexec outcome maps to its own reason. The snapshot is stored, and exactly one warning
// dialog carrying that reason and the command is added.
TEST_F(UsbAccessPromptTest, AFailedInstallIsExplainedAndWarnedAbout) {
  struct Case {
    std::string installer;
    std::string failure;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 126", "the password dialog was closed"},
           {"exit 127", "no administrator authorized it, or no password dialog could open"},
           {"exit 3", "the install failed (exit status: 3); the log has the reason"},
           {"kill -9 $$", "the install failed (signal: 9 (SIGKILL)); the log has the reason"},
       }) {
    answer("exit 0", c.installer);
    prompted.reset();
    const auto warnings_before = std::ranges::count(programs.args("zenity"), "--warning");
    prompt();
    EXPECT_NE(log.text().find("corvane: USB access not installed: " + c.failure + "; run: " +
                              command + "\n"),
              std::string::npos)
        << c.installer;
    EXPECT_EQ(prompted, now());
    auto args = programs.args("zenity");
    EXPECT_EQ(std::ranges::count(args, "--warning"), warnings_before + 1);
    EXPECT_EQ(std::ranges::count(args, "Corvane could not allow USB access: " + c.failure +
                                           ".\n\nTo allow it, run this command in a "
                                           "terminal:\n\n" +
                                           command),
              1);
  }
}

TEST_F(UsbAccessPromptTest, AWarningWithoutAThreadToWatchItIsTakenDownAndThePromptGoesOn) {
  programs.add("zenity", "case \"$1\" in --warning) exec sleep 30;; esac; exit 0");
  programs.add("pkexec", "exit 3");
  const int status = test::run_where_threads_cannot_start([this] {
    prompt();
    // The child's exit status carries the check, and status 0 means the snapshot was stored.
    return prompted == now() ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  // The warning may be gone before its stand-in has noted anything; if it
  // did, it is gone all the same.
  const pid_t last_dialog = programs.pid("zenity");
  EXPECT_TRUE(::kill(last_dialog, 0) == -1 && errno == ESRCH);
}

TEST_F(UsbAccessPromptTest, AnInstallThatPlacedTheRuleButFailedLaterIsReportedAsPartial) {
  auto rule = root / "etc/udev/rules.d/70-corvane.rules";
  std::filesystem::create_directories(rule.parent_path());
  test::write_file(root / "rule", usb_rule_text);
  // pkexec's own body puts the rule in place and then exits 1, so the rule exists although the
  // install failed. That is reported as partial, and prompted is emptied as on success.
  answer("exit 0", "cp " + (root / "rule").string() + " " + rule.string() + "; exit 1");
  prompt();
  EXPECT_NE(log.text().find("corvane: installed USB access, but not capture: the install failed "
                            "(exit status: 1); the log has the reason\n"),
            std::string::npos);
  EXPECT_FALSE(prompted);
}

TEST_F(UsbAccessPromptTest, WithoutPkexecTheFailureSaysSo) {
  programs.add("zenity", "exit 0");
  prompt();
  EXPECT_NE(log.text().find("corvane: USB access not installed: could not run pkexec: No such "
                            "file or directory; run: "),
            std::string::npos);
}

TEST_F(UsbAccessPromptTest, AStopOrTheRuleAppearingClosesTheQuestion) {
  answer("exec sleep 30", "exit 0");
  // Stopping comes last because the stop flag is never cleared once set.
  for (bool stopping : {false, true}) {
    prompted = CandidateSnapshot{{9, 9}};
    const auto before = programs.calls("zenity");
    std::thread asking([this] { prompt(); });
    // Waiting for this round's question makes the stop or the rule arrive while it is open.
    ASSERT_TRUE(test::eventually([&] { return programs.calls("zenity") > before; }));
    if (stopping) {
      stop->store(true);
    } else {
      install_rule();
    }
    asking.join();
    const pid_t pid = programs.pid("zenity");
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << stopping;
    EXPECT_FALSE(prompted);
    EXPECT_EQ(programs.calls("pkexec"), 0u);
    // Removing the rule lets the next round start without it.
    std::filesystem::remove(root / "etc/udev/rules.d/70-corvane.rules");
  }
}

}  // namespace
}  // namespace corvane
