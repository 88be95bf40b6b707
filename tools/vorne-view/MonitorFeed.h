// The hand-over between the viewer's network thread and its window: the newest decoded
// picture, the session's phase, the host's note and status, and the running counts the
// figures are made from. The network side writes; the window takes snapshots. Pictures
// are not queued: a picture the window has not drawn yet is replaced by a newer one (and
// counted as skipped), so a slow screen never holds back the stream or its acks.
//
// Thread: any; one mutex guards everything. `wake` is called (without the lock) after
// every change, from the writing thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "HostBrowser.h"
#include "MonitorModel.h"
#include "ViewerSession.h"
#include "common/H264Decoder.h"

namespace vorne::view {
class LatencyMeter;
}

namespace vorne::view {

class MonitorFeed {
 public:
  struct Snapshot {
    std::optional<DecodedPicture> picture;  // new since the last snapshot, if any
    Phase phase = Phase::browsing;
    std::string hostName;
    std::string hostLine;  // name, address and port, for the figures
    bool everConnected = false;
    std::vector<FoundHost> choices;  // while choosing
    std::optional<std::string> note;
    std::optional<Wire::VideoStatus> status;
    std::optional<double> roundTripSeconds;
    std::optional<double> frameAgeSeconds;
    std::optional<double> latencyMs;  // --latency: the last second's median
    int64_t decoded = 0;
    int64_t decodeErrors = 0;
    int64_t skipped = 0;
    int64_t mediaBytes = 0;
    bool ended = false;  // the network side has stopped for good
  };

  std::function<void()> wake;  // set before the network thread starts

  Snapshot take();  // the window's read; hands over the pending picture

  // Network side.
  void setPhase(Phase phase, const std::string& hostName = {}, const std::string& hostLine = {});
  void offerChoices(std::vector<FoundHost> hosts);
  // Blocks until the window picked one (its index) or quit() was called.
  std::optional<std::size_t> waitForChoice();
  void sessionAccepted();
  void setStatus(const Wire::VideoStatus& status, const std::optional<std::string>& note);
  void setNote(const std::optional<std::string>& note);
  void publish(DecodedPicture picture, const std::optional<std::string>& note);
  void countMedia(int64_t bytes, std::optional<double> frameAgeSeconds, int decodeErrors);
  void setRoundTrip(double seconds);
  void setLatency(double milliseconds);
  void markEnded();
  // Waits up to `seconds`; false when quit() cut it short.
  bool pause(double seconds);

  // Window side.
  void choose(std::size_t index);
  void quit();  // stops the session and every wait
  bool quitting() const;
  SessionControl& control() { return control_; }

 private:
  void changed();

  mutable std::mutex mutex_;
  std::condition_variable wakeUp_;
  Snapshot state_;
  int64_t shownSerial_ = 0, publishedSerial_ = 0;
  std::optional<std::size_t> choice_;
  bool quitting_ = false;
  SessionControl control_;
};

// The sink that feeds the window: decodes every access unit and publishes each picture,
// keeping the host's note as the tablet does (NoteTracker). With a meter (--latency) it
// also measures every picture and gives the feed the median once a second.
std::unique_ptr<FrameSink> makeWindowSink(MonitorFeed& feed, std::string* error,
                                          LatencyMeter* latency = nullptr);

}  // namespace vorne::view
