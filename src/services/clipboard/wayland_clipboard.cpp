#include "services/clipboard/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "services/clipboard/broken_pipe.hpp"
#include "system/thread_start.hpp"
#include "system/unique_fd.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// How long a whole read may take, the clipboard's owner sending its text
// included, and how long the facility's thread gets for a write.
constexpr auto step_time = 1s;

using Deadline = std::chrono::steady_clock::time_point;

// The two data-control protocols have the same requests and events in the
// same order under different names; one implementation serves both through
// these tables of their generated code.
struct ExtDataControl {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Source = ext_data_control_source_v1;
  using Offer = ext_data_control_offer_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  static constexpr const wl_interface* manager_interface = &ext_data_control_manager_v1_interface;
  static constexpr auto get_data_device = ext_data_control_manager_v1_get_data_device;
  static constexpr auto create_data_source = ext_data_control_manager_v1_create_data_source;
  static constexpr auto destroy_manager = ext_data_control_manager_v1_destroy;
  static constexpr auto add_device_listener = ext_data_control_device_v1_add_listener;
  static constexpr auto set_selection = ext_data_control_device_v1_set_selection;
  static constexpr auto destroy_device = ext_data_control_device_v1_destroy;
  static constexpr auto add_source_listener = ext_data_control_source_v1_add_listener;
  static constexpr auto offer_type = ext_data_control_source_v1_offer;
  static constexpr auto destroy_source = ext_data_control_source_v1_destroy;
  static constexpr auto add_offer_listener = ext_data_control_offer_v1_add_listener;
  static constexpr auto receive = ext_data_control_offer_v1_receive;
  static constexpr auto destroy_offer = ext_data_control_offer_v1_destroy;
};

struct WlrDataControl {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Source = zwlr_data_control_source_v1;
  using Offer = zwlr_data_control_offer_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  static constexpr const wl_interface* manager_interface = &zwlr_data_control_manager_v1_interface;
  static constexpr auto get_data_device = zwlr_data_control_manager_v1_get_data_device;
  static constexpr auto create_data_source = zwlr_data_control_manager_v1_create_data_source;
  static constexpr auto destroy_manager = zwlr_data_control_manager_v1_destroy;
  static constexpr auto add_device_listener = zwlr_data_control_device_v1_add_listener;
  static constexpr auto set_selection = zwlr_data_control_device_v1_set_selection;
  static constexpr auto destroy_device = zwlr_data_control_device_v1_destroy;
  static constexpr auto add_source_listener = zwlr_data_control_source_v1_add_listener;
  static constexpr auto offer_type = zwlr_data_control_source_v1_offer;
  static constexpr auto destroy_source = zwlr_data_control_source_v1_destroy;
  static constexpr auto add_offer_listener = zwlr_data_control_offer_v1_add_listener;
  static constexpr auto receive = zwlr_data_control_offer_v1_receive;
  static constexpr auto destroy_offer = zwlr_data_control_offer_v1_destroy;
};

// The text forms, the preferred first. Programs that copy text offer at
// least one of them.
constexpr const char* text_types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};

struct DisplayDeleter {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// One piece of serving: a program asked for the text through this pipe.
// Written without blocking, so one slow reader holds up nobody.
struct OutgoingPipe {
  UniqueFd fd;
  std::shared_ptr<const std::string> text;
  size_t offset = 0;
};

// What the compositor offers, learnt from its registry.
struct Globals {
  std::optional<uint32_t> seat;
  std::optional<uint32_t> ext_data_control;
  std::optional<uint32_t> wlr_data_control;
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto& globals = *static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals.seat) {
    globals.seat = name;
  } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    globals.ext_data_control = name;
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    globals.wlr_data_control = name;
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

struct RegistryDeleter {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
using Registry = std::unique_ptr<wl_registry, RegistryDeleter>;

template <class Protocol>
class DataControlClipboard final : public ClipboardFacility {
  using Manager = typename Protocol::Manager;
  using Device = typename Protocol::Device;
  using Source = typename Protocol::Source;
  using Offer = typename Protocol::Offer;

 public:
  explicit DataControlClipboard(std::unique_ptr<wl_display, DisplayDeleter> display)
      : display_(std::move(display)) {}

  ~DataControlClipboard() override {
    if (thread_.joinable()) {
      stopping_.store(true);
      signal_wake();
      thread_.join();
    }
    destroy_objects();
  }

  // Runs on the opening thread, before the facility's own thread exists.
  // The registry is only needed for binding: later announcements have
  // nobody to hear them.
  Result<> start(Registry registry, uint32_t seat, uint32_t manager) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return fail("cannot create the clipboard's wake-up descriptor: " + os_error_text(errno));
    seat_ = static_cast<wl_seat*>(wl_registry_bind(registry.get(), seat, &wl_seat_interface, 1));
    manager_ = static_cast<Manager*>(
        wl_registry_bind(registry.get(), manager, Protocol::manager_interface, 1));
    registry.reset();
    device_ = Protocol::get_data_device(manager_, seat_);
    Protocol::add_device_listener(device_, &device_listener, this);
    // The compositor announces the current selection right away.
    if (wl_display_roundtrip(display_.get()) < 0) return fail("the Wayland compositor did not answer");
    if (finished_) return fail("the Wayland compositor refused clipboard access");
    auto started = start_thread([this] {
      block_broken_pipe_signal();
      run();
    });
    if (!started) {
      return fail("cannot start the Wayland clipboard thread: " + started.error().message);
    }
    thread_ = std::move(*started);
    // Named before the facility is handed out; a thread starts under its
    // creator's name, the worker's.
    ::pthread_setname_np(thread_.native_handle(), "clipboard-wl");
    return {};
  }

  ClipboardResult<std::string> read_text() override {
    // One deadline for the whole read: an owner that trickles its text
    // holds the worker no longer than one that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + step_time;
    auto pipe =
        call<ClipboardResult<UniqueFd>>([this] { return receive_selection(); }, deadline);
    if (!pipe) return std::unexpected(pipe.error());
    if (!*pipe) return std::unexpected((*pipe).error());
    return read_up_to_limit((*pipe)->get(), deadline);
  }

  ClipboardResult<> write_text(std::string text) override {
    auto shared = std::make_shared<const std::string>(std::move(text));
    auto done = call<ClipboardResult<>>([this, shared] { return offer(shared); },
                                        std::chrono::steady_clock::now() + step_time);
    if (!done) return std::unexpected(done.error());
    return *done;
  }

 private:
  // --- on the worker's thread ---

  // Runs work on the facility's thread and waits for its result.
  template <class T>
  ClipboardResult<T> call(std::function<T()> work, Deadline deadline) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.emplace_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    signal_wake();
    if (result.wait_until(deadline) != std::future_status::ready) {
      return clipboard_failure(ClipboardFailureKind::other,
                               "the Wayland clipboard thread did not answer");
    }
    return result.get();
  }

  // Reads until the owner closes the pipe or a read has what it may
  // return; closing our end then tells the owner to stop.
  static ClipboardResult<std::string> read_up_to_limit(int fd, Deadline deadline) {
    std::string text;
    char buffer[65536];
    while (text.size() < clipboard_read_limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      pollfd descriptor{fd, POLLIN, 0};
      int ready = left > 0ms ? ::poll(&descriptor, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        return clipboard_failure(ClipboardFailureKind::other, "the clipboard owner did not answer");
      }
      if (ready < 0 && errno == EINTR) continue;
      const size_t wanted = std::min(sizeof buffer, clipboard_read_limit - text.size());
      auto got = ::read(fd, buffer, wanted);
      if (got == 0) return text;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return clipboard_failure(ClipboardFailureKind::other,
                                 "cannot read the clipboard: " + os_error_text(errno));
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  void signal_wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }

  // --- on the facility's thread ---

  static std::unexpected<ClipboardFailure> ended() {
    return clipboard_failure(ClipboardFailureKind::other, "the Wayland compositor ended clipboard access");
  }

  ClipboardResult<UniqueFd> receive_selection() {
    // Selection events the compositor sent before this request are
    // dispatched first, so a program's copy just before is what is read.
    if (finished_ || wl_display_roundtrip(display_.get()) < 0 || finished_) return ended();
    if (!selection_) return clipboard_failure(ClipboardFailureKind::no_text);
    const auto& offered = offers_[selection_];
    const char* chosen = nullptr;
    for (const char* type : text_types) {
      if (std::ranges::find(offered, type) != offered.end()) {
        chosen = type;
        break;
      }
    }
    if (!chosen) return clipboard_failure(ClipboardFailureKind::no_text);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return clipboard_failure(ClipboardFailureKind::other,
                               "cannot create a pipe: " + os_error_text(errno));
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    Protocol::receive(selection_, chosen, write_end.get());
    wl_display_flush(display_.get());
    return read_end;
  }

  ClipboardResult<> offer(std::shared_ptr<const std::string> text) {
    if (finished_ || wl_display_get_error(display_.get())) return ended();
    auto* source = Protocol::create_data_source(manager_);
    for (const char* type : text_types) Protocol::offer_type(source, type);
    Protocol::add_source_listener(source, &source_listener, this);
    Protocol::set_selection(device_, source);
    if (source_) Protocol::destroy_source(source_);
    source_ = source;
    source_text_ = std::move(text);
    wl_display_flush(display_.get());
    return {};
  }

  // Readies the display for reading, dispatching what is already queued;
  // false once the connection has failed.
  bool prepare_read() {
    while (wl_display_prepare_read(display_.get()) != 0) {
      if (wl_display_dispatch_pending(display_.get()) < 0) return false;
    }
    return true;
  }

  void run() {
    for (;;) {
      // A compositor that went away has nothing more to say; only the
      // commands are worth waiting for then.
      const bool reading = !wl_display_get_error(display_.get()) && prepare_read();
      if (reading) wl_display_flush(display_.get());
      std::vector<pollfd> descriptors{{wake_.get(), POLLIN, 0},
                                      {reading ? wl_display_get_fd(display_.get()) : -1, POLLIN, 0}};
      for (const auto& pipe : sends_) descriptors.push_back({pipe.fd.get(), POLLOUT, 0});
      const int ready = ::poll(descriptors.data(), descriptors.size(), -1);
      if (reading) {
        if (ready > 0 && (descriptors[1].revents & POLLIN)) {
          wl_display_read_events(display_.get());
        } else {
          wl_display_cancel_read(display_.get());
        }
        wl_display_dispatch_pending(display_.get());
      }
      continue_sends(descriptors);
      if (descriptors[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(wake_.get(), &count, sizeof count);
        if (stopping_.load()) return;
        run_commands();
      }
    }
  }

  void run_commands() {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
  }

  void continue_sends(const std::vector<pollfd>& descriptors) {
    // The pipes were polled from index 2 on, in the order of sends_; new
    // ones added by this round's events are at the end and wait a round.
    const size_t polled = descriptors.size() - 2;
    for (size_t i = 0; i < polled; ++i) {
      if (descriptors[i + 2].revents) write_some(sends_[i]);
    }
    std::erase_if(sends_, [](const OutgoingPipe& pipe) { return !pipe.fd; });
  }

  // Closes the pipe when the text is out or the reader has gone.
  static void write_some(OutgoingPipe& pipe) {
    while (pipe.offset < pipe.text->size()) {
      auto written = ::write(pipe.fd.get(), pipe.text->data() + pipe.offset,
                             pipe.text->size() - pipe.offset);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) return;
      if (written < 0) break;
      pipe.offset += static_cast<size_t>(written);
    }
    pipe.fd.reset();
  }

  void destroy_objects() {
    for (auto& [offer, types] : offers_) Protocol::destroy_offer(offer);
    if (source_) Protocol::destroy_source(source_);
    if (device_) Protocol::destroy_device(device_);
    if (manager_) Protocol::destroy_manager(manager_);
    if (seat_) wl_seat_destroy(seat_);
    wl_display_flush(display_.get());
  }

  // --- protocol events, dispatched on the facility's thread ---

  static void on_data_offer(void* data, Device*, Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->offers_.try_emplace(offer);
    Protocol::add_offer_listener(offer, &offer_listener, self);
  }
  static void on_selection(void* data, Device*, Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // Every offer but the new selection is of no further use.
    for (auto& [known, types] : self->offers_) {
      if (known != offer) Protocol::destroy_offer(known);
    }
    std::erase_if(self->offers_, [offer](const auto& entry) { return entry.first != offer; });
    self->selection_ = offer;
  }
  static void on_finished(void* data, Device*) {
    static_cast<DataControlClipboard*>(data)->finished_ = true;
  }
  static void on_primary_selection(void*, Device*, Offer*) {}
  static constexpr typename Protocol::DeviceListener device_listener{
      on_data_offer, on_selection, on_finished, on_primary_selection};

  static void on_offer(void* data, Offer* offer, const char* type) {
    static_cast<DataControlClipboard*>(data)->offers_[offer].emplace_back(type);
  }
  static constexpr typename Protocol::OfferListener offer_listener{on_offer};

  static void on_send(void* data, Source* source, const char*, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    UniqueFd pipe(fd);
    if (source != self->source_) return;
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    self->sends_.push_back({std::move(pipe), self->source_text_, 0});
  }
  static void on_cancelled(void* data, Source* source) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // Another program took the clipboard over.
    Protocol::destroy_source(source);
    if (source != self->source_) return;
    self->source_ = nullptr;
    self->source_text_.reset();
  }
  static constexpr typename Protocol::SourceListener source_listener{on_send, on_cancelled};

  std::unique_ptr<wl_display, DisplayDeleter> display_;
  UniqueFd wake_;
  wl_seat* seat_ = nullptr;
  Manager* manager_ = nullptr;
  Device* device_ = nullptr;
  // Introduced offers with their text types; after a selection event only
  // the selection's.
  std::map<Offer*, std::vector<std::string>> offers_;
  Offer* selection_ = nullptr;
  Source* source_ = nullptr;
  std::shared_ptr<const std::string> source_text_;
  std::vector<OutgoingPipe> sends_;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  std::thread thread_;
};

template <class Protocol>
Result<std::unique_ptr<ClipboardFacility>> start_data_control(
    std::unique_ptr<wl_display, DisplayDeleter> display, Registry registry, uint32_t seat,
    uint32_t manager) {
  auto clipboard = std::make_unique<DataControlClipboard<Protocol>>(std::move(display));
  if (auto started = clipboard->start(std::move(registry), seat, manager); !started) {
    return std::unexpected(started.error());
  }
  return clipboard;
}

}  // namespace

Result<std::unique_ptr<ClipboardFacility>> open_wayland_clipboard() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return fail("no Wayland display: WAYLAND_DISPLAY is not set");
  std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(nullptr));
  if (!display) return fail(std::string("cannot connect to the Wayland display ") + name);
  Globals globals;
  Registry registry(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &registry_listener, &globals);
  if (wl_display_roundtrip(display.get()) < 0) return fail("the Wayland compositor did not answer");
  if (!globals.ext_data_control && !globals.wlr_data_control) {
    return fail("the Wayland compositor offers no data-control protocol");
  }
  if (!globals.seat) return fail("the Wayland compositor has no seat");
  // ext-data-control is the standard that replaces wlr-data-control;
  // a compositor offering both gets the standard one.
  if (globals.ext_data_control) {
    return start_data_control<ExtDataControl>(std::move(display), std::move(registry), *globals.seat,
                                              *globals.ext_data_control);
  }
  return start_data_control<WlrDataControl>(std::move(display), std::move(registry), *globals.seat,
                                            *globals.wlr_data_control);
}

}  // namespace corvane
