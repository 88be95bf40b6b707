// How a bound capture feeds the stream server.
#pragma once

#include <memory>

#include "capture/Capture.h"
#include "platform/Uuid.h"
#include "transport/StreamServer.h"

namespace vorne {

// Points the capture's output at the server for one source generation. Both closures run
// on the capture queue without a hop and hold the server weakly: frames stop, and
// canEncodeFrame answers false, once the server is gone.
inline void connectCaptureToServer(Capture& capture, const std::shared_ptr<StreamServer>& server,
                                   Uuid generation) {
  std::weak_ptr<StreamServer> weak = server;
  capture.setOutput(
      [weak, generation](EncodedFrame frame) {
        if (auto s = weak.lock()) s->send(std::move(frame), generation);
      },
      [weak] {
        auto s = weak.lock();
        return s && s->canEncodeFrame();
      });
}

}  // namespace vorne
