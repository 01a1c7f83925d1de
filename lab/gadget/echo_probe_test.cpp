// The echo probe against a terminal that echoes what it is sent at once,
// as a shell on a pty does.
#include "echo_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "wire/payload_writer.hpp"

namespace corvane::lab {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes terminal_payload(uint32_t first, std::string_view rest) {
  return PayloadWriter().u32(first).text(rest).take();
}

TEST(EchoProbe, OpensTypesEachMarkerAfterItsEchoAndCloses) {
  std::vector<std::pair<MessageId, std::string>> sent;
  std::optional<EchoProbe> probe;
  probe.emplace(2, [&](MessageId id, Bytes payload) {
    std::string rest(payload.begin() + 4, payload.end());
    sent.emplace_back(id, rest);
    if (id == message::terminal_open)
      probe->receive(3, terminal_payload(9, std::string_view("\0", 1)), 0);
    // The shell echoes a marker only; a killed line leaves nothing to see.
    if (id == message::terminal_input && rest != "\x15") {
      probe->receive(5, terminal_payload(9, rest), 0);
    }
  });
  std::jthread run([&](std::stop_token stop) { probe->run(stop); });
  // Terminals of the session are on; another terminal's output is no echo.
  probe->receive(5, terminal_payload(8, "probe1z"), 0);
  probe->receive(1, terminal_payload(1, ""), 0);
  run.join();

  const std::vector<std::pair<MessageId, std::string>> expected = {
      {message::terminal_open, std::string("\x18\x00\x50\x00", 4)},
      {message::terminal_input, "probe1z"},
      {message::terminal_input, "\x15"},
      {message::terminal_input, "probe2z"},
      {message::terminal_input, "\x15"},
      {message::terminal_close, ""},
  };
  EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace corvane::lab
