// The window's network side: finds the host (mDNS, with the window's picker when several
// answer, or the address given), runs one session after another and, when a session ends
// or cannot start, says so in the feed and tries again (ReconnectPolicy), asking mDNS
// again where the host went. Returns when the window quits or a session reached its
// --duration/--frames.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "MonitorFeed.h"
#include "ViewerSession.h"

namespace vorne::view {

struct MonitorLoopOptions {
  ViewerOptions session;  // host and port are used when hostGiven
  bool hostGiven = false;
  std::string serviceName;    // with mDNS: only this host
  double browseTimeout = 10;  // for each round of browsing before trying again
};

// The totals over all sessions (packets, keyframes, bytes) and the last session's end.
SessionResult runMonitorLoop(const MonitorLoopOptions& options, MonitorFeed& feed,
                             std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out);

}  // namespace vorne::view
