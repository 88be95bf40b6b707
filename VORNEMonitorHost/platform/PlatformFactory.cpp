#include "platform/PlatformFactory.h"

#include <cstdlib>
#include <memory>

#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Platform.h"

namespace vorne {

PlatformOptions platformOptionsFromEnvironment() {
  PlatformOptions options;
  const char* backend = std::getenv("VORNE_PLATFORM");
  if (backend && std::string(backend) == "sim") options.backend = PlatformBackend::simulated;
  return options;
}

Platform makePlatform(const PlatformOptions& options) {
  if (options.backend == PlatformBackend::simulated) {
    // The services share the desktop's state and keep it alive.
    return sim::SimDesktop().platform();
  }
  return x11::makeX11Platform(options.x11Display);
}

}  // namespace vorne
