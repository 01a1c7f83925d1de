// The parameter-set scan over hand-made streams, where each case isolates
// one rule of the split; real encoder output goes through it in the
// pipeline's tests.
#include "video/annex_b.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

struct ScanCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool hevc;
  bool parameter_sets;
};

class ParameterSetScan : public testing::TestWithParam<ScanCase> {};

TEST_P(ParameterSetScan, FindsTheWholeSet) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(has_parameter_sets(c.bytes, c.hevc), c.parameter_sets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterSetScan,
    testing::Values(
        ScanCase{"h264_four_byte_codes",
                 {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88},
                 false, true},
        ScanCase{"h264_three_byte_codes", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, false, true},
        ScanCase{"h264_sps_without_pps", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}, false,
                 false},
        ScanCase{"h264_slice_only", {0, 0, 0, 1, 0x41, 0x9a}, false, false},
        // An empty unit between two start codes names no type.
        ScanCase{"h264_empty_unit_skipped", {0, 0, 1, 0, 0, 1, 0x67, 0, 0, 1, 0x68}, false, true},
        ScanCase{"hevc_vps_sps_pps",
                 {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0, 0, 0,
                  1, 0x26, 0x01},
                 true, true},
        ScanCase{"hevc_without_vps", {0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01}, true,
                 false},
        // 0x67 and 0x68 are types 51 and 52 to an HEVC reader.
        ScanCase{"h264_sets_read_as_hevc", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce}, true,
                 false},
        ScanCase{"empty_packet", {}, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvane
