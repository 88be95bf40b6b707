// Finds a stream host by mDNS: browses `_vornemonitor._tcp` through the Avahi daemon and
// resolves the first service (or the one with the given name). Blocks the caller until
// found or the time is up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorne::view {

struct FoundHost {
  std::string name;     // the service name, i.e. the host computer's name
  std::string address;  // numeric; IPv6 link-local with its %interface
  uint16_t port = 0;
};

// Nothing when no host was found; `error` says why (no daemon, nothing in time).
std::optional<FoundHost> browseForHost(double timeoutSeconds, const std::string& serviceName,
                                       std::string* error);

}  // namespace vorne::view
