// The tray application's process: Qt's application object, the main queue on which the
// model and the widgets live, the delegate, and the quit requests that reach the process
// (SIGINT, SIGTERM, the session manager, the panel's quit button, closing the stand-in
// window), each ending in the same orderly shutdown.
//
// runTrayApplication returns the process's exit code after the model's teardown has
// finished: 0 after a quit (or after handing over to the running copy), 1 when another
// copy holds the single-instance channel and does not answer or does not finish quitting,
// 2 for a command line it cannot run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tray/InstanceChannel.h"
#include "app/tray/TrayModel.h"

namespace vorne {

class DispatchQueue;

namespace tray {
class QtTrayShell;
}

struct TrayApplicationOptions {
  // Makes the model; called once, on the main queue, before launch.
  std::function<std::unique_ptr<TrayModel>(DispatchQueue& main)> makeModel;
  // The desktop's screen-recording settings; false when none could be opened.
  std::function<bool()> openPermissionSettings;
  // Empty: a build without a version ("开发版").
  std::optional<std::string> version;
  // Called on main after launch, for the test application's own controls; what it returns
  // is kept until the shutdown has finished and is dropped before the main queue ends.
  std::function<std::shared_ptr<void>(DispatchQueue& main, tray::QtTrayShell& shell,
                                      TrayModel& model)>
      onLaunched;
  // How long a start asks and waits at the single-instance channel.
  InstanceTimeouts instanceTimeouts;
};

int runTrayApplication(int argc, char** argv, TrayApplicationOptions options);

// The program's version text: VORNE_VERSION of the build, or nothing.
std::optional<std::string> buildVersion();

}  // namespace vorne
