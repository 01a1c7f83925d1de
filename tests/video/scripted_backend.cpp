/*
 * Implements the scripted capture backend's five entry points as free functions. Each takes the
 * shared script mutex, reads or changes the one static BackendScript, and appends a line to its
 * event list; scripted_backend bundles them into the CaptureBackend table. Sessions are heap
 * objects numbered by a running count, so names like "#1" follow open order for as long as the
 * script is not reset, and close lowers the open count and frees the session. Encode takes one
 * scripted frame under the lock but calls the sink only after releasing it, so a sink that locks
 * the same non-recursive mutex does not block on itself.
 */
#include "video/scripted_backend.hpp"

#include <string>
#include <thread>

// A session holds nothing but its place in open order, starting at 1.
struct CaptureSession {
  int number;
};

namespace corvane::test {
namespace {

// Session 2 gives "#2", which is joined straight onto the verb, as in "close#2".
std::string name_of(const CaptureSession* session) {
  return "#" + std::to_string(session->number);
}

CaptureSession* scripted_open(const char* device, int32_t connector_id, const char* encoder,
                              int32_t fps, int32_t kbps, int32_t gop, int32_t* result) {
  std::lock_guard lock(backend_script_mutex());
  BackendScript& script = backend_script();
  *result = script.open_result(device, encoder);
  // A refusal is logged with device and encoder, but no session is counted or numbered.
  if (*result != 0) {
    script.events.push_back(std::string("open refused ") + device + " " + encoder);
    return nullptr;
  }
  // Pre-increment makes the first session #1, and numbers are not reused after a close; only a
  // reset of the script restarts them.
  auto* session = new CaptureSession{++script.sessions_opened};
  ++script.sessions_open;
  script.events.push_back("open" + name_of(session) + " " + device + " " +
                          std::to_string(connector_id) + " " + encoder + " " +
                          std::to_string(fps) + " " + std::to_string(kbps) + " " +
                          std::to_string(gop));
  return session;
}

// The session is ignored: every session reports the script's current size, and the call always
// succeeds.
int32_t scripted_get_size(CaptureSession*, int32_t* width, int32_t* height) {
  std::lock_guard lock(backend_script_mutex());
  *width = backend_script().width;
  *height = backend_script().height;
  return 0;
}

int32_t scripted_set_rate(CaptureSession* session, int32_t fps, int32_t kbps) {
  std::lock_guard lock(backend_script_mutex());
  BackendScript& script = backend_script();
  script.events.push_back("set_rate" + name_of(session) + " " + std::to_string(fps) + " " +
                          std::to_string(kbps));
  return script.set_rate_result;
}

int32_t scripted_encode(CaptureSession* session, PacketSink sink, void* user,
                        int32_t force_keyframe) {
  std::unique_lock lock(backend_script_mutex());
  BackendScript& script = backend_script();
  script.events.push_back("encode" + name_of(session) + (force_keyframe ? " key" : ""));
  // With nothing queued, the pause is taken with the lock released so tests can still queue
  // frames, and status 1 means no packet was sent.
  if (script.frames.empty()) {
    const auto pause = script.idle_pause;
    lock.unlock();
    std::this_thread::sleep_for(pause);
    return 1;
  }
  // The frame is moved out and popped before unlocking, so it is played exactly once even if the
  // writer calls again while packets are handed out.
  ScriptedFrame frame = std::move(script.frames.front());
  script.frames.pop_front();
  lock.unlock();
  for (const ScriptedPacket& packet : frame.packets) {
    sink(packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()), packet.keyframe ? 1 : 0,
         1000, user);
  }
  // A scripted status such as -7 reaches the caller after its packets, if it has any, were
  // delivered.
  return frame.status;
}

void scripted_close(CaptureSession* session) {
  // A null session returns before locking and leaves no event.
  if (!session) return;
  std::lock_guard lock(backend_script_mutex());
  BackendScript& script = backend_script();
  script.events.push_back("close" + name_of(session));
  --script.sessions_open;
  delete session;
}

}  // namespace

BackendScript& backend_script() {
  // Function-local static: built on first use and kept for the whole test binary, so tests reset
  // it by assigning a fresh BackendScript.
  static BackendScript script;
  return script;
}

std::mutex& backend_script_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string> locked_script_events() {
  std::lock_guard lock(backend_script_mutex());
  // Returns a copy taken under the lock, so callers can scan it while the writer thread keeps
  // appending.
  return backend_script().events;
}

const CaptureBackend scripted_backend{scripted_open, scripted_get_size, scripted_set_rate,
                                      scripted_encode, scripted_close};

// Status 0 with a single packet of the given bytes.
ScriptedFrame frame_with(std::vector<uint8_t> bytes, bool keyframe) {
  return ScriptedFrame{0, {ScriptedPacket{std::move(bytes), keyframe}}};
}

}  // namespace corvane::test
