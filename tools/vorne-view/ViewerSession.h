// One client session with a stream host, as the tablet runs it: hello, an ack for every
// media packet, a ping every 2 s, an optional quality request, the host's status messages
// and once a second a line of figures. Runs on one caller-run DispatchQueue; run() returns
// when the session ends. A SessionControl lets another thread (the window) stop the
// session or ask for another quality while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "encoding/StreamQuality.h"
#include "platform/Uuid.h"
#include "transport/Wire.h"

namespace vorne::view {

struct ViewerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = Wire::port;
  std::string name = "vorne-view";
  Uuid id = Uuid::random();
  bool timedVideo = false;
  std::optional<StreamQuality> quality;
  std::optional<double> duration;  // seconds after connecting
  std::optional<int64_t> frames;   // media packets
  double pingInterval = 2.0;
  double figuresInterval = 1.0;
  double connectTimeout = 3.0;
  // A host that sends nothing (not even a pong) for this long is taken as gone: a pulled
  // cable or a sleeping host leaves no FIN behind.
  double silenceLimit = 6.0;
};

enum class SessionEnd {
  finished,    // the duration or frame count was reached
  hostClosed,  // the host ended the connection
  silent,      // the host sent nothing for silenceLimit seconds
  busy,        // the host serves another client
  failed,      // could not connect, or a protocol error
};

struct SessionResult {
  SessionEnd end = SessionEnd::failed;
  std::string message;     // for the user
  bool connected = false;  // the connection was made
  bool admitted = false;
  double admittedSeconds = 0;  // from the host's accepted to the end
  int64_t mediaPackets = 0;
  int64_t keyframes = 0;
  int64_t mediaBytes = 0;
};

// Steers sessions from another thread. Thread: any.
class SessionControl {
 public:
  // Ends the running session (as finished) and every later one at once.
  void stop();
  bool stopped() const;
  // Sent at once when a session is admitted, else when the next one is; kept across
  // sessions so a reconnect asks for the same level.
  void requestQuality(StreamQuality quality);
  std::optional<StreamQuality> quality() const;

  // For the session itself: while attached, stop() and requestQuality() post to it.
  struct Hooks {
    std::function<void(std::function<void()>)> post;
    std::function<void()> stop;
    std::function<void(StreamQuality)> quality;
  };
  void attach(Hooks hooks);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::optional<StreamQuality> quality_;
  std::optional<Hooks> hooks_;
};

// Lines go to `out`: "status {json}", "figures ...", "accepted", "busy". The sinks are
// finished when the session ends.
SessionResult runViewerSession(const ViewerOptions& options,
                               std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out);

// The same, for one of several sessions in a row: the sinks are not finished, and
// `control` (may be null) can stop it or change the quality.
SessionResult runOneSession(const ViewerOptions& options,
                            std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out,
                            SessionControl* control);

// Finishes the sinks; problems go to `out` as "warning ..." lines.
void finishSinks(std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out);

}  // namespace vorne::view
