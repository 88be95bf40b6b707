// vorne-demo-editor: X11 windows that look, to the host, like an editor's picture source,
// so that demos and tests need no real editor. Plain xcb, no toolkit.
//
//   vorne-demo-editor jianying|finalcut|resolve|premiere [--title T] [--size WxH]
//       [--position X,Y] [--fps N] [--monitor NAME] [--portrait] [--display :N]
//
// Prints "window=0x..." once the window is mapped. Ends on SIGINT/SIGTERM or when the
// window is closed.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "DemoPicture.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

struct Options {
  std::string mode;
  std::optional<std::string> title;
  std::optional<std::pair<int, int>> size;
  std::optional<std::pair<int, int>> position;
  double fps = 30;
  std::optional<std::string> monitor;
  bool portrait = false;
  std::string display;
};

struct Look {
  std::string title;
  std::string windowClass;
  uint32_t background;  // 0xAARRGGBB
  bool fullScreen;      // borderless, covering the monitor
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr,
      "vorne-demo-editor: %s\n"
      "usage: vorne-demo-editor jianying|finalcut|resolve|premiere [--title T] [--size WxH]\n"
      "       [--position X,Y] [--fps N] [--monitor NAME] [--portrait] [--display :N]\n",
      why);
  std::exit(2);
}

std::pair<int, int> parsePair(const char* text, char separator) {
  int a = 0, b = 0;
  char sep = 0;
  if (std::sscanf(text, "%d%c%d", &a, &sep, &b) != 3 || sep != separator) usage("bad number pair");
  return {a, b};
}

Options parse(int argc, char** argv) {
  Options options;
  if (argc < 2) usage("missing mode");
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--title")
      options.title = value();
    else if (arg == "--size")
      options.size = parsePair(value(), 'x');
    else if (arg == "--position")
      options.position = parsePair(value(), ',');
    else if (arg == "--fps")
      options.fps = std::max(1.0, std::atof(value()));
    else if (arg == "--monitor")
      options.monitor = value();
    else if (arg == "--display")
      options.display = value();
    else if (arg == "--portrait")
      options.portrait = true;
    else
      usage(("unknown option " + arg).c_str());
  }
  return options;
}

Look lookFor(const std::string& mode) {
  if (mode == "jianying") return {"Player", "com.lemon.lvpro", 0xFF262626, false};
  if (mode == "finalcut") return {"Video: Project 1", "com.apple.FinalCut", 0xFF161616, true};
  if (mode == "resolve")
    return {"DaVinci Resolve", "com.blackmagic-design.DaVinciResolve", 0xFF000000, true};
  if (mode == "premiere") return {"Adobe Premiere Pro", "com.adobe.PremierePro", 0xFF000000, true};
  usage(("unknown mode " + mode).c_str());
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return value;
}

struct Area {
  int x, y, width, height;
};

// The monitor by name, else the primary one, else the whole screen.
Area monitorArea(xcb_connection_t* c, xcb_screen_t* screen,
                 const std::optional<std::string>& name) {
  Area whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  auto* reply =
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr);
  if (!reply) {
    if (name) usage(("no RandR monitors for " + *name).c_str());
    return whole;
  }
  std::optional<Area> found, primary, first;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const Area area{it.data->x, it.data->y, it.data->width, it.data->height};
    if (!first) first = area;
    if (it.data->primary) primary = area;
    if (name) {
      auto* atomName = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr);
      if (atomName && std::string(xcb_get_atom_name_name(atomName),
                                  xcb_get_atom_name_name_length(atomName)) == *name) {
        found = area;
      }
      std::free(atomName);
    }
  }
  std::free(reply);
  if (name) {
    if (!found) usage(("no monitor named " + *name).c_str());
    return *found;
  }
  return primary ? *primary : first ? *first : whole;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, uint32_t(text.size()),
                      text.data());
}

// The picture rectangle inside the window for each look.
Area pictureArea(const Options& options, int width, int height) {
  auto fit = [](int boxW, int boxH, double aspect) {
    int w = boxW, h = int(boxW / aspect);
    if (h > boxH) {
      h = boxH;
      w = int(boxH * aspect);
    }
    return std::pair{w, h};
  };
  if (options.mode == "jianying") {  // a control strip under the picture
    const int boxH = std::max(1, height - 48);
    auto [w, h] = fit(width, boxH, 16.0 / 9.0);
    return {(width - w) / 2, (boxH - h) / 2, w, h};
  }
  if (options.mode == "finalcut") {  // the viewer leaves a margin around the picture
    auto [w, h] = fit(width * 9 / 10, height * 9 / 10, 16.0 / 9.0);
    return {(width - w) / 2, (height - h) / 2, w, h};
  }
  auto [w, h] = fit(width, height, options.portrait ? 9.0 / 16.0 : 16.0 / 9.0);
  return {(width - w) / 2, (height - h) / 2, w, h};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const Look look = lookFor(options.mode);
  std::signal(SIGINT, [](int) { gStop = 1; });
  std::signal(SIGTERM, [](int) { gStop = 1; });

  int screenNumber = 0;
  xcb_connection_t* c =
      xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "vorne-demo-editor: cannot open display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  Area area{100, 100, 1280, 720};
  if (look.fullScreen)
    area = monitorArea(c, screen, options.monitor);
  else if (options.monitor) {
    const Area m = monitorArea(c, screen, options.monitor);
    area.x = m.x + 100;
    area.y = m.y + 100;
  }
  if (options.size) std::tie(area.width, area.height) = *options.size;
  if (options.position) std::tie(area.x, area.y) = *options.position;
  area.width = std::max(16, area.width);
  area.height = std::max(16, area.height);

  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(area.x), int16_t(area.y),
                    uint16_t(area.width), uint16_t(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  const std::string title = options.title.value_or(look.title);
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  setText(c, window, XCB_ATOM_WM_NAME, utf8, title);
  setText(c, window, atom(c, "_NET_WM_NAME"), utf8, title);
  const std::string wmClass = look.windowClass + '\0' + look.windowClass + '\0';
  setText(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
  const uint32_t pid = uint32_t(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                      32, 1, &pid);
  const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "WM_PROTOCOLS"), XCB_ATOM_ATOM, 32,
                      1, &deleteWindow);
  // Position and size as given, even under a window manager.
  const uint32_t hints[18] = {1 | 2 | 4 | 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t sizeHints[18] = {};
  std::memcpy(sizeHints, hints, sizeof hints);
  sizeHints[1] = uint32_t(area.x);
  sizeHints[2] = uint32_t(area.y);
  sizeHints[3] = uint32_t(area.width);
  sizeHints[4] = uint32_t(area.height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, sizeHints);
  if (look.fullScreen) {
    const uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    const xcb_atom_t motifAtom = atom(c, "_MOTIF_WM_HINTS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, motifAtom, motifAtom, 32, 5, motif);
    const xcb_atom_t fullScreen = atom(c, "_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM,
                        32, 1, &fullScreen);
  }
  xcb_map_window(c, window);
  xcb_flush(c);

  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);

  const Area picture = pictureArea(options, area.width, area.height);
  const std::size_t stride = std::size_t(area.width) * 4;
  std::vector<uint8_t> pixels(stride * std::size_t(area.height));
  // Rows per PutImage so that each request stays under the server's maximum length.
  const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
  const int rowsPerRequest = int(std::max<std::size_t>(1, maxBytes / stride));

  bool announced = false;
  const auto interval = std::chrono::duration<double>(1.0 / options.fps);
  auto next = std::chrono::steady_clock::now();
  for (uint64_t frame = 0; !gStop; ++frame) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAP_NOTIFY && !announced) {
        std::printf("window=0x%x\n", window);
        std::fflush(stdout);
        announced = true;
      } else if (type == XCB_CLIENT_MESSAGE &&
                 reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] ==
                     deleteWindow) {
        gStop = 1;
      } else if (type == XCB_DESTROY_NOTIFY) {
        gStop = 1;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) break;
    vorne::demo::fillRect(pixels.data(), stride, 0, 0, area.width, area.height, look.background);
    vorne::demo::drawPicture(pixels.data(), stride, picture.x, picture.y, picture.width,
                             picture.height, frame);
    for (int y = 0; y < area.height; y += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, area.height - y);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, uint16_t(area.width), uint16_t(rows),
                    0, int16_t(y), 0, screen->root_depth, uint32_t(stride * std::size_t(rows)),
                    pixels.data() + stride * std::size_t(y));
    }
    xcb_flush(c);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
