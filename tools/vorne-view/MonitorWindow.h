// The monitor window (SDL2, SDL2_ttf): the newest picture, aspect kept on black; the
// host's note and the connection banner over it; the figures overlay (Tab); the host
// picker when several answer. F or a double-click toggles full screen, 1-4 ask for a
// quality level, Esc leaves full screen, Q or closing the window quits.
//
// Thread: the main thread (SDL's rule); the network side talks to it through the feed.
// Lines for tests and scripts go to `out`: "window=0x…", "picture WxH", "note TEXT",
// "banner TEXT", "overlay on|off", "fullscreen on|off", "picker A | B".
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "MonitorFeed.h"

namespace vorne::view {

struct WindowOptions {
  int width = 1280, height = 720;  // the window's first size
  bool fullscreen = false;
  int screen = 0;        // the display for full screen and for placing the window
  bool figures = false;  // the overlay is up from the start
  std::string title = "vorne-view";
  bool latencySeam = false;  // --latency: the overlay keeps a row for it
};

// A font file (and face index) with Chinese glyphs, found through fontconfig; nothing
// when the system has none (`error` names the package to install).
struct FontFile {
  std::string path;
  int index = 0;
};
std::optional<FontFile> findChineseFont(std::string* error);

// Opens the window, runs `network` (the feed's writer) on a thread of its own, and shows
// the feed until the user quits or the feed ends; then calls feed.quit() and joins the
// thread before the window goes. False, with `error`, when no window could be opened (no
// display, no font); `network` is not run then.
bool runMonitorWindow(const WindowOptions& options, MonitorFeed& feed, std::ostream& out,
                      const std::function<void()>& network, std::string* error);

}  // namespace vorne::view
