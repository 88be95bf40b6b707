/*
 * Forwards the requested display name to the X11 backend's own factory.
 */
#include "platform/PlatformFactory.h"

#include "platform/x11/X11Platform.h"

namespace vorne {

Platform makePlatform(const PlatformOptions& options) {
  return x11::makeX11Platform(options.x11Display);
}

}  // namespace vorne
