/*
 * Brings the browser viewer up in one call: start() obtains the identity, runs a WebServer with it
 * and then fills in the access details to show. Each accepted channel is wrapped as a
 * PeerTransport before it reaches the caller's callback.
 */
#include "web/WebViewerService.h"

#include <unistd.h>

#include "web/WebAccess.h"
#include "web/WebServer.h"
#include "web/WebSocketTransport.h"

namespace vorne::web {
namespace {

std::string hostName() {
  // Zeroed and passed one byte short, so the name stays terminated even if it fills the length
  // given.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::unique_ptr<WebViewerService> WebViewerService::start(uint16_t port, OnClient onClient,
                                                          std::string* error,
                                                          const std::string& directory) {
  const auto addresses = localAddresses();
  auto identity = loadOrCreateIdentity(directory, hostName(), addresses, error);
  if (!identity) return nullptr;
  std::unique_ptr<WebViewerService> service(new WebViewerService());
  WebServerOptions options;
  options.port = port;
  options.identity = *identity;
  options.onClient = [onClient = std::move(onClient)](std::unique_ptr<WebSocketChannel> channel) {
    onClient(makeWebSocketTransport(std::move(channel)));
  };
  service->server_ = std::make_unique<WebServer>(std::move(options));
  std::string why;
  if (!service->server_->start(&why)) {
    if (error) *error = "web port " + std::to_string(port) + ": " + why;
    return nullptr;
  }
  auto& access = service->access_;
  // Asked of the running listener, because a requested port of 0 means any free one and the URLs
  // need the real number.
  access.port = service->server_->listeningPort();
  access.token = identity->token;
  access.fingerprint = identity->fingerprint;
  for (const auto& address : addresses)
    access.urls.push_back(viewerUrl(address, access.port, access.token));
  // With no local address, the loopback URL keeps `urls` non-empty, which front() needs.
  if (access.urls.empty()) access.urls.push_back(viewerUrl("127.0.0.1", access.port, access.token));
  access.url = access.urls.front();
  return service;
}

WebViewerService::~WebViewerService() = default;

void WebViewerService::stop() {
  if (server_) server_->stop();
}

std::string WebViewerService::diagnosticLine() const {
  return "VORNE_WEB url=" + access_.url + " fingerprint=" + access_.fingerprint;
}

}  // namespace vorne::web
