// The clean-feed display: a RandR 1.5 monitor "VORNE Clean Feed" (1920 × 1080 pixels,
// 531 × 299 mm) on the X screen, right of the existing monitors. It exists exactly as long
// as this object; the object lives in the helper process only.
//
// A RandR monitor outlives the client that made it, so creating first removes a clean-feed
// monitor left by a helper that was killed (and restores the screen size that helper
// recorded as enlarged).
//
// Thread: the creating thread owns the object; no callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DisplayError.h"
#include "platform/x11/CleanFeedLayout.h"

namespace vorne {

class VORNEVirtualDisplay {
 public:
  // `xDisplay` names the X display; empty means $DISPLAY. Nothing on failure, with the
  // reason in `error` (when given); a failure leaves the screen as it was.
  static std::unique_ptr<VORNEVirtualDisplay> create(const std::string& name, DisplayError* error,
                                                     const std::string& xDisplay = "");

  // On Xwayland: the monitor over the RandR output that shows exactly `area` (a compositor
  // output made for the clean feed), waiting up to `waitSeconds` for Xwayland to list it.
  // The screen is the compositor's to size, so it is never enlarged here.
  static std::unique_ptr<VORNEVirtualDisplay> createOverOutput(const std::string& name,
                                                               const MonitorArea& area,
                                                               DisplayError* error,
                                                               const std::string& xDisplay = "",
                                                               double waitSeconds = 5.0);

  // Deletes the monitor and shrinks the screen back when this object enlarged it (and
  // nobody has resized it since).
  ~VORNEVirtualDisplay();
  VORNEVirtualDisplay(const VORNEVirtualDisplay&) = delete;
  VORNEVirtualDisplay& operator=(const VORNEVirtualDisplay&) = delete;

  // The monitor's name atom: non-zero, the id the platform layer gives the display.
  uint32_t displayID() const;

  // The X connection's file descriptor, readable when the server sends something or the
  // connection breaks; see connectionLost().
  int connectionFileDescriptor() const;
  // Drains what the server sent; true when the connection is gone (the monitor with it).
  bool connectionLost();

  struct Session;

 private:
  explicit VORNEVirtualDisplay(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace vorne
