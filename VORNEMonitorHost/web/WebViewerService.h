// The browser viewer as a host runs it: the machine's identity (certificate, key, token,
// made at the first start), the web listener on its port, and the URL and fingerprint the
// user is shown. Each accepted viewer arrives as a PeerTransport for the stream server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/PeerTransport.h"
#include "web/WebIdentity.h"

namespace vorne::web {

class WebServer;

// What the panel and the headless output show the user. A plain value.
struct WebAccessInfo {
  std::string url;                // https://ADDRESS:PORT/?t=TOKEN, the first of `urls`
  std::vector<std::string> urls;  // one per address of this machine
  std::string fingerprint;        // SHA256:AB:CD:...
  std::string token;
  uint16_t port = 0;
  bool operator==(const WebAccessInfo&) const = default;
};

class WebViewerService {
 public:
  // Called on the listener's thread: hand the transport on (to the host's queue) at once.
  using OnClient = std::function<void(std::unique_ptr<PeerTransport>)>;

  // Nothing, with `error`, when the identity cannot be had or the port is taken.
  static std::unique_ptr<WebViewerService> start(
      uint16_t port, OnClient onClient, std::string* error,
      const std::string& directory = defaultIdentityDirectory());
  // Stops at once; transports handed out may still be destroyed after this.
  ~WebViewerService();

  // No more clients; the listener's thread has ended when this returns. Transports handed
  // out may be destroyed until the service itself is.
  void stop();

  const WebAccessInfo& access() const { return access_; }
  // "VORNE_WEB url=... fingerprint=SHA256:..."
  std::string diagnosticLine() const;

 private:
  WebViewerService() = default;
  std::unique_ptr<WebServer> server_;
  WebAccessInfo access_;
};

}  // namespace vorne::web
