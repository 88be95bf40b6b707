#include "platform/PlatformFactory.h"

#include <string>

#include "platform/Diagnostics.h"
#include "platform/wayland/mutter/MutterOutputProvider.h"
#include "platform/wayland/sway/SwayOutputProvider.h"
#include "platform/x11/X11Platform.h"

namespace vorne {

Platform makePlatform(const PlatformOptions& options) {
  const auto choice = wayland::chooseSessionFromProcessEnvironment();
  writeDiagnosticLine(std::string("VORNE_PLATFORM session=") +
                      wayland::sessionName(choice.session) +
                      " display=" + wayland::providerName(choice.provider));
  return x11::makeX11Platform(options.x11Display);
}

std::unique_ptr<wayland::VirtualOutputProvider> makeVirtualOutputProvider(
    wayland::OutputProviderKind kind) {
  switch (kind) {
    case wayland::OutputProviderKind::mutter:
      return wayland::makeMutterOutputProvider();
    case wayland::OutputProviderKind::sway:
      return wayland::makeSwayOutputProvider();
    case wayland::OutputProviderKind::randr:
    case wayland::OutputProviderKind::none:
      break;
  }
  return nullptr;
}

}  // namespace vorne
