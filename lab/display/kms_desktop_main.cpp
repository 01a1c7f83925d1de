// kms-desktop: a desktop stand-in for the lab's guest. As DRM master it lights
// the named outputs with the test pattern in XRGB8888 dumb buffers, puts the
// test cursor on the first one, and holds them until SIGTERM or SIGINT.
//   kms-desktop [--card PATH] [--cursor X,Y|none] [--ready FILE] [--relight WxH|off]
//               [--animate MS] [CONNECTOR[:WxH]...]
// CONNECTOR is a connector name such as Virtual-1 (the default); each must be
// connected. It gets the mode WxH when given, else its preferred mode, else
// its first. --ready FILE is created once all are lit. SIGUSR1 moves the
// cursor 7 pixels right and 5 down; SIGUSR2 gives it the alternate image
// in a new buffer (so the cursor plane gets a new framebuffer). Each is
// acknowledged with a line on standard error. With --relight WxH, SIGHUP
// lights the first output again at that mode in a new buffer, as a desktop
// does when its resolution changes; with --relight off it hides the cursor
// and switches the first output's CRTC off, as a desktop does when it
// turns a display off. (Ending the program does not: the kernel then takes
// the framebuffer off the primary plane and may leave the CRTC lit.)
// --cursor none shows no cursor (bochs-display has no cursor plane).
// --animate MS scrolls the first output's pattern (test_pattern.hpp) every
// MS milliseconds, each step drawn into the next of eight buffers and shown
// by a page flip, so a capture always meets a whole picture; re-lighting or
// switching off ends the animation. A cursor moved past the first output's
// edge starts again at its top left corner.
#include <drm_fourcc.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drm_objects.hpp"
#include "log.hpp"
#include "system/unique_fd.hpp"
#include "termination_signal.hpp"
#include "test_pattern.hpp"

namespace corvane::lab {
namespace {

struct OutputRequest {
  std::string connector;
  uint32_t width = 0;  // 0: the connector's own choice
  uint32_t height = 0;
};

struct Options {
  std::string card = "/dev/dri/card0";
  uint32_t cursor_x = 100;
  uint32_t cursor_y = 100;
  bool cursor = true;
  std::string ready_file;
  std::vector<OutputRequest> outputs;
  std::optional<OutputRequest> relight;  // the first output's second mode
  bool switch_off = false;               // SIGHUP switches the first output off
  int animate_ms = 0;                    // 0: a still desktop
};

Result<> parse_mode(const std::string& text, OutputRequest& request) {
  if (std::sscanf(text.c_str(), "%ux%u", &request.width, &request.height) != 2) {
    return fail("a mode is WIDTHxHEIGHT, not " + text);
  }
  return {};
}

Result<OutputRequest> parse_output(const std::string& arg) {
  auto colon = arg.find(':');
  OutputRequest request{arg.substr(0, colon)};
  if (colon == std::string::npos) return request;
  if (auto parsed = parse_mode(arg.substr(colon + 1), request); !parsed) {
    return std::unexpected(parsed.error());
  }
  return request;
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (!arg.starts_with("--")) {
      auto output = parse_output(arg);
      if (!output) return std::unexpected(output.error());
      options.outputs.push_back(*output);
      continue;
    }
    if (i + 1 == args.size()) return fail(arg + " needs a value");
    const auto& value = args[++i];
    if (arg == "--card") {
      options.card = value;
    } else if (arg == "--ready") {
      options.ready_file = value;
    } else if (arg == "--relight" && value == "off") {
      options.switch_off = true;
    } else if (arg == "--relight") {
      options.relight.emplace();
      if (auto parsed = parse_mode(value, *options.relight); !parsed) {
        return std::unexpected(parsed.error());
      }
    } else if (arg == "--animate") {
      if (std::sscanf(value.c_str(), "%d", &options.animate_ms) != 1 || options.animate_ms <= 0) {
        return fail("--animate takes milliseconds, not " + value);
      }
    } else if (arg == "--cursor" && value == "none") {
      options.cursor = false;
    } else if (arg == "--cursor") {
      if (std::sscanf(value.c_str(), "%u,%u", &options.cursor_x, &options.cursor_y) != 2) {
        return fail("--cursor takes X,Y");
      }
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (options.outputs.empty()) options.outputs.push_back({"Virtual-1"});
  if (options.relight) options.relight->connector = options.outputs.front().connector;
  return options;
}

std::string connector_name(const drmModeConnector& connector) {
  const char* type = drmModeGetConnectorTypeName(connector.connector_type);
  return std::string(type != nullptr ? type : "Unknown") + "-" +
         std::to_string(connector.connector_type_id);
}

Result<Connector> find_connector(int card, const drmModeRes& resources, const std::string& name) {
  for (int i = 0; i < resources.count_connectors; ++i) {
    Connector connector(drmModeGetConnector(card, resources.connectors[i]));
    if (!connector || connector_name(*connector) != name) continue;
    if (connector->connection != DRM_MODE_CONNECTED || connector->count_modes == 0) {
      return fail(name + " is not connected");
    }
    return connector;
  }
  return fail("no connector " + name);
}

Result<drmModeModeInfo> choose_mode(const drmModeConnector& connector,
                                    const OutputRequest& request) {
  std::span modes(connector.modes, static_cast<size_t>(connector.count_modes));
  if (request.width != 0) {
    auto found = std::ranges::find_if(modes, [&](const drmModeModeInfo& mode) {
      return mode.hdisplay == request.width && mode.vdisplay == request.height;
    });
    if (found == modes.end()) {
      return fail(request.connector + " has no mode " + std::to_string(request.width) + "x" +
                  std::to_string(request.height));
    }
    return *found;
  }
  auto preferred = std::ranges::find_if(modes, [](const drmModeModeInfo& mode) {
    return (mode.type & DRM_MODE_TYPE_PREFERRED) != 0;
  });
  return preferred != modes.end() ? *preferred : modes.front();
}

// A CRTC that one of the connector's encoders can drive and no other lit
// output uses.
Result<uint32_t> free_crtc(int card, const drmModeRes& resources, const drmModeConnector& connector,
                           const std::vector<uint32_t>& taken) {
  for (int e = 0; e < connector.count_encoders; ++e) {
    Encoder encoder(drmModeGetEncoder(card, connector.encoders[e]));
    if (!encoder) continue;
    for (int c = 0; c < resources.count_crtcs; ++c) {
      uint32_t crtc = resources.crtcs[c];
      if ((encoder->possible_crtcs & (1u << c)) && std::ranges::find(taken, crtc) == taken.end()) {
        return crtc;
      }
    }
  }
  return fail("no free CRTC for " + connector_name(connector));
}

struct LitOutput {
  uint32_t crtc;
  DumbBuffer buffer;
  Framebuffer framebuffer;
};

void paint(DumbBuffer& buffer, uint32_t index, uint32_t scroll) {
  for (uint32_t y = 0; y < buffer.height(); ++y) {
    auto row = buffer.row(y);
    for (uint32_t x = 0; x < row.size(); ++x) row[x] = desktop_pixel(x + scroll, y, index);
  }
}

Result<LitOutput> light(int card, const drmModeRes& resources, const OutputRequest& request,
                        uint32_t index, const std::vector<uint32_t>& taken) {
  const auto& name = request.connector;
  auto connector = find_connector(card, resources, name);
  if (!connector) return std::unexpected(connector.error());
  auto crtc = free_crtc(card, resources, **connector, taken);
  if (!crtc) return std::unexpected(crtc.error());
  auto chosen = choose_mode(**connector, request);
  if (!chosen) return std::unexpected(chosen.error());
  drmModeModeInfo mode = *chosen;
  auto buffer = DumbBuffer::create(card, mode.hdisplay, mode.vdisplay);
  if (!buffer) return std::unexpected(buffer.error());
  paint(*buffer, index, 0);
  auto framebuffer = Framebuffer::add(card, *buffer, DRM_FORMAT_XRGB8888);
  if (!framebuffer) return std::unexpected(framebuffer.error());
  uint32_t connector_id = (*connector)->connector_id;
  if (drmModeSetCrtc(card, *crtc, framebuffer->id(), 0, 0, &connector_id, 1, &mode) != 0) {
    return fail("set CRTC for " + name + ": " + os_error_text(errno));
  }
  log_line("kms-desktop: lit " + name + " at " + std::to_string(mode.hdisplay) + "x" +
           std::to_string(mode.vdisplay) + " on CRTC " + std::to_string(*crtc));
  return LitOutput{*crtc, std::move(*buffer), std::move(*framebuffer)};
}

Result<DumbBuffer> show_cursor(int card, uint32_t crtc, uint32_t x, uint32_t y,
                               bool alternate = false) {
  auto cursor = DumbBuffer::create(card, cursor_size, cursor_size);
  if (!cursor) return std::unexpected(cursor.error());
  for (uint32_t row_y = 0; row_y < cursor_size; ++row_y) {
    auto row = cursor->row(row_y);
    for (uint32_t row_x = 0; row_x < cursor_size; ++row_x) {
      row[row_x] = alternate ? alternate_cursor_pixel(row_x, row_y) : cursor_pixel(row_x, row_y);
    }
  }
  if (drmModeSetCursor(card, crtc, cursor->handle(), cursor_size, cursor_size) != 0) {
    return fail("set cursor: " + os_error_text(errno));
  }
  if (drmModeMoveCursor(card, crtc, static_cast<int>(x), static_cast<int>(y)) != 0) {
    return fail("move cursor: " + os_error_text(errno));
  }
  return cursor;
}

// Blocked from the start, so a request that comes early waits instead of
// ending the program.
Result<UniqueFd> request_fd() {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGUSR1);
  sigaddset(&requests, SIGUSR2);
  sigaddset(&requests, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &requests, nullptr);
  UniqueFd request_fd(::signalfd(-1, &requests, SFD_CLOEXEC));
  if (!request_fd) return fail("signalfd: " + os_error_text(errno));
  return request_fd;
}

// The first output's scrolling pictures, in buffers taken in turn: one is
// drawn again only seven steps after it was shown, as a capture may still be
// converting it that long after its grab (half a second and more under
// TCG).
struct Animation {
  struct Picture {
    DumbBuffer buffer;
    Framebuffer framebuffer;
  };
  std::vector<Picture> pictures;
  size_t next = 0;
  uint32_t scroll = 0;
  std::chrono::milliseconds period;
  std::chrono::steady_clock::time_point due;
};

Result<Animation> start_animation(int card, const LitOutput& output, int period_ms) {
  constexpr size_t picture_count = 8;
  Animation animation{{}, 0, 0, std::chrono::milliseconds(period_ms), {}};
  for (size_t i = 0; i < picture_count; ++i) {
    auto buffer = DumbBuffer::create(card, output.buffer.width(), output.buffer.height());
    if (!buffer) return std::unexpected(buffer.error());
    auto framebuffer = Framebuffer::add(card, *buffer, DRM_FORMAT_XRGB8888);
    if (!framebuffer) return std::unexpected(framebuffer.error());
    animation.pictures.push_back({std::move(*buffer), std::move(*framebuffer)});
  }
  animation.due = std::chrono::steady_clock::now() + animation.period;
  return animation;
}

struct Desktop {
  int card;
  const drmModeRes& resources;
  const Options& options;
  std::deque<LitOutput> outputs;  // a deque: the first is replaced in place
  std::optional<DumbBuffer> cursor;
  int cursor_x;
  int cursor_y;
  std::optional<Animation> animation;
};

// One scroll step. A flip the driver has not finished yet (EBUSY) leaves
// the step's buffer to be drawn again at the next one.
Result<> animate(Desktop& desktop) {
  auto& animation = *desktop.animation;
  auto now = std::chrono::steady_clock::now();
  animation.due = std::max(animation.due + animation.period, now + animation.period / 2);
  animation.scroll = (animation.scroll + scroll_step) % scroll_period;
  auto& picture = animation.pictures[animation.next];
  paint(picture.buffer, 0, animation.scroll);
  uint32_t crtc = desktop.outputs.front().crtc;
  if (drmModePageFlip(desktop.card, crtc, picture.framebuffer.id(), 0, nullptr) != 0) {
    if (errno == EBUSY) return {};
    return fail("page flip on CRTC " + std::to_string(crtc) + ": " + os_error_text(errno));
  }
  animation.next = (animation.next + 1) % animation.pictures.size();
  return {};
}

// Milliseconds poll may wait before the next step; -1 without animation.
int poll_timeout(const Desktop& desktop) {
  if (!desktop.animation) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      desktop.animation->due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Without a cursor (--cursor none) the cursor requests are read and ignored.
Result<> serve_cursor_request(Desktop& desktop, uint32_t signal) {
  if (!desktop.cursor) return {};
  uint32_t crtc = desktop.outputs.front().crtc;
  if (signal == SIGUSR1) {
    const auto& shown = desktop.outputs.front().buffer;
    desktop.cursor_x += 7;
    desktop.cursor_y += 5;
    if (desktop.cursor_x + static_cast<int>(cursor_size) > static_cast<int>(shown.width()) ||
        desktop.cursor_y + static_cast<int>(cursor_size) > static_cast<int>(shown.height())) {
      desktop.cursor_x = 0;
      desktop.cursor_y = 0;
    }
    if (drmModeMoveCursor(desktop.card, crtc, desktop.cursor_x, desktop.cursor_y) != 0) {
      return fail("move cursor: " + os_error_text(errno));
    }
    log_line("kms-desktop: cursor at " + std::to_string(desktop.cursor_x) + "," +
             std::to_string(desktop.cursor_y));
    return {};
  }
  auto replaced = show_cursor(desktop.card, crtc, static_cast<uint32_t>(desktop.cursor_x),
                              static_cast<uint32_t>(desktop.cursor_y), true);
  if (!replaced) return std::unexpected(replaced.error());
  // The old buffer goes only once the plane shows the new one.
  desktop.cursor.reset();
  desktop.cursor.emplace(std::move(*replaced));
  log_line("kms-desktop: cursor image replaced");
  return {};
}

// The first output was lit with nothing taken, so it gets its CRTC back.
// Its old framebuffer goes only once the CRTC shows the new one, so the
// output never goes dark in between.
Result<> switch_off(Desktop& desktop) {
  uint32_t crtc = desktop.outputs.front().crtc;
  if (desktop.cursor && drmModeSetCursor(desktop.card, crtc, 0, 0, 0) != 0) {
    return fail("hide cursor: " + os_error_text(errno));
  }
  desktop.cursor.reset();
  if (drmModeSetCrtc(desktop.card, crtc, 0, 0, 0, nullptr, 0, nullptr) != 0) {
    return fail("switch CRTC " + std::to_string(crtc) + " off: " + os_error_text(errno));
  }
  log_line("kms-desktop: switched " + desktop.options.outputs.front().connector + " off");
  return {};
}

// The animation's buffers go only once the output shows another picture
// or none.
Result<> relight(Desktop& desktop) {
  if (desktop.options.switch_off) {
    auto switched = switch_off(desktop);
    desktop.animation.reset();
    return switched;
  }
  if (!desktop.options.relight) return {};
  auto lit = light(desktop.card, desktop.resources, *desktop.options.relight, 0, {});
  if (!lit) return std::unexpected(lit.error());
  desktop.animation.reset();
  desktop.outputs.pop_front();
  desktop.outputs.push_front(std::move(*lit));
  return {};
}

// Serves SIGUSR1, SIGUSR2 and SIGHUP, and the animation's steps, until a
// termination signal comes.
Result<> serve_requests(Desktop& desktop, int termination, int requests) {
  for (;;) {
    pollfd waits[2] = {{termination, POLLIN, 0}, {requests, POLLIN, 0}};
    int ready = ::poll(waits, 2, poll_timeout(desktop));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + os_error_text(errno));
    }
    if (waits[0].revents) return {};
    // Requests coming often must not hold the animation back.
    if (desktop.animation && poll_timeout(desktop) == 0) {
      if (auto stepped = animate(desktop); !stepped) return stepped;
    }
    if (ready == 0) continue;
    signalfd_siginfo request;
    if (::read(requests, &request, sizeof request) != sizeof request) continue;
    auto served = request.ssi_signo == SIGHUP ? relight(desktop)
                                              : serve_cursor_request(desktop, request.ssi_signo);
    if (!served) return served;
  }
}

Result<> run(const Options& options) {
  auto signals = termination_signal_fd();
  if (!signals) return std::unexpected(signals.error());
  auto requests = request_fd();
  if (!requests) return std::unexpected(requests.error());
  UniqueFd card(::open(options.card.c_str(), O_RDWR | O_CLOEXEC));
  if (!card) return fail("open " + options.card + ": " + os_error_text(errno));
  Resources resources(drmModeGetResources(card.get()));
  if (!resources) return fail("get DRM resources: " + os_error_text(errno));

  Desktop desktop{card.get(), *resources, options, {}, {}, static_cast<int>(options.cursor_x),
                  static_cast<int>(options.cursor_y), {}};
  std::vector<uint32_t> taken;
  for (const auto& request : options.outputs) {
    auto output = light(card.get(), *resources, request,
                        static_cast<uint32_t>(desktop.outputs.size()), taken);
    if (!output) return std::unexpected(output.error());
    taken.push_back(output->crtc);
    desktop.outputs.push_back(std::move(*output));
  }
  if (options.cursor) {
    auto shown = show_cursor(card.get(), desktop.outputs.front().crtc, options.cursor_x,
                             options.cursor_y);
    if (!shown) return std::unexpected(shown.error());
    desktop.cursor.emplace(std::move(*shown));
  }
  if (options.animate_ms > 0) {
    auto animation = start_animation(card.get(), desktop.outputs.front(), options.animate_ms);
    if (!animation) return std::unexpected(animation.error());
    desktop.animation.emplace(std::move(*animation));
    log_line("kms-desktop: animating " + options.outputs.front().connector + " every " +
             std::to_string(options.animate_ms) + " ms");
  }

  if (!options.ready_file.empty()) {
    UniqueFd ready(
        ::open(options.ready_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!ready) return fail("create " + options.ready_file + ": " + os_error_text(errno));
  }
  return serve_requests(desktop, signals->get(), requests->get());
}

}  // namespace
}  // namespace corvane::lab

int main(int argc, char** argv) {
  using namespace corvane;
  auto options = lab::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  auto done = options ? lab::run(*options) : Result<>(std::unexpected(options.error()));
  if (!done) {
    log_line("kms-desktop: " + done.error().message);
    return 1;
  }
  return 0;
}
