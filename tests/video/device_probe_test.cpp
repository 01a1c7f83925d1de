// Finding the capture device: the order of the cards, the ranking of the
// failures when none opens, and the path remembered once found.
#include "video/kms/device_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "support/temp_dir.hpp"
#include "video/scripted_backend.hpp"

namespace corvane {
namespace {

using test::backend_script;
using test::scripted_backend;

struct ProbeCase {
  const char* name;
  std::map<std::string, int32_t> cards;  // present card -> open result
  const char* found;                     // "" when none opens
  CaptureFailure failure;
  std::vector<std::string> tried;  // in order
};

class DeviceProbeTest : public testing::TestWithParam<ProbeCase> {
 protected:
  void SetUp() override {
    ::unsetenv("CORVANE_ENCODER");
    backend_script() = test::BackendScript{};
    std::filesystem::create_directories(root.path() / "dev/dri");
  }
  void present(const std::map<std::string, int32_t>& cards) {
    for (const auto& [card, result] : cards) std::ofstream(root.path() / "dev/dri" / card);
    backend_script().open_result = [cards](const std::string& device, const std::string&) {
      return cards.at(device.substr(device.rfind('/') + 1));
    };
  }

  test::TempDir root;
  BackendTables tables{&scripted_backend, &scripted_backend, nullptr};
};

TEST_P(DeviceProbeTest, ProbesCard1ThenCard0ThenCard2) {
  const ProbeCase& c = GetParam();
  present(c.cards);
  DeviceProbe probe(tables, root.path());
  auto found = probe.probe();
  if (*c.found) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.found);
  } else {
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.failure);
  }
  std::vector<std::string> tried;
  for (const auto& event : backend_script().events) {
    if (event.starts_with("open")) tried.push_back(event);
  }
  EXPECT_EQ(tried, c.tried);
  EXPECT_EQ(backend_script().sessions_open, 0) << "a probe session is closed at once";
}

constexpr auto none = CaptureFailure::no_device;

std::string refused(const char* card) {
  return std::string("open refused /dev/dri/") + card + " h264_vaapi";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceProbeTest,
    testing::Values(
        ProbeCase{"card1_first",
                  {{"card0", 0}, {"card1", 0}},
                  "/dev/dri/card1",
                  none,
                  {"open#1 /dev/dri/card1 0 h264_vaapi 30 2000 30"}},
        ProbeCase{"only_card0_works",
                  {{"card0", 0}, {"card2", 0}},
                  "/dev/dri/card0",
                  none,
                  {"open#1 /dev/dri/card0 0 h264_vaapi 30 2000 30"}},
        ProbeCase{"library_missing_outranks_later_cards",
                  {{"card0", 1}, {"card2", 4}},
                  "",
                  CaptureFailure::library_missing,
                  {refused("card0"), refused("card2")}},
        ProbeCase{"nothing_scanned_out_outranks_encoder",
                  {{"card1", 6}, {"card0", 4}, {"card2", 5}},
                  "",
                  CaptureFailure::nothing_scanned_out,
                  {refused("card1"), refused("card0"), refused("card2")}},
        ProbeCase{"equal_rank_keeps_the_first",
                  {{"card1", 3}, {"card0", 1}},
                  "",
                  CaptureFailure::helper_refused,
                  {refused("card1"), refused("card0")}},
        ProbeCase{"pipeline_failure_outranks_no_device",
                  {{"card1", 2}, {"card0", 9}},
                  "",
                  CaptureFailure::pipeline_failed,
                  {refused("card1"), refused("card0")}},
        ProbeCase{"no_card_at_all", {}, "", none, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceProbeTest, RemembersThePathWithoutProbingAgain) {
  present({{"card0", 0}});
  DeviceProbe probe(tables, root.path());
  ASSERT_EQ(probe.probe().value_or(""), "/dev/dri/card0");
  backend_script().open_result = [](const std::string&, const std::string&) { return 1; };
  EXPECT_EQ(probe.probe().value_or(""), "/dev/dri/card0");
  EXPECT_EQ(backend_script().sessions_opened, 1);
}

}  // namespace
}  // namespace corvane
