// The platform services the host runs on, chosen once at start (PlatformFactory.h).
#pragma once

#include <memory>

#include "platform/CleanFeedDisplay.h"
#include "platform/ScreenCapture.h"
#include "platform/SystemServices.h"
#include "platform/WindowServer.h"

namespace vorne {

struct Platform {
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<SystemServices> systemServices;
  // Null where the backend cannot provide one; starting it then fails for the user.
  std::shared_ptr<CleanFeedDisplayService> cleanFeedDisplay;
};

}  // namespace vorne
