// Which X11 windows go onto the clean-feed output. Sway ignores the position an X11 window
// asks for: an editor's full-screen clean feed lands on the user's focused output. The
// helper does what a desktop that honours the request would do: a window that asks to be
// full screen at a place inside the output's area, or for exactly that area, is moved there,
// full screen. Pure:
// sway's tree and the windows' requests in, commands out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/wayland/VirtualOutput.h"

namespace vorne::wayland::sway {

// An Xwayland window as sway's tree shows it.
struct XwaylandView {
  int64_t conId = 0;       // sway's container; a new one each time the window is mapped
  uint32_t window = 0;     // the X11 window id
  int64_t pid = 0;         // from _NET_WM_PID; 0 when unknown
  std::string output;      // the output whose workspace holds it
  int fullscreenMode = 0;  // 0 none, 1 on its workspace, 2 global
  bool operator==(const XwaylandView&) const = default;
};

// Nothing when the text is not a tree; views that are not Xwayland windows are left out.
std::optional<std::vector<XwaylandView>> parseXwaylandViews(const std::string& treeJson);

// What the window itself asked for, read from its X11 properties.
struct WindowRequest {
  bool fullScreen = false;              // _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN
  std::optional<OutputArea> requested;  // WM_NORMAL_HINTS' position (and size, 0 when unset)
  bool operator==(const WindowRequest&) const = default;
};

// WM_NORMAL_HINTS' 32-bit items to the request's place: a position only when the hints say
// the user or the program set it (USPosition, PPosition).
std::optional<OutputArea> requestedArea(const std::vector<uint32_t>& normalHints);

struct PlacementCandidate {
  XwaylandView view;
  WindowRequest request;
};

// A window placed once is left alone while it stays mapped (the same container), so the
// user can still move it away; a new mapping asks again.
struct PlacedWindow {
  int64_t conId = 0;
  uint32_t window = 0;
  auto operator<=>(const PlacedWindow&) const = default;
};

struct PlacementPlan {
  struct Move {
    PlacedWindow placed;
    std::string command;  // run_command text
    bool operator==(const Move&) const = default;
  };
  std::vector<Move> moves;
  // `placed` without the windows that are gone, with those already where they asked to be.
  std::set<PlacedWindow> placed;
};

// Windows that ask to be full screen with their requested place's centre inside `area`, or
// that ask for exactly `area` (their full-screen state may not have survived the mapping),
// and are not yet full screen on `output`: moved there and made full screen, named by their
// container, X11 window id and pid together. Others are never touched.
PlacementPlan planPlacements(const std::vector<PlacementCandidate>& candidates,
                             const std::string& output, const OutputArea& area,
                             const std::set<PlacedWindow>& placed);

}  // namespace vorne::wayland::sway
