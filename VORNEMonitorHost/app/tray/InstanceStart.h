// What a new start of the tray application does, given what the single-instance channel
// answered: run, hand over to the running copy, wait for a copy that is quitting, or give
// up on one that does not answer. Pure: the asking (InstanceChannel.h) and the clock are
// the caller's.
#pragma once

#include <string>

namespace vorne {

// What asking at the channel's socket gave.
enum class InstanceAnswer {
  nobody,    // no socket there
  refused,   // a socket nobody listens on: a copy that ended without cleaning up
  reopened,  // the running copy took the request and shows its panel
  quitting,  // the running copy is shutting down
  hungUp,    // connected, then closed unanswered: a copy closing its channel
  silent,    // no answer within the time-out: a copy that is stopped or hangs
  lockBusy,  // the start lock stayed taken: another start hangs half-way
  failed,    // anything else: the channel cannot be used
};

enum class InstanceStep {
  run,            // this copy runs and listens
  replaceAndRun,  // remove the dead socket, then run and listen
  runWithoutChannel,
  exitHandedOver,  // exit 0: the running copy opens its panel
  askAgain,        // wait a little and ask again
  giveUpSilent,    // exit non-zero: another copy holds the channel and does not answer
  giveUpQuitting,  // exit non-zero: the running copy is still quitting after the wait
};

// `waited`: seconds since the first question; past `waitLimit` a quitting copy is given up.
InstanceStep nextInstanceStep(InstanceAnswer answer, double waited, double waitLimit);

// The process's exit code for a step that ends it.
int exitCodeFor(InstanceStep step);

}  // namespace vorne
