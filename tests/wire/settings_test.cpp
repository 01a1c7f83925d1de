/*
 * Checks parse_session_settings, which turns JSON text into SessionSettings or into an error
 * carrying a message. Two parameterised suites run over tables: one compares each accepted text
 * with the value built by settings, and the other compares each refusal's exact message. A third
 * test feeds malformed text and checks only the fixed prefix of the syntax-error message. Each
 * case prints and names itself by its name field, so a failure is reported by that name rather
 * than by a dump of the struct.
 */
#include "wire/settings.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvane {
namespace {

// The arguments are brace-initialised in this order, so each one lands in the SessionSettings
// member at that position. The display is moved in because it may hold a string.
SessionSettings settings(bool terminal, bool files, std::optional<std::string> display,
                         bool by_sender) {
  return {terminal, files, std::move(display), by_sender};
}

// Each case carries a name, so test listings read as what is checked.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  // gtest accepts a parameter name only if it is made of letters, digits and underscores and is
  // unique in the suite, which is why every case name below uses underscores.
  return info.param.name;
}

// One accepted case: the raw JSON text and the whole value it must parse to.
struct Accepted {
  const char* name;
  const char* json;
  SessionSettings expected;
  // Without this overload, gtest would print the struct's bytes in failure output. With it, only
  // the case name is printed.
  friend void PrintTo(const Accepted& value, std::ostream* out) { *out << value.name; }
};

// The fixture is empty; each TEST_P body reads its current case through GetParam.
class SettingsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(SettingsAccepted, ReadsTheMembers) {
  auto parsed = parse_session_settings(GetParam().json);
  // The ASSERT stops the test before *parsed is read on failure, and it streams the parser's own
  // message so the cause is visible.
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Compares the whole parsed value at once, so a wrong optional display fails just as a wrong
  // boolean does.
  EXPECT_EQ(*parsed, GetParam().expected);
}

// The first argument is the instantiation prefix, so a listed test reads
// SessionSettings/SettingsAccepted.ReadsTheMembers/all_members.
INSTANTIATE_TEST_SUITE_P(
    SessionSettings, SettingsAccepted,
    testing::Values(
        Accepted{"all_members", R"({"terminal_enabled":true,"files_enabled":false,
                     "capture_display":"card0-HDMI-A-1","display_mode_by_sender":true})",
                 settings(true, false, "card0-HDMI-A-1", true)},
        // The optional members fall back to no display and false.
        Accepted{"defaults", R"({"files_enabled":true,"terminal_enabled":false})",
                 settings(false, true, std::nullopt, false)},
        Accepted{"null_display", R"( {"terminal_enabled":true,"files_enabled":true,"capture_display":null} )",
                 settings(true, true, std::nullopt, false)},
        // Unknown members are skipped whatever they hold, including names
        // that repeat inside them and known names at a deeper level.
        Accepted{"unknown_members", R"({"version":3,"terminal_enabled":true,
                     "extra":{"a":1,"a":2,"terminal_enabled":"no","list":[[{}],null]},
                     "more":[1.5,-2,"x",{"files_enabled":7}],"files_enabled":true})",
                 settings(true, true, std::nullopt, false)},
        Accepted{"unicode_display", R"({"terminal_enabled":false,"files_enabled":false,"capture_display":"Ünïcode \u00e9"})",
                 settings(false, false, "Ünïcode é", false)}),
    case_name<Accepted>);

// One refused text with the exact message expected. In these messages, fields appear in backquotes
// and the top level is called session.config.
struct Refused {
  const char* name;
  const char* json;
  const char* message;
  friend void PrintTo(const Refused& value, std::ostream* out) { *out << value.name; }
};

class SettingsRefused : public testing::TestWithParam<Refused> {};

// Only the message is compared, so any change in wording, such as the article in "an array",
// breaks a case here.
TEST_P(SettingsRefused, NamesTheFault) {
  auto parsed = parse_session_settings(GetParam().json);
  // error() is read only after this assertion has shown that the result holds no value.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// The empty object reports terminal_enabled rather than files_enabled, so terminal_enabled is the
// first missing field reported. The duplicate cases show that a repeated name is reported before
// the type error that comes after it.
INSTANTIATE_TEST_SUITE_P(
    SessionSettings, SettingsRefused,
    testing::Values(
        Refused{"no_terminal", R"({"files_enabled":true})", "missing field `terminal_enabled`"},
        Refused{"no_files", R"({"terminal_enabled":true,"capture_display":"x"})",
                "missing field `files_enabled`"},
        Refused{"empty", R"({})", "missing field `terminal_enabled`"},
        // Even the same value twice is refused, and at once: the wrong type
        // after the repeated name is never looked at.
        Refused{"same_value_twice",
                R"({"terminal_enabled":true,"files_enabled":true,"terminal_enabled":true})",
                "duplicate field `terminal_enabled`"},
        Refused{"duplicate_before_type_error", R"({"capture_display":null,"capture_display":"a","terminal_enabled":7})",
                "duplicate field `capture_display`"},
        Refused{"unknown_twice", R"({"terminal_enabled":true,"files_enabled":true,"note":1,"note":1})",
                "duplicate field `note`"},
        Refused{"boolean_as_string", R"({"terminal_enabled":"true","files_enabled":true})",
                "invalid type for `terminal_enabled`: expected a boolean, found a string"},
        Refused{"boolean_as_number", R"({"terminal_enabled":true,"files_enabled":1})",
                "invalid type for `files_enabled`: expected a boolean, found a number"},
        Refused{"boolean_as_null",
                R"({"terminal_enabled":true,"files_enabled":true,"display_mode_by_sender":null})",
                "invalid type for `display_mode_by_sender`: expected a boolean, found null"},
        Refused{"display_as_array",
                R"({"terminal_enabled":true,"files_enabled":true,"capture_display":["a"]})",
                "invalid type for `capture_display`: expected a string or null, found an array"},
        Refused{"boolean_as_object", R"({"terminal_enabled":{},"files_enabled":true})",
                "invalid type for `terminal_enabled`: expected a boolean, found an object"},
        Refused{"top_array", R"([{"terminal_enabled":true,"files_enabled":true}])",
                "invalid type for session.config: expected an object, found an array"},
        Refused{"top_string", R"("settings")", "invalid type for session.config: expected an object, found a string"},
        Refused{"top_null", R"(null)", "invalid type for session.config: expected an object, found null"}),
    case_name<Refused>);

// Syntax errors carry the reader's own description of where the text
// broke, without its internal exception identifier.
TEST(SessionSettingsSyntax, ReportsTheReadersMessage) {
  // A 0xFF byte never occurs in UTF-8. The reader must therefore reject this string even though
  // the JSON structure around it is complete.
  const std::string invalid_utf8 = "{\"terminal_enabled\":true,\"files_enabled\":true,"
                                   "\"capture_display\":\"\xff\"}";
  for (std::string json : {std::string(), std::string("{"), std::string(R"({"terminal_enabled":true,})"),
                           std::string(R"({"terminal_enabled":true,"files_enabled":true} x)"),
                           std::string(R"({"terminal_enabled":tru,"files_enabled":true})"),
                           invalid_utf8}) {
    auto parsed = parse_session_settings(json);
    ASSERT_FALSE(parsed) << json;
    // Only the line-and-column prefix is fixed; the reader's description that follows it is left
    // free.
    EXPECT_TRUE(parsed.error().message.starts_with("parse error at line 1, column "))
        << parsed.error().message;
  }
}

}  // namespace
}  // namespace corvane
