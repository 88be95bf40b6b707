// The platform services the host runs on, chosen once at start (PlatformFactory.h).
#pragma once

#include <memory>

#include "platform/ScreenCapture.h"
#include "platform/SystemServices.h"
#include "platform/WindowServer.h"

namespace vorne {

struct Platform {
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<SystemServices> systemServices;
};

}  // namespace vorne
