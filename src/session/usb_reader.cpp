/*
 * The reader thread's loop. It parses frames out of the connection's receive buffer and reads more
 * whenever a frame is incomplete. Each complete frame is decoded; file and update traffic is
 * handled on this thread, and everything else is forwarded to the hub. The loop ends on the stop
 * flag, on any frame, read or decode error, or on a refused inbound send. run_usb_reader then
 * posts ReaderStopped and sets the flag.
 */
#include "session/usb_reader.hpp"

#include <chrono>

#include "wire/decode.hpp"
#include "wire/frame.hpp"

namespace corvane {
namespace {

// Bounds each read, so the stop flag is checked again between reads.
constexpr std::chrono::milliseconds read_timeout{50};
constexpr const char* stopped_text = "the USB reader stopped";

// File and update traffic is handled here; false for everything else.
bool handled_on_reader(UsbReader& reader, KvmEvent& event) {
  if (auto* drop = std::get_if<FileDrop>(&event)) {
    reader.files.drop(std::move(*drop));
  } else if (auto* chunk = std::get_if<FileChunk>(&event)) {
    reader.files.chunk(*chunk);
  } else if (auto* cancel = std::get_if<FileCancel>(&event)) {
    reader.files.cancel(*cancel);
  } else if (auto* begin = std::get_if<UpdateBegin>(&event)) {
    reader.updates.begin(*begin);
  } else if (auto* update_chunk = std::get_if<UpdateChunk>(&event)) {
    reader.updates.chunk(*update_chunk);
  } else if (auto* update_cancel = std::get_if<UpdateCancel>(&event)) {
    reader.updates.cancel(*update_cancel);
  } else {
    return false;
  }
  return true;
}

// The file-drop service follows files_enabled on its own, before the hub
// sees the settings.
void apply_settings(UsbReader& reader, const KvmEvent& event) {
  if (const auto* config = std::get_if<SessionConfig>(&event)) {
    reader.files.set_files_enabled(config->settings.files_enabled);
  }
}

// Returns the reason the reader stops.
std::string read_until_stopped(UsbReader& reader) {
  auto& buffer = reader.connection->receive_buffer();
  for (;;) {
    if (reader.stop->load()) return stopped_text;
    auto frame = read_frame(buffer);
    if (!frame) return frame.error().message;
    // An incomplete frame triggers a read into the same buffer, and the frame is parsed again from
    // the start.
    if (!frame->complete) {
      auto read = reader.connection->read(read_timeout);
      if (!read) return read.error().message;
      continue;
    }
    auto event = decode(frame->frame);
    if (!event) return event.error().message;
    // Ignored messages, and events consumed by the file or update services, never reach the hub.
    if (std::holds_alternative<IgnoredMessage>(*event) || handled_on_reader(reader, *event)) {
      continue;
    }
    // Done before forwarding, so the file service sees a new files_enabled no later than the hub
    // does.
    apply_settings(reader, *event);
    if (!reader.inbound.send(std::move(*event))) return stopped_text;
  }
}

}  // namespace

void run_usb_reader(UsbReader reader) {
  auto reason = read_until_stopped(reader);
  reader.inbound.send(ReaderStopped{std::move(reason)});
  // Set by the reader itself as well, so the flag reads true once the reader has ended on its own.
  reader.stop->store(true);
}

}  // namespace corvane
