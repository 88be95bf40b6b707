#include "app/tray/InstanceStart.h"

namespace vorne {

InstanceStep nextInstanceStep(InstanceAnswer answer, double waited, double waitLimit) {
  switch (answer) {
    case InstanceAnswer::nobody:
      return InstanceStep::run;
    case InstanceAnswer::refused:
      return InstanceStep::replaceAndRun;
    case InstanceAnswer::reopened:
      return InstanceStep::exitHandedOver;
    case InstanceAnswer::quitting:
    case InstanceAnswer::hungUp:
      // Its socket goes once its teardown is done; starting beside it would race it for
      // the port and the clean-feed display.
      return waited < waitLimit ? InstanceStep::askAgain : InstanceStep::giveUpQuitting;
    case InstanceAnswer::silent:
    case InstanceAnswer::lockBusy:
      // Its socket is live: taking it over would leave two copies once it wakes.
      return InstanceStep::giveUpSilent;
    case InstanceAnswer::failed:
      return InstanceStep::runWithoutChannel;
  }
  return InstanceStep::runWithoutChannel;
}

int exitCodeFor(InstanceStep step) {
  switch (step) {
    case InstanceStep::exitHandedOver:
      return 0;
    case InstanceStep::giveUpSilent:
    case InstanceStep::giveUpQuitting:
      return 1;
    default:
      return 0;
  }
}

}  // namespace vorne
