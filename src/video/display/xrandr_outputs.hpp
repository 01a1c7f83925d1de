#pragma once
// The X11 outputs that `xrandr --props` lists and the DRM connector each
// one drives, from its "CONNECTOR_ID" property: the bridge between a
// display's connector_id and the name xrandr places it by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One "CONNECTOR_ID:" property line and the output it stands under.
struct XrandrConnector {
  std::string output;
  uint32_t connector_id = 0;
};

// Header lines (not indented) name the current output by their first word;
// indented lines are its properties. Blank lines, properties before any
// header and ids that are not a plain decimal u32 are passed over.
std::vector<XrandrConnector> parse_xrandr_connectors(std::string_view props);

// The one output driving connector_id; none when no output, or more than
// one, carries it (xrandr cannot tell displays of two GPUs apart by it).
std::optional<std::string> output_for_connector(const std::vector<XrandrConnector>& connectors,
                                                uint32_t connector_id);

}  // namespace corvane
