/*
 * Implements the test compositor with libwayland-server around one State that every resource
 * carries as user data. Binding the ext manager creates devices and sources; set_selection cancels
 * the previous source, stores the new one and sends each device a fresh offer, and an offer's
 * receive forwards the descriptor to the selection's source. Destroy hooks drop a device from the
 * list and a source from the type map and the selection. The constructor sets the environment and
 * creates the socket before the dispatch thread starts; the destructor stops and joins that thread
 * before destroying clients and the display.
 */
#include "data_control_compositor.hpp"

#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "ext-data-control-v1-server-protocol.h"
#include "support/temp_dir.hpp"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace corvane::test {

struct DataControlCompositor::State {
  TempDir runtime;
  wl_display* display = nullptr;
  std::string socket;
  std::thread thread;
  // Read on each turn of the dispatch loop, whose 20 ms wait bounds how long stopping takes.
  std::atomic<bool> stopping{false};

  // Guards only bound, which the compositor thread appends to and bound() copies from the test's
  // thread.
  mutable std::mutex mutex;
  std::vector<std::string> bound;

  // Only touched on the compositor's thread.
  std::vector<wl_resource*> devices;
  // The types each source offered, in order, keyed by the source and erased when it is destroyed.
  std::map<wl_resource*, std::vector<std::string>> source_types;
  // The source of the current selection; null when none was set or it was destroyed.
  wl_resource* selection = nullptr;

  void note_bound(const char* interface) {
    std::lock_guard lock(mutex);
    bound.emplace_back(interface);
  }
};

namespace {

using State = DataControlCompositor::State;

State& state_of(wl_resource* resource) {
  // Every resource created in this file, the seat included, is given the State as user data, so
  // the cast holds for each handler.
  return *static_cast<State*>(wl_resource_get_user_data(resource));
}

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// --- offers: receiving asks the selection's source to send ---

void offer_receive(wl_client*, wl_resource* offer, const char* type, int32_t fd) {
  auto& state = state_of(offer);
  // The descriptor is closed whether or not a selection exists; with none, nothing is asked to
  // write to it.
  if (state.selection) ext_data_control_source_v1_send_send(state.selection, type, fd);
  ::close(fd);
}
const struct ext_data_control_offer_v1_interface offer_implementation{offer_receive,
                                                                      destroy_resource};

// Tells one device what the selection is now, with a fresh offer.
void announce_selection(State& state, wl_resource* device) {
  // A null selection tells the device the clipboard is empty.
  if (!state.selection) {
    ext_data_control_device_v1_send_selection(device, nullptr);
    return;
  }
  // Id 0 makes a server-created object; its version follows the device's.
  auto* offer = wl_resource_create(wl_resource_get_client(device),
                                   &ext_data_control_offer_v1_interface,
                                   wl_resource_get_version(device), 0);
  wl_resource_set_implementation(offer, &offer_implementation, &state, nullptr);
  ext_data_control_device_v1_send_data_offer(device, offer);
  // The types go out after data_offer and before selection, so the client knows them when the
  // selection arrives.
  for (const auto& type : state.source_types[state.selection]) {
    ext_data_control_offer_v1_send_offer(offer, type.c_str());
  }
  ext_data_control_device_v1_send_selection(device, offer);
}

// --- sources ---

void source_offer(wl_client*, wl_resource* source, const char* type) {
  // Types are appended as offered; a repeated type is kept twice.
  state_of(source).source_types[source].emplace_back(type);
}
const struct ext_data_control_source_v1_interface source_implementation{source_offer,
                                                                        destroy_resource};

void source_destroyed(wl_resource* source) {
  auto& state = state_of(source);
  state.source_types.erase(source);
  // Cleared so later receives and announcements do not use the destroyed source.
  if (state.selection == source) state.selection = nullptr;
}

// --- devices ---

void device_set_selection(wl_client*, wl_resource* device, wl_resource* source) {
  auto& state = state_of(device);
  // Only a different previous source is cancelled; setting the same source again cancels nothing.
  if (state.selection && state.selection != source) {
    ext_data_control_source_v1_send_cancelled(state.selection);
  }
  state.selection = source;
  // Every device, the setter's own included, gets a new offer: with two devices, one set_selection
  // sends two offers.
  for (auto* each : state.devices) announce_selection(state, each);
}
// The primary selection is not routed.
void device_set_primary_selection(wl_client*, wl_resource*, wl_resource*) {}
const struct ext_data_control_device_v1_interface device_implementation{
    device_set_selection, destroy_resource, device_set_primary_selection};

// Removed so set_selection no longer announces to a destroyed device.
void device_destroyed(wl_resource* device) { std::erase(state_of(device).devices, device); }

// --- the managers ---

void create_data_source(wl_client* client, wl_resource* manager, uint32_t id) {
  auto* source = wl_resource_create(client, &ext_data_control_source_v1_interface,
                                    wl_resource_get_version(manager), id);
  // source_destroyed runs when the source goes, keeping source_types and selection in step.
  wl_resource_set_implementation(source, &source_implementation, &state_of(manager),
                                 source_destroyed);
}
void get_data_device(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
  auto& state = state_of(manager);
  auto* device = wl_resource_create(client, &ext_data_control_device_v1_interface,
                                    wl_resource_get_version(manager), id);
  wl_resource_set_implementation(device, &device_implementation, &state, device_destroyed);
  state.devices.push_back(device);
  // A new device learns the current selection at once.
  announce_selection(state, device);
}
const struct ext_data_control_manager_v1_interface manager_implementation{
    create_data_source, get_data_device, destroy_resource};

void bind_ext(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto& state = *static_cast<State*>(data);
  // Recorded at bind time, so bound() lists interfaces in the order clients bound them.
  state.note_bound(ext_data_control_manager_v1_interface.name);
  auto* manager = wl_resource_create(client, &ext_data_control_manager_v1_interface,
                                     static_cast<int>(version), id);
  wl_resource_set_implementation(manager, &manager_implementation, &state, nullptr);
}

void refuse(wl_resource* manager) {
  // Posting the error ends the client's connection, so nothing after its first request is served.
  wl_resource_post_error(manager, 0, "this compositor serves ext-data-control only");
}
const struct zwlr_data_control_manager_v1_interface wlr_refusal{
    // Each of the three requests, creating a source, getting a device and destroying, is refused
    // alike.
    [](wl_client*, wl_resource* manager, uint32_t) { refuse(manager); },
    [](wl_client*, wl_resource* manager, uint32_t, wl_resource*) { refuse(manager); },
    [](wl_client*, wl_resource* manager) { refuse(manager); }};

void bind_wlr(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto& state = *static_cast<State*>(data);
  state.note_bound(zwlr_data_control_manager_v1_interface.name);
  auto* manager = wl_resource_create(client, &zwlr_data_control_manager_v1_interface,
                                     static_cast<int>(version), id);
  wl_resource_set_implementation(manager, &wlr_refusal, &state, nullptr);
}

// The seat is only named in get_data_device; nobody asks it for anything.
void bind_seat(wl_client* client, void* data, uint32_t version, uint32_t id) {
  static_cast<State*>(data)->note_bound(wl_seat_interface.name);
  auto* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(seat, nullptr, data, nullptr);
}

}  // namespace

DataControlCompositor::DataControlCompositor(Offered offered) : state_(std::make_unique<State>()) {
  auto& state = *state_;
  ::setenv("XDG_RUNTIME_DIR", state.runtime.path().c_str(), 1);
  state.display = wl_display_create();
  // Returning early leaves the thread unstarted, which is what started() reports as false.
  if (!state.display) return;
  wl_global_create(state.display, &wl_seat_interface, 1, &state, bind_seat);
  if (offered.ext) {
    wl_global_create(state.display, &ext_data_control_manager_v1_interface, 1, &state, bind_ext);
  }
  if (offered.wlr) {
    wl_global_create(state.display, &zwlr_data_control_manager_v1_interface, 1, &state, bind_wlr);
  }
  const char* socket = wl_display_add_socket_auto(state.display);
  if (!socket) return;
  state.socket = socket;
  ::setenv("WAYLAND_DISPLAY", socket, 1);
  ::unsetenv("DISPLAY");
  // The thread keeps a reference to State, which lives on the heap for as long as the object.
  state.thread = std::thread([&state] {
    auto* loop = wl_display_get_event_loop(state.display);
    while (!state.stopping.load()) {
      wl_event_loop_dispatch(loop, 20);
      // Sends events the handlers queued during dispatch to the clients.
      wl_display_flush_clients(state.display);
    }
  });
}

DataControlCompositor::~DataControlCompositor() {
  auto& state = *state_;
  // stopping is set before the join so the loop ends within one dispatch wait.
  if (state.thread.joinable()) {
    state.stopping.store(true);
    state.thread.join();
  }
  if (state.display) {
    // Clients go before the display that owns them.
    wl_display_destroy_clients(state.display);
    wl_display_destroy(state.display);
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

bool DataControlCompositor::started() const { return state_->thread.joinable(); }

std::vector<std::string> DataControlCompositor::bound() const {
  // Copies under the lock, since the compositor thread may still append.
  std::lock_guard lock(state_->mutex);
  return state_->bound;
}

}  // namespace corvane::test
