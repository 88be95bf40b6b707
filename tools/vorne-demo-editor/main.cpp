// vorne-demo-editor: X11 windows that look, to the host, like an editor's picture source,
// so that demos and tests need no real editor. Plain xcb, no toolkit. docs/demo-editor.md
// describes each mode.
//
// Prints "window=0x..." once the window is first mapped, then a "picture ..." line with
// the picture rectangle each time the window is placed. Reads commands from standard input,
// one per line (docs/demo-editor.md). Ends on SIGINT/SIGTERM or when the window is closed
// by someone else.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "DemoLayout.h"
#include "DemoPicture.h"
#include "platform/CommandLine.h"
#include "platform/x11/X11Protocol.h"

namespace {

using vorne::demo::Area;
using vorne::demo::Mode;
using vorne::demo::Monitor;
using vorne::demo::Placement;

// Written by the signal handlers, which may touch little more than a volatile sig_atomic_t, and by
// the event loop. The main loop tests it once per pass, so a stop takes effect after the current
// pass has drawn and slept.
volatile std::sig_atomic_t gStop = 0;

const vorne::CommandLineOption kOptions[] = {
    {"title", 0, "T", "window title (default: the editor's own)"},
    {"class", 0, "C",
     "WM_CLASS (default: the editor's reverse-DNS class; e.g.\n"
     "JianyingPro.exe for the Windows build under Wine)"},
    {"size", 0, "WxH", "window size (default 1280x720, or the monitor's)"},
    {"position", 0, "X,Y", "window position in root pixels"},
    {"aspect", 0, "A",
     "picture shape, 16:9, 9:16, 2.39 ... (default 16:9; Resolve:\n"
     "the whole output)"},
    {"portrait", 0, "", "the same as --aspect 9:16"},
    {"monitor", 0, "NAME", "show on this monitor (full-screen modes wait for it)"},
    {"primary", 0, "", "full-screen modes: show on the primary monitor at once"},
    {"fps", 0, "N", "frames drawn per second (default 30)"},
    {"clock", 0, "", "stamp the wall clock into the picture (for vorne-view --latency)"},
    {"detailed", 0, "",
     "draw a detailed, panning picture with grain instead of the bars\n"
     "(as hard for an encoder as real footage)"},
    {"display", 0, ":N", "X display (default $DISPLAY)"},
    {"help", 'h', "", "print this help and exit"},
    {"version", 0, "", "print the version and exit"},
};

// Built on the first call and kept. The option list comes from kOptions, the table the parser also
// uses, so a new option needs an entry only there to show up in the help.
const std::string& usageText() {
  static const std::string text =
      "Usage: vorne-demo-editor jianying|finalcut|resolve|premiere [OPTION]...\n"
      "Opens X11 windows that look, to VORNE Monitor, like a video editor's picture source,\n"
      "so that the monitor can be tried and tested without a real editor.\n"
      "\n"
      "Options:\n" +
      vorne::formatOptionHelp(kOptions) +
      "\n"
      "Commands on standard input, one per line (jianying):\n"
      "  resize WxH              resize the player window\n"
      "  hide, show              unmap and map it again\n"
      "  close, reopen           destroy it; open a new player window (a new id)\n"
      "  second-player           open another window titled like the player\n"
      "  still on|off            freeze the picture / let it move again\n"
      "\n"
      "Commands (finalcut, resolve, premiere):\n"
      "  withdraw, restore       unmap the output window and map it again\n"
      "\n"
      "Full-screen modes:\n"
      "  finalcut, resolve and premiere follow their monitor: resolve and premiere show on\n"
      "  \"VORNE Clean Feed\" once it exists; finalcut on the first non-primary monitor,\n"
      "  else \"VORNE Clean Feed\".\n"
      "\n"
      "Output:\n"
      "  \"window=0x...\" once the window is first mapped, then a \"picture ...\" line with the\n"
      "  picture rectangle each time the window is placed.\n";
  return text;
}

// The optional fields keep "not given" apart from a value, because their defaults depend on the
// mode or on the monitor and are filled in later by main, placedOn and pictureArea.
struct Options {
  Mode mode = Mode::jianying;
  std::optional<std::string> title;
  std::optional<std::string> windowClass;
  std::optional<std::pair<int, int>> size;
  std::optional<std::pair<int, int>> position;
  std::optional<double> aspect;
  double fps = 30;
  std::optional<std::string> monitor;
  bool primary = false;
  std::string display;
};

// Being noreturn, it lets callers use a checked optional on the very next line without an else
// branch.
[[noreturn]] void usage(const std::string& why) {
  std::fputs(vorne::usageErrorText("vorne-demo-editor", why).c_str(), stderr);
  std::exit(vorne::kUsageExitCode);
}

// The option's name picks the lower bound: a size starts at 1, a position at 0, so negative
// positions are refused. The upper bound 32767 is the largest value of the int16_t that window
// coordinates are cast to.
std::pair<int, int> parsePair(const std::string& option, const std::string& text, char separator) {
  const auto pair = vorne::parseIntegerPair(text, separator, option == "size" ? 1 : 0, 32767);
  if (!pair)
    usage("--" + option + " takes two decimal numbers, " +
          (separator == 'x' ? "WIDTHxHEIGHT" : "X,Y"));
  return {static_cast<int>(pair->first), static_cast<int>(pair->second)};
}

Options parse(int argc, char** argv) {
  Options options;
  std::string error;
  const auto parsed =
      vorne::parseCommandLine(kOptions, std::vector<std::string>(argv, argv + argc), &error, true);
  if (!parsed) usage(error);
  // A first pass only for help and version, before the mode is checked, so that both work without
  // a mode.
  for (const auto& given : parsed->options) {
    if (given.name == "help") {
      std::fputs(usageText().c_str(), stdout);
      std::exit(0);
    }
    if (given.name == "version") {
      std::printf("vorne-demo-editor %s\n", VORNE_VERSION);
      std::exit(0);
    }
  }
  if (parsed->operands.empty()) usage("missing mode");
  if (parsed->operands.size() > 1) usage("one mode only, not " + parsed->operands[1]);
  const auto mode = vorne::demo::modeFromName(parsed->operands[0]);
  if (!mode) usage("unknown mode " + parsed->operands[0]);
  options.mode = *mode;
  // Second pass, in the order given, so the last of several wins: "--portrait --aspect 16:9" ends
  // up as 16:9. The clock and detailed switches go straight to the picture code and leave no trace
  // in Options.
  for (const auto& given : parsed->options) {
    const std::string value = given.value.value_or("");
    if (given.name == "title") {
      options.title = value;
    } else if (given.name == "class") {
      options.windowClass = value;
    } else if (given.name == "size") {
      options.size = parsePair(given.name, value, 'x');
    } else if (given.name == "position") {
      options.position = parsePair(given.name, value, ',');
    } else if (given.name == "fps") {
      // A fraction is allowed: 29.97, or the 30.0 a script may print.
      const auto fps = vorne::parseDecimalNumber(value, 1, 240);
      if (!fps) usage("--fps needs a decimal number from 1 to 240, such as 30 or 29.97");
      options.fps = *fps;
    } else if (given.name == "monitor") {
      options.monitor = value;
    } else if (given.name == "clock") {
      vorne::demo::setClockStamp(true);
    } else if (given.name == "detailed") {
      vorne::demo::setDetailedPicture(true);
    } else if (given.name == "primary") {
      options.primary = true;
    } else if (given.name == "display") {
      options.display = value;
    } else if (given.name == "portrait") {
      options.aspect = 9.0 / 16.0;
    } else if (given.name == "aspect") {
      options.aspect = vorne::demo::parseAspect(value);
      if (!options.aspect) usage("bad aspect");
    }
  }
  return options;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  return vorne::x11::takeAtom(c, vorne::x11::requestAtom(c, name));
}

// Waits until the server has handled every request sent so far. The server answers one
// connection's requests in order, so the reply to this cheap query proves that the earlier ones
// are done; its content is dropped.
void sync(xcb_connection_t* c) {
  vorne::x11::takeReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), nullptr);
}

// The active RandR monitors with their names; atom names are cached (they never change).
class MonitorReader {
 public:
  MonitorReader(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}

  // Costs at least one round trip to the server, so the main loop calls it on a timer and not for
  // each frame. The result is never empty.
  std::vector<Monitor> read() {
    std::vector<Monitor> monitors;
    const auto reply = vorne::x11::takeReply(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), nullptr),
        nullptr);
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        if (it.data->width == 0 || it.data->height == 0) continue;
        monitors.push_back({name(it.data->name),
                            {it.data->x, it.data->y, it.data->width, it.data->height},
                            it.data->primary != 0});
      }
    }
    // Without a usable answer the whole X screen stands in as a single primary monitor: a
    // 1920x1080 screen gives "screen" at 0,0 with that size.
    if (monitors.empty()) {
      monitors.push_back(
          {"screen", {0, 0, screen_->width_in_pixels, screen_->height_in_pixels}, true});
    }
    return monitors;
  }

 private:
  // Only the first lookup of an atom asks the server; the repeated reads of the main loop are then
  // answered from names_. A lookup that fails is remembered as an empty name.
  std::string name(xcb_atom_t atom) {
    auto known = names_.find(atom);
    if (known != names_.end()) return known->second;
    std::string text;
    if (const auto reply = vorne::x11::takeReply(
            xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr), nullptr)) {
      text.assign(xcb_get_atom_name_name(reply.get()),
                  std::size_t(xcb_get_atom_name_name_length(reply.get())));
    }
    return names_[atom] = text;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::map<xcb_atom_t, std::string> names_;
};

// The length is taken from size() and not from a terminator, because the WM_CLASS value contains
// NUL characters that must be sent too.
void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, uint32_t(text.size()),
                      text.data());
}

void setSizeHints(xcb_connection_t* c, xcb_window_t window, const Area& area) {
  // USPosition | USSize | PPosition | PSize: position and size as given, even under a
  // window manager.
  uint32_t hints[18] = {1 | 2 | 4 | 8};
  // The words after the flags are x, y, width and height; the other 13 stay zero, as their flags
  // are not set. A negative coordinate keeps its bit pattern through the cast.
  hints[1] = uint32_t(area.x);
  hints[2] = uint32_t(area.y);
  hints[3] = uint32_t(area.width);
  hints[4] = uint32_t(area.height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

// The window's area for a monitor (full-screen modes), with --size and --position applied.
Area placedOn(const Options& options, const Area& monitor) {
  Area area = monitor;
  // Each option replaces only its own half. On a monitor at 1920,0 of 1920x1080, --size 1280x720
  // gives 1280x720 at 1920,0, while --position counts from the root's origin and not from the
  // monitor's.
  if (options.size) std::tie(area.width, area.height) = *options.size;
  if (options.position) std::tie(area.x, area.y) = *options.position;
  // At least 16 pixels each way, the same lower limit as the resize command: --size 8x8 becomes
  // 16x16.
  area.width = std::max(16, area.width);
  area.height = std::max(16, area.height);
  return area;
}

// Paints back to front into the client-side buffer, in coordinates relative to the window, so
// window.x and window.y play no part. The buffer must hold stride times window.height bytes, which
// drawAt arranges whenever the size changes.
void drawFrame(Mode mode, const vorne::demo::Look& look, std::vector<uint8_t>& pixels,
               std::size_t stride, const Area& window, const Area& picture, uint64_t frame) {
  using vorne::demo::fillRect;
  fillRect(pixels.data(), stride, 0, 0, window.width, window.height, look.surround);
  if (mode == Mode::jianying && window.height >= 2 * vorne::demo::kPlayerBand) {
    // A play button and a progress line in the band under the picture that the player's
    // detector leaves out; the corners keep the player's grey.
    const int button = 14, lineY = window.height - 22;
    // For a 1280x720 window lineY is 698: the button covers 14x14 pixels from 633,674, and the
    // line is 640 wide from x 320, in rows 698 to 700.
    fillRect(pixels.data(), stride, (window.width - button) / 2, lineY - 24, button, button,
             0xFFE0E0E0);
    fillRect(pixels.data(), stride, window.width / 4, lineY, window.width / 2, 3, 0xFF808080);
  }
  // Drawn last, so the picture lies on top of the surround and the controls wherever they overlap.
  vorne::demo::drawPicture(pixels.data(), stride, picture.x, picture.y, picture.width,
                           picture.height, frame);
}

// Commands from standard input, one per line: a verb and an optional argument. Read
// without blocking from the drawing loop; end of input just ends the commands.
class CommandReader {
 public:
  struct Command {
    std::string verb;
    std::string argument;
  };

  // First drains what standard input holds at the moment, then cuts complete lines out of
  // pending_. A line that arrives in pieces, "resi" and later "ze 800x600", stays there until its
  // newline comes; text without a newline at the end of input is not run.
  std::vector<Command> take() {
    std::vector<Command> commands;
    while (open_) {
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      // Asked before each read with a zero timeout, since a read on an empty pipe or terminal
      // would block and stop the drawing.
      if (::poll(&fd, 1, 0) <= 0) break;
      char chunk[512];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        // An interrupted read leaves the input open for the next call. End of input or another
        // error closes it for good, so it is not polled again.
        if (n < 0 && errno == EINTR) break;
        open_ = false;
        break;
      }
      pending_.append(chunk, std::size_t(n));
    }
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      const std::size_t start = line.find_first_not_of(' ');
      // Blank lines are skipped and yield no command.
      if (start == std::string::npos) continue;
      line.erase(0, start);
      const std::size_t space = line.find(' ');
      Command command{line.substr(0, space), ""};
      if (space != std::string::npos) {
        // Trailing spaces are already gone, so something other than a space must follow this one
        // and the search cannot fail. "resize   800x600" gives the verb "resize" and the argument
        // "800x600".
        command.argument = line.substr(line.find_first_not_of(' ', space));
      }
      commands.push_back(std::move(command));
    }
    return commands;
  }

 private:
  bool open_ = true;
  std::string pending_;
};

}  // namespace

// Sets up the connection, the placement and the windows, then runs one pass per frame: handle X
// events, run commands, follow the monitor, draw, sleep. The lambdas share the local state below
// by reference, above all window, area and canvas: area is the placement asked for, canvas the
// size being drawn.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const Mode mode = options.mode;
  const vorne::demo::Look look = vorne::demo::lookFor(mode);
  // The handlers only raise the flag, so the loop ends in the normal way and the connection is
  // closed below.
  std::signal(SIGINT, [](int) { gStop = 1; });
  std::signal(SIGTERM, [](int) { gStop = 1; });
  // A test may stop reading our output; that must not end us before we clean up.
  std::signal(SIGPIPE, SIG_IGN);

  int screenNumber = 0;
  xcb_connection_t* c =
      xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "vorne-demo-editor: cannot open display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that the display string names: ":0.1" sets screenNumber to 1 and moves on
  // once.
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  MonitorReader monitors(c, screen);

  Placement placement;
  // A named monitor takes precedence when --primary is given as well.
  if (options.monitor) {
    placement = {Placement::Kind::named, *options.monitor};
  } else if (options.primary) {
    placement.kind = Placement::Kind::primary;
  }

  // Full-screen modes place the window on their monitor (and follow it); the player
  // window is placed once.
  std::optional<Area> area;
  // In the full-screen modes area stays empty while the wanted monitor does not exist, and the
  // main loop fills it in later. The player always gets an area, which its commands rely on when
  // they dereference it unchecked.
  if (look.fullScreen) {
    if (auto target = vorne::demo::targetMonitor(mode, monitors.read(), placement))
      area = placedOn(options, target->area);
  } else {
    Area window{100, 100, 1280, 720};
    if (options.monitor) {
      const auto target = vorne::demo::targetMonitor(mode, monitors.read(), placement);
      // The player window does not wait for a monitor to appear, so an unknown name ends the
      // program here.
      if (!target) usage("no monitor named " + *options.monitor);
      // On a monitor at 1920,0 the window starts at 2020,100, unless --position replaces that in
      // placedOn.
      window.x = target->area.x + 100;
      window.y = target->area.y + 100;
    }
    area = placedOn(options, window);
  }
  const std::string waitingFor = options.monitor   ? *options.monitor
                                 : options.primary ? "the primary monitor"
                                 : mode == Mode::finalCut
                                     ? "a second monitor or \"VORNE Clean Feed\""
                                     : "\"VORNE Clean Feed\"";
  if (!area) std::fprintf(stderr, "vorne-demo-editor: waiting for %s\n", waitingFor.c_str());

  // While waiting for a monitor the window already exists at this placeholder size, unmapped. The
  // follow step later moves and maps that same window, so its id does not change.
  const Area initial = area.value_or(Area{0, 0, 16, 16});
  const std::string playerTitle = options.title.value_or(look.title);
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  const std::string windowClass = options.windowClass.value_or(look.windowClass);
  const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
  // Creates a window with its properties but does not map it. The order matters: window managers
  // look at the title, class, hints and state when a window is mapped, so all of these must be in
  // place before the caller maps it.
  auto makeWindow = [&](const Area& at, const std::string& title) {
    const xcb_window_t made = xcb_generate_id(c);
    // The values must follow the order of the mask bits: the background pixel comes before the
    // event mask. Structure events bring the map, unmap, configure and destroy notices that the
    // main loop depends on.
    const uint32_t values[] = {screen->black_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, made, screen->root, int16_t(at.x), int16_t(at.y),
                      uint16_t(at.width), uint16_t(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    setText(c, made, XCB_ATOM_WM_NAME, utf8, title);
    setText(c, made, atom(c, "_NET_WM_NAME"), utf8, title);
    // WM_CLASS holds two NUL-terminated strings, the instance and the class; both get the same
    // text here.
    setText(c, made, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, windowClass + '\0' + windowClass + '\0');
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, made, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    // With this protocol announced, a window manager asks for a close by message instead of
    // cutting the connection.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, made, atom(c, "WM_PROTOCOLS"), XCB_ATOM_ATOM, 32,
                        1, &deleteWindow);
    setSizeHints(c, made, at);
    if (look.fullScreen) {
      const uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations: none
      const xcb_atom_t motifAtom = atom(c, "_MOTIF_WM_HINTS");
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, made, motifAtom, motifAtom, 32, 5, motif);
      // The state may be written directly as a property only while the window is unmapped;
      // afterwards a client has to ask the window manager by message.
      const xcb_atom_t fullScreen = atom(c, "_NET_WM_STATE_FULLSCREEN");
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, made, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM,
                          32, 1, &fullScreen);
    }
    return made;
  };
  // XCB_NONE while the player window is closed by command.
  xcb_window_t window = makeWindow(initial, playerTitle);
  // Jianying's own main window, never shown: closing the detached player leaves the
  // application running, as it does in Jianying itself.
  if (mode == Mode::jianying) makeWindow(initial, "JianyingPro Main");
  // Windows opened by "second-player": titled like the player, never drawn into.
  std::vector<xcb_window_t> extraWindows;
  // Without an area the window stays unmapped until the follow step finds a monitor.
  if (area) xcb_map_window(c, window);
  xcb_flush(c);

  // A graphics context works with any drawable of the same root and depth, so this one goes on
  // serving the new windows that "reopen" creates after the first is destroyed.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  // Rows per PutImage so that each request stays under the server's maximum length.
  const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;

  // What is drawn: the size the window has, which a tiling or Wayland compositor may choose
  // instead of the one asked for.
  Area canvas;
  // The picture rectangle is relative to the window. It, stride and pixels are derived from the
  // canvas size, so all of them change together, through drawAt.
  Area picture;
  std::size_t stride = 0;
  std::vector<uint8_t> pixels;
  // Sets everything that depends on the window's size, at four bytes per pixel: 1280x720 gives a
  // stride of 5120 and a buffer of 3,686,400 bytes.
  auto drawAt = [&](int width, int height) {
    canvas.width = width;
    canvas.height = height;
    picture = vorne::demo::pictureArea(mode, width, height, options.aspect);
    stride = std::size_t(width) * 4;
    pixels.assign(stride * std::size_t(height), 0);
  };
  // Needs area to hold a value. It assumes the window gets the size asked for; a configure event
  // that says otherwise calls drawAt again with the real size.
  auto layOut = [&] { drawAt(area->width, area->height); };
  if (area) layOut();

  // Whether the "window=" line has been printed for the current window; "reopen" clears it because
  // the id is new.
  bool announced = false;
  // Follows the map and unmap events and not our own requests, since a window manager may delay a
  // map.
  bool viewable = false;
  bool still = false;
  // Full-screen modes: the output is switched off by command.
  bool withdrawn = false;
  uint64_t stillFrame = 0;
  CommandReader commands;
  // Set by whatever places or shows the window and cleared by report, so several changes before
  // one drawn frame give a single line.
  bool reportPending = area.has_value();
  // Errors go to standard error, which keeps standard output to the lines that scripts read. It
  // returns nothing, so runCommand can write "return fail(...)".
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "vorne-demo-editor: %s\n", why.c_str());
  };
  // Returns what to print on standard output, if anything.
  auto runCommand = [&](const CommandReader::Command& command) {
    const std::string& verb = command.verb;
    const bool known = verb == "resize" || verb == "hide" || verb == "show" || verb == "close" ||
                       verb == "reopen" || verb == "second-player" || verb == "still" ||
                       verb == "move" || verb == "withdraw" || verb == "restore";
    // Separates a misspelt verb from one that exists but does not fit the mode, which is answered
    // further down.
    if (!known) return fail("unknown command " + verb);
    if (look.fullScreen && (verb == "withdraw" || verb == "restore")) {
      // The editor stops and starts its output; the window keeps following its monitor.
      withdrawn = verb == "withdraw";
      // Restoring while the monitor is gone only clears the flag; the follow step then maps the
      // window once the monitor is back.
      if (withdrawn) {
        xcb_unmap_window(c, window);
      } else if (area) {
        xcb_map_window(c, window);
        reportPending = true;
      }
      sync(c);
      return;
    }
    if (mode != Mode::jianying) return fail(verb + ": not available in this mode");
    if (verb == "still") {
      if (command.argument != "on" && command.argument != "off") return fail("still on|off");
      // Only the frame number is frozen; the window is still redrawn at the full rate.
      still = command.argument == "on";
      return;
    }
    if (verb == "reopen") {
      // Allowed only after "close". The new window takes the last area, so an earlier resize
      // carries over.
      if (window != XCB_NONE) return fail("reopen: the player window is open");
      window = makeWindow(*area, playerTitle);
      xcb_map_window(c, window);
      announced = false;
      reportPending = true;
      return;
    }
    if (verb == "second-player") {
      // Shifted by 40 pixels each way, so a player at 100,100 gets its double at 140,140 in the
      // same size.
      const Area at{area->x + 40, area->y + 40, area->width, area->height};
      const xcb_window_t extra = makeWindow(at, playerTitle);
      extraWindows.push_back(extra);
      xcb_map_window(c, extra);
      std::printf("second window=0x%x\n", extra);
      std::fflush(stdout);
      return;
    }
    // The commands above work without a player window; those below act on it.
    if (window == XCB_NONE) return fail(verb + ": the player window is closed");
    if (verb == "resize") {
      int width = 0, height = 0;
      char sep = 0;
      // The argument must yield all three parts: "800x600" passes, "800" yields one and "800,600"
      // has the wrong separator. The upper limit keeps the pixel buffer to 8192 x 8192 x 4 bytes,
      // 256 MiB.
      if (std::sscanf(command.argument.c_str(), "%d%c%d", &width, &sep, &height) != 3 ||
          sep != 'x' || width < 16 || height < 16 || width > 8192 || height > 8192) {
        return fail("resize WxH, 16 to 8192 each");
      }
      // Updated before layOut, which reads the size from area.
      area->width = width;
      area->height = height;
      const uint32_t size[] = {uint32_t(width), uint32_t(height)};
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
      setSizeHints(c, window, *area);
      layOut();
      reportPending = true;
    } else if (verb == "hide") {
      xcb_unmap_window(c, window);
    } else if (verb == "show") {
      xcb_map_window(c, window);
      reportPending = true;
    } else if (verb == "close") {
      // Forgotten first, so that its destroy event is not taken for someone else's close.
      const xcb_window_t closing = std::exchange(window, XCB_NONE);
      xcb_destroy_window(c, closing);
      // Cleared by hand, because the unmap event carries the old id, which no longer matches
      // window.
      viewable = false;
    } else {
      // Reached by known verbs that have no branch here, such as "withdraw" for the player.
      fail(verb + ": not available in this mode");
    }
    sync(c);
  };

  // Uses the canvas size, the one the window really has. The flush is needed because standard
  // output is buffered when it goes to a pipe, and a script would wait for the lines.
  auto report = [&] {
    if (!announced) {
      std::printf("window=0x%x\n", window);
      announced = true;
    }
    std::printf("picture window=0x%x rect=%d,%d,%d,%d size=%dx%d\n", window, picture.x, picture.y,
                picture.width, picture.height, canvas.width, canvas.height);
    std::fflush(stdout);
    reportPending = false;
  };

  const auto interval = std::chrono::duration<double>(1.0 / options.fps);
  // Monitors are looked up about five times a second at most, since each lookup waits for the
  // server.
  const auto followEvery = std::chrono::milliseconds(200);
  auto next = std::chrono::steady_clock::now();
  auto nextFollow = next + followEvery;
  for (uint64_t frame = 0; !gStop; ++frame) {
    // Takes all waiting events before anything is drawn, so that the frame uses the latest size
    // and visibility.
    while (const vorne::x11::Event owned{xcb_poll_for_event(c)}) {
      xcb_generic_event_t* event = owned.get();
      // The top bit marks events sent by another client, such as a window manager's close message;
      // without the mask they would match no type.
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAP_NOTIFY) {
        // The hidden main window and second players report structure events as well, so the id has
        // to be compared.
        if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window) viewable = true;
      } else if (type == XCB_UNMAP_NOTIFY) {
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window) viewable = false;
      } else if (type == XCB_CLIENT_MESSAGE &&
                 reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] ==
                     deleteWindow) {
        // A close asked for through the window manager arrives as this message and not as a
        // destroyed window.
        gStop = 1;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        // A plain move also arrives here but leaves the size alone, so it causes no new layout and
        // no report.
        if (configure->window == window && area &&
            (configure->width != canvas.width || configure->height != canvas.height)) {
          drawAt(configure->width, configure->height);
          reportPending = true;
        }
      } else if (type == XCB_DESTROY_NOTIFY) {
        // Only the player window's end ends us, not a window closed by command.
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) gStop = 1;
      }
    }
    // On a broken connection polling just returns no event, so the loop would run on without this
    // test.
    if (xcb_connection_has_error(c)) break;
    for (const auto& command : commands.take()) runCommand(command);

    if (look.fullScreen && std::chrono::steady_clock::now() >= nextFollow) {
      nextFollow = std::chrono::steady_clock::now() + followEvery;
      std::optional<Area> wanted;
      if (auto target = vorne::demo::targetMonitor(mode, monitors.read(), placement))
        wanted = placedOn(options, target->area);
      // One comparison covers a monitor that appeared, vanished, moved or changed size, as an
      // empty area differs from any set one.
      if (wanted != area) {
        if (!wanted) {
          xcb_unmap_window(c, window);
          std::fprintf(stderr, "vorne-demo-editor: monitor gone, waiting for %s\n",
                       waitingFor.c_str());
        } else {
          const uint32_t geometry[] = {uint32_t(wanted->x), uint32_t(wanted->y),
                                       uint32_t(wanted->width), uint32_t(wanted->height)};
          xcb_configure_window(c, window,
                               XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                   XCB_CONFIG_WINDOW_HEIGHT,
                               geometry);
          setSizeHints(c, window, *wanted);
          // Mapped only when coming back from having no monitor; a window that is already shown is
          // just moved. After "withdraw" it stays unmapped until "restore".
          if (!area && !withdrawn) xcb_map_window(c, window);
          reportPending = true;
        }
        // Must come before layOut, which reads the new size from area.
        area = wanted;
        if (area) layOut();
        sync(c);
      }
    }

    if (area && viewable && window != XCB_NONE) {
      // The frame counter runs on while still is set, so the picture jumps ahead to the current
      // frame when it is released.
      if (!still) stillFrame = frame;
      drawFrame(mode, look, pixels, stride, canvas, picture, stillFrame);
      // With a maximum of 65535 four-byte units, maxBytes is 262076, and a stride of 5120 gives 51
      // rows per request, so 720 rows take 15 requests. The lower bound of 1 keeps the loop below
      // advancing when a single row exceeds the limit.
      const int rowsPerRequest = int(std::max<std::size_t>(1, maxBytes / stride));
      for (int y = 0; y < canvas.height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, canvas.height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, uint16_t(canvas.width),
                      uint16_t(rows), 0, int16_t(y), 0, screen->root_depth,
                      uint32_t(stride * std::size_t(rows)),
                      pixels.data() + stride * std::size_t(y));
      }
      // Reported once the first picture of this placement is on its way.
      if (reportPending) {
        // Waits until the server has taken in the picture, so whoever reads the line can expect to
        // find it in the window.
        sync(c);
        report();
      }
    }
    xcb_flush(c);
    // Counted from the previous target and not from now, so the time spent drawing does not lower
    // the frame rate.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    const auto now = std::chrono::steady_clock::now();
    // After a late frame the schedule restarts from now instead of catching up in a burst: at 30
    // fps a pass of 50 ms overruns its 33 ms and the next one starts at once.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  // Closing the connection makes the server destroy the windows that are left.
  xcb_disconnect(c);
  return 0;
}
