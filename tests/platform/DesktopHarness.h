// One desktop that contract tests script the same way, simulated or on a real X server.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"

namespace vorne::testing {

struct TestWindow {
  uint32_t id = 0;
  int32_t pid = 0;
};

class DesktopHarness {
 public:
  virtual ~DesktopHarness() = default;
  virtual Platform platform() = 0;
  // A window of an application with that bundle identifier, filled with one opaque colour
  // (0xRRGGBB), mapped and on screen when this returns.
  virtual TestWindow openWindow(const std::string& title, Rect frame, uint32_t rgb,
                                const std::string& bundleIdentifier) = 0;
  virtual void closeWindow(TestWindow window) = 0;
  virtual void hideWindow(TestWindow window) = 0;
  // Makes a started stream deliver pictures (the X11 stream does so by itself).
  virtual void deliverPictures(const CaptureStreamRef&) {}
  // An id that names no window.
  virtual uint32_t missingWindowID() const = 0;
};

// Nothing when the harness cannot run here (the reason in `skip`).
std::unique_ptr<DesktopHarness> makeSimHarness();
std::unique_ptr<DesktopHarness> makeX11Harness(std::string* skip);

}  // namespace vorne::testing
