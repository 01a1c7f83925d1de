// An X11 clipboard owner that is always one request behind: each request
// for the text is answered only when the next one arrives, with the text
// "answer <number of the request answered>". A requestor that takes any
// answer for its own reads the text of the request before. Runs until
// killed; errors from answering a window that is gone are ignored.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

void answer(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
            const std::string& text) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                      request.target, 8, static_cast<uint32_t>(text.size()), text.data());
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = request.property;
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
  xcb_flush(connection);
}

}  // namespace

int main() {
  auto* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = intern(connection, "CLIPBOARD");
  xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
  xcb_flush(connection);

  std::optional<xcb_selection_request_event_t> held;
  int answered = 0;
  while (auto* event = xcb_wait_for_event(connection)) {
    if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
      const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
      if (held) answer(connection, *held, "answer " + std::to_string(++answered));
      held = request;
    }
    std::free(event);
  }
  return 0;
}
