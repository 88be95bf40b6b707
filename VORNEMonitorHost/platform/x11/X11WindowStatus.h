// What a captured window's state means for the next sample, decided from what the X
// server said about it, free of xcb so that tables can test it. Internal to platform/x11.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/X11Protocol.h"

namespace vorne::x11 {

// Minimised, by the ICCCM's WM_STATE or by EWMH's _NET_WM_STATE_HIDDEN (window managers
// set either or both).
inline bool isMinimised(std::optional<uint32_t> wmState, const std::vector<uint32_t>& netState,
                        uint32_t hiddenAtom) {
  if (wmState == kWMStateIconic) return true;
  return std::find(netState.begin(), netState.end(), hiddenAtom) != netState.end();
}

// One round trip's answers about the window, and what the grabber knew before it.
struct WindowReport {
  bool answered = false;             // its attributes, geometry and position all came back
  bool viewable = false;             // mapped, with every ancestor mapped
  std::optional<uint32_t> wmState;   // WM_STATE's first field, when set
  std::vector<uint32_t> netState;    // _NET_WM_STATE's atoms
  uint32_t hiddenAtom = 0;           // _NET_WM_STATE_HIDDEN on this server
  std::optional<uint32_t> pid;       // _NET_WM_PID now
  std::optional<uint32_t> ownerPID;  // _NET_WM_PID when its capture began
  bool changed = false;              // damaged since its last picture, or no picture yet
  bool sameSize = false;             // the size of its last picture
};

enum class WindowStatus {
  gone,       // destroyed, or its id now belongs to another client's window
  suspended,  // minimised
  blank,      // unmapped, or an ancestor is
  idle,       // unchanged since its last picture
  read,       // its pixels are to be read
};

inline WindowStatus windowStatus(const WindowReport& report) {
  // X hands a closed client's ids to the next client: a different owner means the window
  // we captured is gone, even though its id answers.
  if (!report.answered || report.pid != report.ownerPID) return WindowStatus::gone;
  if (isMinimised(report.wmState, report.netState, report.hiddenAtom))
    return WindowStatus::suspended;
  if (!report.viewable) return WindowStatus::blank;
  if (!report.changed && report.sameSize) return WindowStatus::idle;
  return WindowStatus::read;
}

}  // namespace vorne::x11
