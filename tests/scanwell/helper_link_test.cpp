// The library's link to its helper, driven directly so that a helper that
// stops answering can be given a short bound: it is killed and reaped, the
// request fails with ETIMEDOUT, and the next request starts a new helper.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_planes.hpp"
#include "helper_link.hpp"

namespace scanwell_test {
namespace {

using namespace std::chrono_literals;
using scanwell::HelperLink;

class HelperLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/scanwell-link-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    device_ = directory_ + "/card0";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Truncating drops the previous round's lines, so a newly started helper reads only the lines
  // written here.
  void script(const std::vector<std::string>& lines) {
    std::ofstream file(device_, std::ios::trunc);
    for (const auto& line : lines) file << line << "\n";
  }

  // Each helper that starts appends one "started pid=N" line, so the size of the result is the
  // number of helpers started. 12 is the length of "started pid=", and atoi stops at the next
  // space: "started pid=4321 argc=2" gives 4321.
  std::vector<pid_t> helper_pids() const {
    std::vector<pid_t> pids;
    std::ifstream file(device_ + ".log");
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with("started pid=")) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 12)));
    }
    return pids;
  }

  std::string directory_;
  std::string device_;
};

TEST_F(HelperLinkTest, AHelperThatStopsAnsweringIsKilledAndTheNextRequestStartsAnother) {
  // "hang" never sends anything. "stall 16 16 64" sends a pixel reply that promises 64 * 16 = 1024
  // bytes and then sends none of them. The 200 ms bound must therefore end a wait for the reply
  // and also a wait for its pixels.
  const char* stuck_lines[] = {"hang", "stall 16 16 64"};
  for (const char* stuck : stuck_lines) {
    SCOPED_TRACE(stuck);
    // Removing the log makes helper_pids count only this round's helpers.
    std::filesystem::remove(device_ + ".log");
    // Each new helper reads the script from its start.
    script({stuck});
    // HELPER_STANDIN is the helper program's path, and the expected error text repeats it.
    HelperLink link(HELPER_STANDIN, device_, 200ms);
    auto frame = link.request_frame(0);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code, -ETIMEDOUT);
    EXPECT_EQ(frame.error().message, std::string("capture helper ") + HELPER_STANDIN +
                                         " did not answer within 200 ms; it was ended and the next grab starts another");
    auto pids = helper_pids();
    ASSERT_EQ(pids.size(), 1u);
    // waitpid returns 0 for a live child and the pid for an unreaped one. Only a child that is
    // already gone gives -1 with ECHILD.
    EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1) << "killed and reaped";
    EXPECT_EQ(errno, ECHILD);

    // The link must start a new helper, which reads this line from the top of the rewritten
    // script.
    script({"dmabuf 16 16 64 0x34325258 0 1 1"});
    auto next = link.request_frame(0);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->reply.width, 16u);
    // A second "started" line shows that a second process answered the request.
    EXPECT_EQ(helper_pids().size(), 2u);
  }
}

TEST(FramePlanes, ComeFromTheFramebufferWhenItIsTheOneTheHelperDescribed) {
  constexpr std::uint32_t nv12 = 0x3231564E;
  constexpr std::uint64_t tiled = 0x0100000000000001;
  scanwell::FrameReply reply{};
  reply.width = 1920;
  reply.height = 1080;
  reply.pitch = 2048;
  reply.fourcc = nv12;
  reply.fb_id = 42;
  reply.modifier = tiled;

  drmModeFB2 framebuffer{};
  framebuffer.fb_id = 42;
  framebuffer.width = 1920;
  framebuffer.height = 1080;
  framebuffer.pixel_format = nv12;
  framebuffer.flags = DRM_MODE_FB_MODIFIERS;
  framebuffer.modifier = tiled;
  framebuffer.pitches[0] = 2048;
  framebuffer.pitches[1] = 2048;
  // The second plane's offset is taken from the framebuffer, not recomputed from the height: 2048
  // * 1088 and not 2048 * 1080.
  framebuffer.offsets[1] = 2048 * 1088;

  auto planes = scanwell::planes_of(framebuffer, reply);
  ASSERT_TRUE(planes);
  EXPECT_EQ(planes->count, 2u);
  EXPECT_EQ(planes->offsets, (std::array<std::uint32_t, 4>{0, 2048 * 1088, 0, 0}));
  EXPECT_EQ(planes->pitches, (std::array<std::uint32_t, 4>{2048, 2048, 0, 0}));
  EXPECT_EQ(planes->modifier, tiled);

  struct Case {
    const char* name;
    // change edits copies of the framebuffer and the reply. same says whether planes_of must still
    // accept the pair.
    void (*change)(drmModeFB2&, scanwell::FrameReply&);
    bool same;
  };
  const Case cases[] = {
      {"no modifiers flag: none", [](drmModeFB2& fb, scanwell::FrameReply& r) {
         fb.flags = 0;
         // Neither side carries a modifier here, so the pair still matches. By contrast, "modifier
         // flag lost" leaves the reply tiled and is rejected.
         r.modifier = scanwell::drm_format_mod_invalid;
       }, true},
      {"another size", [](drmModeFB2& fb, scanwell::FrameReply&) { fb.height = 720; }, false},
      {"another pitch", [](drmModeFB2& fb, scanwell::FrameReply&) { fb.pitches[0] = 4096; }, false},
      {"another format", [](drmModeFB2& fb, scanwell::FrameReply&) { fb.pixel_format = 0x34325258; }, false},
      {"another modifier", [](drmModeFB2& fb, scanwell::FrameReply&) { fb.modifier = 0; }, false},
      {"modifier flag lost", [](drmModeFB2& fb, scanwell::FrameReply&) { fb.flags = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drmModeFB2 changed = framebuffer;
    scanwell::FrameReply changed_reply = reply;
    c.change(changed, changed_reply);
    auto described = scanwell::planes_of(changed, changed_reply);
    EXPECT_EQ(described.has_value(), c.same);
    // Only the accepted case gets here. Without the modifiers flag the result is
    // drm_format_mod_invalid, even though framebuffer.modifier still holds the tiled value.
    if (described) {
      EXPECT_EQ(described->modifier, scanwell::drm_format_mod_invalid);
    }
  }
}

}  // namespace
}  // namespace scanwell_test
