#include "video/display/xrandr_outputs.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// As xrandr 1.5 prints it for Xorg's modesetting driver on two outputs,
// the second with its monitor unplugged (EDID cut short).
constexpr std::string_view modesetting_props =
    "Screen 0: minimum 320 x 200, current 1280 x 800, maximum 8192 x 8192\n"
    "Virtual-1 connected primary 1280x800+0+0 (normal left inverted right x axis y axis) "
    "0mm x 0mm\n"
    "\tEDID: \n"
    "\t\t00ffffffffffff0049143412000000002a18010480000078\n"
    "\t\t0aee91a3544c99260f505400000001010101010101010101\n"
    "\tCONNECTOR_ID: 34 \n"
    "\t\tsupported: 34\n"
    "\tnon-desktop: 0 \n"
    "\t\trange: (0, 1)\n"
    "   1280x800      59.81*+\n"
    "   1024x768      60.00  \n"
    "Virtual-2 disconnected (normal left inverted right x axis y axis)\n"
    "\tCONNECTOR_ID: 39 \n"
    "\t\tsupported: 39\n"
    "\tnon-desktop: 0 \n"
    "\t\trange: (0, 1)\n";

std::vector<std::pair<std::string, uint32_t>> parsed(std::string_view props) {
  std::vector<std::pair<std::string, uint32_t>> pairs;
  for (const XrandrConnector& connector : parse_xrandr_connectors(props)) {
    pairs.emplace_back(connector.output, connector.connector_id);
  }
  return pairs;
}

using Pairs = std::vector<std::pair<std::string, uint32_t>>;

TEST(XrandrConnectors, ReadsEveryOutputsConnectorId) {
  EXPECT_EQ(parsed(modesetting_props), (Pairs{{"Virtual-1", 34}, {"Virtual-2", 39}}));
}

TEST(XrandrConnectors, TakesOnlyIndentedPlainDecimalIdsUnderAHeader) {
  struct Case {
    std::string props;
    Pairs expected;
  };
  for (const Case& c : std::vector<Case>{
           {"HDMI-1 connected\n  CONNECTOR_ID:+77\n", {{"HDMI-1", 77}}},
           {"HDMI-1 connected\n\t CONNECTOR_ID:\t 77 \r\n", {{"HDMI-1", 77}}},
           {"HDMI-1 connected\n\tCONNECTOR_ID: 4294967295\n", {{"HDMI-1", 4294967295u}}},
           // Not a plain u32.
           {"HDMI-1 connected\n\tCONNECTOR_ID: -77\n", {}},
           {"HDMI-1 connected\n\tCONNECTOR_ID: 0x4d\n", {}},
           {"HDMI-1 connected\n\tCONNECTOR_ID: 7 7\n", {}},
           {"HDMI-1 connected\n\tCONNECTOR_ID: + 77\n", {}},
           {"HDMI-1 connected\n\tCONNECTOR_ID: 4294967296\n", {}},
           {"HDMI-1 connected\n\tCONNECTOR_ID:\n", {}},
           // Not indented: a header of its own, not a property.
           {"HDMI-1 connected\nCONNECTOR_ID: 77\n", {}},
           // Another property that merely contains the name.
           {"HDMI-1 connected\n\tOLD_CONNECTOR_ID: 77\n", {}},
           // Before any header there is no output to own it.
           {"\tCONNECTOR_ID: 77\nHDMI-1 connected\n", {}},
           // A blank line does not end the output; no final line feed needed.
           {"HDMI-1 connected\n\n\tCONNECTOR_ID: 77", {{"HDMI-1", 77}}},
           // The first word of the header names the output.
           {"DP-1-1\tconnected 800x600+0+0\n\tCONNECTOR_ID: 5\n", {{"DP-1-1", 5}}},
       }) {
    EXPECT_EQ(parsed(c.props), c.expected) << c.props;
  }
}

TEST(XrandrConnectors, AnIdOnTwoOutputsNamesNeither) {
  auto connectors = parse_xrandr_connectors(
      "DP-1 connected\n\tCONNECTOR_ID: 34\nDP-2 connected\n\tCONNECTOR_ID: 34\n"
      "HDMI-1 connected\n\tCONNECTOR_ID: 40\n\tCONNECTOR_ID: 40\n");
  EXPECT_EQ(output_for_connector(connectors, 34), std::nullopt);
  EXPECT_EQ(output_for_connector(connectors, 40), "HDMI-1");  // one output, said twice
  EXPECT_EQ(output_for_connector(connectors, 41), std::nullopt);
  EXPECT_EQ(output_for_connector(parse_xrandr_connectors(modesetting_props), 39), "Virtual-2");
}

}  // namespace
}  // namespace corvane
