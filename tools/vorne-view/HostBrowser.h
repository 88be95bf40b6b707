// Finds stream hosts by mDNS: browses `_vornemonitor._tcp` through the Avahi daemon and
// resolves what answers. Blocks the caller until done or the time is up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorne::view {

struct FoundHost {
  std::string name;     // the service name, i.e. the host computer's name
  std::string address;  // numeric; IPv6 link-local with its %interface
  uint16_t port = 0;
  bool operator==(const FoundHost&) const = default;
};

struct BrowseOptions {
  double timeout = 10;         // for the first host to answer
  double settle = 0;           // after the first answer, wait this long for others
  std::string serviceName;     // only this service (empty: any)
  std::function<bool()> stop;  // polled; true ends the browse early
};

// The hosts found, sorted by name; empty when none answered, with `error` saying why (no
// daemon, nothing in time). `discoveryOff` is set when no mDNS daemon answers at all, so
// no host can be found this way until one runs: only --host reaches a host then.
std::vector<FoundHost> browseForHosts(const BrowseOptions& options, std::string* error,
                                      bool* discoveryOff = nullptr);

// The first host (or the one with the given name); nothing when none was found.
std::optional<FoundHost> browseForHost(double timeoutSeconds, const std::string& serviceName,
                                       std::string* error);

}  // namespace vorne::view
