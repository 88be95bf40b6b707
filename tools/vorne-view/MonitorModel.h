// What the monitor window shows, as pure values: where the picture goes, which note and
// banner are up, the rows of the figures overlay, and when to try the host again. No I/O,
// no threads; the window and the reconnect loop feed these and draw or wait on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/Wire.h"

namespace vorne::view {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The largest rectangle of the picture's aspect ratio inside the box, centred; the rest
// is the black surround. Empty when either size is empty.
Rect fitPicture(int pictureWidth, int pictureHeight, int boxWidth, int boxHeight);

// The host's note, as the tablet keeps it: a status with a note shows it at once; a status
// without one takes it down only with the keyframe that follows (the new source's first
// picture), so the note stays over the old picture for the whole switch.
class NoteTracker {
 public:
  void onStatus(const Wire::VideoStatus& status);
  void onKeyframe();
  void reset();  // a new session starts without a note
  const std::optional<std::string>& note() const { return note_; }

 private:
  std::optional<std::string> note_;
  bool clearAtKeyframe_ = false;
};

enum class Phase {
  browsing,     // looking for hosts by mDNS
  noDiscovery,  // no mDNS daemon answers: only --host finds a host; still looking
  choosing,     // several answered; the picker is up
  connecting,   // first connection to this host
  waiting,      // admitted, no picture yet
  showing,      // pictures arrive
  busy,         // the host serves another client; retrying
  lost,         // the connection dropped or could not be made; reconnecting
  unanswered,   // the host took the connection and then stopped answering; reconnecting
};

// The centred line over the picture for this phase; empty while pictures arrive.
std::string bannerText(Phase phase, const std::string& hostName, bool everConnected);

struct FigureInputs {
  double displayedFps = 0;
  double decodedFps = 0;
  double kilobitsPerSecond = 0;
  std::optional<double> frameAgeMs;  // timed video on the same machine only
  std::optional<double> roundTripMs;
  int64_t decodeErrors = 0;
  int64_t skipped = 0;  // decoded but replaced by a newer picture before it was drawn
  std::optional<Wire::VideoStatus> status;
  std::optional<uint8_t> requestedQuality;  // asked for and not yet in a status
  std::string host;                         // "name (address port N)"
  // Glass-to-glass latency read from the editor's clock stamp: the row is drawn once a
  // value is given (--latency), and stays out otherwise.
  std::optional<double> latencyMs;
};

// The rows of the figures overlay, top to bottom.
std::vector<std::string> figureRows(const FigureInputs& inputs);

// A frame age only makes sense when host and viewer read the same uptime clock; from
// another machine it is any number at all. Nothing when it cannot be right.
std::optional<double> plausibleFrameAgeMs(double ageSeconds);

// The desktop's font resolution from an X resource-manager text ("Xft.dpi:\t192\n..."),
// as desktops set it for a high-density screen; nothing when it is absent or no number.
std::optional<double> xftDpiFrom(const std::string& resources);

// How much larger than on a 96 dpi screen the window draws its texts and boxes: the
// desktop's dpi over 96 (1 without one) times the window's pixels per point (a HiDPI
// window whose drawable is larger than its size), in quarter steps, from 1 to 4.
double interfaceScale(std::optional<double> dpi, double pixelsPerPoint);

// The window's title: the program and the host it shows, once one is known.
std::string windowTitle(const std::string& hostName);

// How long to wait before the next connection attempt, and whether to ask mDNS again
// where the host is. Failures in a row double the wait up to a ceiling: a refused port
// costs nothing, so it is tried again from 0.25 s up to 1 s and a restarted host is seen
// within a second; a host that takes the connection and then drops it, or falls silent,
// without getting anywhere costs it a session each time, so it is tried from 0.5 s up to
// 8 s. A session that got somewhere (a picture, or admitted for a while) starts over. A
// busy host is asked every 3 s.
class ReconnectPolicy {
 public:
  enum class Outcome {
    progressed,   // a picture came, or the session stayed admitted for kSettledSeconds
    unreachable,  // no connection was made
    dropped,      // connected, then closed or silent before it got anywhere
    busy,
  };
  static constexpr double kSettledSeconds = 10;

  // Call when an attempt ended; returns the delay in seconds before the next one.
  double next(Outcome outcome);
  // After a failure, the host may have come back elsewhere (a new address or port).
  bool shouldRebrowse() const { return failuresInARow_ > 0; }

  // What a session that ended came to.
  static Outcome outcomeOf(bool busy, bool connected, int64_t pictures, double admittedSeconds);

 private:
  int failuresInARow_ = 0;
};

}  // namespace vorne::view
