/*
 * Runs sh scripts through run_captured and checks what it keeps of each stream, the wait status,
 * the per-stream byte limit, the time limit and the error for a program that cannot start.
 */
#include "system/captured_run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace corvane {
namespace {

TEST(CapturedRun, KeepsEachStreamAndTheWaitStatus) {
  struct Case {
    std::string script;
    size_t limit;
    std::string output;
    std::string error;
    int status;
  };
  // The fourth case expects these 300000 bytes whole on both streams, so captured_stream_limit
  // must be at least that large.
  const std::string full(300000, '\0');
  // Statuses are raw wait statuses: exit 3 appears as 3 << 8, and a kill appears as the signal
  // number itself.
  for (const Case& c : std::vector<Case>{
           {"printf 'out\\n'; printf 'err' >&2; exit 3", captured_stream_limit, "out\n", "err",
            3 << 8},
           // Standard input is the null device, not ours.
           {"cat; echo read", captured_stream_limit, "read\n", "", 0},
           // Far more than a pipe holds, on both streams: the rest is read
           // and dropped, so the program ends.
           {"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", 1000,
            std::string(1000, '\0'), std::string(1000, '\0'), 0},
           {"head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero", captured_stream_limit,
            full, full, 0},
           {"printf partial; kill -9 $$", captured_stream_limit, "partial", "", SIGKILL},
       }) {
    auto run = run_captured("sh", {"-c", c.script}, c.limit);
    ASSERT_TRUE(run.has_value()) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_EQ(run->error, c.error) << c.script;
    EXPECT_EQ(run->status, c.status) << c.script;
  }
}

TEST(CapturedRun, AProgramStillRunningAtItsTimeLimitIsKilled) {
  struct Case {
    const char* script;
    bool ends;
  };
  for (const Case& c : std::vector<Case>{
           {"printf quick", true},
           {"exec sleep 30", false},
           // Its streams closed, it is no longer watched through them.
           {"exec >&- 2>&-; exec sleep 30", false},
       }) {
    // A script expected to end gets 20 seconds so a slow machine still passes; a hanging one gets
    // 100 ms so the test stays short.
    auto limit = std::chrono::milliseconds(c.ends ? 20000 : 100);
    auto run = run_captured("sh", {"-c", c.script}, captured_stream_limit, limit);
    EXPECT_EQ(run.has_value(), c.ends) << c.script;
    if (!run) {
      // A timeout comes back as the error ETIMEDOUT, not as a status.
      EXPECT_EQ(run.error(), ETIMEDOUT) << c.script;
    }
  }
}

TEST(CapturedRun, AProgramThatIsNotThereIsTheStartsError) {
  auto run = run_captured("corvane-no-such-program", {});
  ASSERT_FALSE(run.has_value());
  // A failed start reports its errno, here ENOENT, instead of a status.
  EXPECT_EQ(run.error(), ENOENT);
}

}  // namespace
}  // namespace corvane
