/*
 * Parses `xrandr --props` text into (output, connector id) pairs and finds the output that drives
 * a given DRM connector id. The parser reads one line at a time: an unindented line sets the
 * current output from its first word, and an indented "CONNECTOR_ID:" line under it adds one
 * entry. output_for_connector then searches those entries and answers only when exactly one output
 * name carries the id.
 */
#include "video/display/xrandr_outputs.hpp"

#include <algorithm>
#include <charconv>

namespace corvane {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";
constexpr std::string_view connector_property = "CONNECTOR_ID:";

// An all-blank view gives an empty view; otherwise the span from the first to the last non-blank
// character, so "  34 \n" gives "34".
std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "34", "+34", " 34 "; not "-34", "3 4", "0x22" or past u32.
std::optional<uint32_t> parse_connector_id(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The digit check comes before from_chars so that "3 4" or "0x22" is rejected whole, not read as
  // the leading digits.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars reports result_out_of_range for "4294967296", so ids past u32 give none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string_view first_word(std::string_view line) {
  line = trim(line);
  // "HDMI-1 connected primary" gives "HDMI-1"; with no blank after the word, npos takes the whole
  // trimmed line.
  return line.substr(0, line.find_first_of(blanks));
}

}  // namespace

std::vector<XrandrConnector> parse_xrandr_connectors(std::string_view props) {
  std::vector<XrandrConnector> connectors;
  std::optional<std::string> output;
  while (!props.empty()) {
    size_t end = props.find('\n');
    std::string_view line = props.substr(0, end);
    // A last line without a newline is consumed whole, which ends the loop.
    props.remove_prefix(end == std::string_view::npos ? props.size() : end + 1);
    if (trim(line).empty()) continue;
    // The untrimmed line's first character decides: a non-blank one makes it a header; trim(line)
    // was not empty, so front() exists.
    if (blanks.find(line.front()) == std::string_view::npos) {
      output = std::string(first_word(line));
      continue;
    }
    std::string_view property = trim(line);
    // Properties seen before any header, and every other property, are skipped.
    if (!output || !property.starts_with(connector_property)) continue;
    if (auto id = parse_connector_id(property.substr(connector_property.size()))) {
      connectors.push_back({*output, *id});
    }
  }
  return connectors;
}

std::optional<std::string> output_for_connector(const std::vector<XrandrConnector>& connectors,
                                                uint32_t connector_id) {
  std::optional<std::string> found;
  for (const XrandrConnector& connector : connectors) {
    if (connector.connector_id != connector_id) continue;
    // The same output listed twice is fine; two different outputs with the id give none, whatever
    // follows.
    if (found && *found != connector.output) return std::nullopt;
    found = connector.output;
  }
  return found;
}

}  // namespace corvane
