// One client session with a stream host, as the tablet runs it: hello, an ack for every
// media packet, a ping every 2 s, an optional quality request, the host's status messages
// and once a second a line of figures. Runs on one caller-run DispatchQueue; run() returns
// when the session ends.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "encoding/StreamQuality.h"
#include "platform/Uuid.h"

namespace vorne::view {

struct ViewerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 54580;
  std::string name = "vorne-view";
  Uuid id = Uuid::random();
  bool timedVideo = false;
  std::optional<StreamQuality> quality;
  std::optional<double> duration;  // seconds after connecting
  std::optional<int64_t> frames;   // media packets
  double pingInterval = 2.0;
  double figuresInterval = 1.0;
};

enum class SessionEnd {
  finished,    // the duration or frame count was reached
  hostClosed,  // the host ended the connection
  busy,        // the host serves another client
  failed,      // could not connect, or a protocol error
};

struct SessionResult {
  SessionEnd end = SessionEnd::failed;
  std::string message;  // for the user
  int64_t mediaPackets = 0;
  int64_t keyframes = 0;
  int64_t mediaBytes = 0;
};

// Lines go to `out`: "status {json}", "figures ...", "accepted", "busy".
SessionResult runViewerSession(const ViewerOptions& options,
                               std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out);

}  // namespace vorne::view
