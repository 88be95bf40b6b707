// Reads what Xwayland windows asked for (full screen, where) from their X11 properties.
// Waits for replies are bounded: a stalled Xwayland breaks the connection instead of
// hanging the helper (opening one waits for the server's setup, as xcb does).
//
// Thread: one owner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/wayland/sway/SwayPlacement.h"

namespace vorne::wayland::sway {

class X11WindowRequests {
 public:
  // Nothing when the display cannot be opened; `error` says why.
  static std::unique_ptr<X11WindowRequests> open(const std::string& display, std::string* error);
  virtual ~X11WindowRequests() = default;

  // The requests of the windows that still exist.
  virtual std::map<uint32_t, WindowRequest> read(const std::vector<uint32_t>& windows) = 0;
  // The connection broke (Xwayland ended or stalled); open a new one.
  virtual bool broken() const = 0;
};

}  // namespace vorne::wayland::sway
