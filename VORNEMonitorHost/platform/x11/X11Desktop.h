// Reads the desktop from the X server: client windows in stacking order with their names,
// process ids, classes and geometry; RandR monitors; the processes behind the windows.
// Internal to platform/x11. Thread: any; stateless apart from the shared connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/WindowServer.h"
#include "platform/x11/XcbConnection.h"

namespace vorne::x11 {

struct X11Window {
  xcb_window_t id = 0;
  Rect rootRect;  // X pixels, relative to the root window
  int depth = 24;
  bool viewable = false;
  bool iconic = false;  // WM_STATE iconic or _NET_WM_STATE_HIDDEN
  bool isDesktop = false;
  std::optional<std::string> title;
  std::optional<int32_t> pid;
  std::vector<std::string> classes;  // WM_CLASS class, then instance

  bool onScreen() const { return viewable && !iconic; }
};

struct X11Monitor {
  uint32_t id = 0;  // the monitor's name atom
  std::string name;
  Rect rootRect;  // X pixels
  bool primary = false;
};

class X11Desktop {
 public:
  explicit X11Desktop(std::shared_ptr<XcbConnection> connection)
      : connection_(std::move(connection)) {}

  XcbConnection& connection() { return *connection_; }

  // Top-level client windows, bottom to top; desktop windows and pop-ups (override
  // redirect) left out.
  std::vector<X11Window> clientWindows();
  // Any existing window by id; nothing when it does not exist.
  std::optional<X11Window> window(xcb_window_t id);

  // Active RandR monitors; without RandR 1.5 (or with none active), the whole screen as
  // one monitor with id 1. Exactly one is primary.
  std::vector<X11Monitor> monitors();

  // Global points: X pixels relative to the primary monitor's top-left, over the desktop
  // scale.
  Rect toPoints(const Rect& rootPixels, const std::vector<X11Monitor>& monitors) const;

  std::vector<RunningApplication> runningApplications(const std::vector<X11Window>& windows);

 private:
  std::vector<X11Window> readWindows(const std::vector<xcb_window_t>& ids);
  std::shared_ptr<XcbConnection> connection_;
};

// UTF-8 of a Latin-1 (STRING) property.
std::string latin1ToUtf8(const std::string& latin1);

}  // namespace vorne::x11
