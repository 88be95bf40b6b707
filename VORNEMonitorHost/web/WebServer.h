// The browser viewer's listener: HTTPS and WSS on one port (plain HTTP too, but only
// loopback clients get the viewer over it; others get a page that says to use https). It
// serves the page files compiled into the program and one WebSocket path; a WebSocket that
// carries the token and the viewer's own Origin becomes a WebSocketChannel handed to onClient,
// whose owner joins it (makeWebSocketTransport) to the stream server's admission like any TCP
// client.
//
// Thread: the listener runs its own thread (Boost.Asio's io_context; the transport's own
// Asio is the standalone one, see docs/web-viewer.md). onClient is called there and must
// only hand the channel on. start, stop and the destructor from any other thread. Channels
// handed out must be gone before the server is destroyed (stop() first, then let them go).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/WebAccess.h"
#include "web/WebIdentity.h"
#include "web/WebSocketChannel.h"

namespace vorne::web {

struct WebServerOptions {
  uint16_t port = defaultPort;  // 0: any free port
  WebIdentity identity;
  std::function<void(std::unique_ptr<WebSocketChannel>)> onClient;
  // A connection must finish TLS and send its request within this (seconds).
  double requestTimeout = 10.0;
  // Connections not yet upgraded; more are closed at once.
  std::size_t maxPendingConnections = 64;
  // The largest WebSocket message a browser may send; the viewer sends small packets only.
  std::size_t maxMessageBytes = 64 * 1024;
};

class WebServer {
 public:
  explicit WebServer(WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on all addresses (dual-stack). False, with `error`, when the port cannot be had.
  bool start(std::string* error);
  // Closes the listener and every connection and ends the thread; nothing more is handed
  // out. Channels handed out may still be destroyed until the server itself is.
  void stop();
  uint16_t listeningPort() const;

  struct Impl;  // the listener's state, on its thread

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorne::web
