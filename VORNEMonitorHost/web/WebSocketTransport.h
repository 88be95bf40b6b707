// The viewer's WebSocket as the byte transport of a WirePeer, so that the stream server
// admits a browser by the same rules as a native client.
#pragma once

#include <memory>

#include "transport/PeerTransport.h"
#include "web/WebSocketChannel.h"

namespace vorne::web {

std::unique_ptr<PeerTransport> makeWebSocketTransport(std::unique_ptr<WebSocketChannel> channel);

}  // namespace vorne::web
