// Binding a started capture to the stream server, as the host model and the headless
// host's direct sources both do it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/Capture.h"
#include "encoding/StreamQuality.h"
#include "model/StreamBinding.h"
#include "platform/Uuid.h"
#include "transport/StreamServer.h"

namespace vorne {

// Begins `generation` on the server with `message`, points the capture at it with the
// current quality and clears the message again, in the order both hosts rely on. The
// capture streams (continuously) only while a client is connected.
inline void bindCaptureToServer(Capture& capture, const std::shared_ptr<StreamServer>& server,
                                Uuid generation, std::string message, StreamQuality quality,
                                bool clientConnected) {
  server->beginSource(generation, std::move(message));
  connectCaptureToServer(capture, server, generation);
  capture.setQuality(quality);
  server->updateSourceMessage(std::nullopt);
  capture.setStreaming(clientConnected, true);
}

}  // namespace vorne
