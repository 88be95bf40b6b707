/*
 * Runs viewer sessions one after another until the window quits or a session finishes. Each round
 * settles on a target, by browsing unless a host was given, runs one session against it, adds its
 * counts to the totals, and turns its end into a delay and a phase. The target, the service name
 * to stay with, the retry policy and the admitted flag carry over between rounds. Phases and
 * choices go to the window through the feed; the user's pick and the quit request come back the
 * same way.
 */
#include "MonitorLoop.h"

#include <algorithm>
#include <cstdio>

namespace vorne::view {
namespace {

std::string hostLine(const FoundHost& host) {
  const std::string at = host.address + " port " + std::to_string(host.port);
  // A host given by address has that address as its name too, so it is not shown twice.
  return host.name == host.address ? at : host.name + " (" + at + ")";
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

SessionResult runMonitorLoop(const MonitorLoopOptions& options, MonitorFeed& feed,
                             std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out) {
  SessionResult totals;
  totals.end = SessionEnd::finished;
  ReconnectPolicy policy;
  std::optional<FoundHost> target;
  if (options.hostGiven)
    target = FoundHost{options.session.host, options.session.host, options.session.port};
  std::string wanted = options.serviceName;
  bool everAdmitted = false;
  std::string lastBrowseError;

  while (!feed.quitting()) {
    // With a given host this block is skipped. Otherwise it runs until there is a target, and
    // again after a failed attempt; a busy or progressed outcome clears the failure count, so the
    // next round reuses the target.
    if (!options.hostGiven && (!target || policy.shouldRebrowse())) {
      if (!target && lastBrowseError.empty()) feed.setPhase(Phase::browsing);
      BrowseOptions browse;
      // Once the host is known, a short look: a restarted host announces itself at once.
      browse.timeout = target ? 2.0 : options.browseTimeout;
      browse.settle = wanted.empty() ? 1.0 : 0.0;
      browse.serviceName = wanted;
      browse.stop = [&feed] { return feed.quitting(); };
      std::string error;
      bool discoveryOff = false;
      auto hosts = browseForHosts(browse, &error, &discoveryOff);
      if (feed.quitting()) break;
      if (hosts.empty()) {
        if (error != lastBrowseError) out << "browse " << error << std::endl;
        lastBrowseError = error;
        // An empty browse ends the round only while there is no target; with one, the loop goes on
        // to try the last known address.
        if (!target) feed.setPhase(discoveryOff ? Phase::noDiscovery : Phase::browsing);
        // Keep looking; the banner says so. Without a daemon the browse fails at once.
        if (!target) {
          if (!feed.pause(1.0)) break;
          continue;
        }
      } else if (hosts.size() > 1 && wanted.empty()) {
        std::string names;
        for (const auto& host : hosts) names += (names.empty() ? "" : " | ") + host.name;
        out << "hosts " << names << std::endl;
        feed.offerChoices(hosts);
        const auto index = feed.waitForChoice();
        if (!index || *index >= hosts.size()) break;
        target = hosts[*index];
        wanted = target->name;
        out << "chose \"" << target->name << "\"" << std::endl;
      } else {
        if (!target || target->address != hosts.front().address ||
            target->port != hosts.front().port)
          out << "found \"" << hosts.front().name << "\" at " << hosts.front().address << " port "
              << hosts.front().port << std::endl;
        target = hosts.front();
        // Stay with this host from now on, also after it went away and came back.
        wanted = target->name;
      }
    }

    ViewerOptions session = options.session;
    session.host = target->address;
    session.port = target->port;
    // After the first admission this loop leaves the phase of the last failure in place, so a
    // retry does not put the banner back to connecting.
    if (!everAdmitted) feed.setPhase(Phase::connecting, target->name, hostLine(*target));
    const auto result = runOneSession(session, sinks, out, &feed.control());
    totals.mediaPackets += result.mediaPackets;
    totals.keyframes += result.keyframes;
    totals.mediaBytes += result.mediaBytes;
    totals.admitted = totals.admitted || result.admitted;
    totals.end = result.end;
    totals.message = result.message;
    // Checked before the end is judged, so quitting the window is not reported as a lost host.
    if (feed.quitting()) break;
    if (result.end == SessionEnd::finished) break;  // --duration or --frames reached
    everAdmitted = everAdmitted || result.admitted;
    using Outcome = ReconnectPolicy::Outcome;
    const auto outcome =
        ReconnectPolicy::outcomeOf(result.end == SessionEnd::busy, result.connected,
                                   result.mediaPackets, result.admittedSeconds);
    const double delay = policy.next(outcome);
    const Phase phase = outcome == Outcome::busy           ? Phase::busy
                        : result.end == SessionEnd::silent ? Phase::unanswered
                                                           : Phase::lost;
    feed.setPhase(phase, target->name, hostLine(*target));
    out << (outcome == Outcome::busy ? "busy-retry" : "disconnected") << " " << result.message
        << "; again in " << seconds(delay) << " s" << std::endl;
    if (!feed.pause(delay)) break;
  }
  // Each break above leads here; the window's run() stops once a snapshot says ended.
  feed.markEnded();
  return totals;
}

}  // namespace vorne::view
