// The mDNS advertisement of the stream server: service `_vornemonitor._tcp` in the default
// domain under the computer's name, without TXT record.
//
// Thread: one owner, any thread; publish and withdraw return at once and never fail. An
// implementation reports trouble (no daemon, a renamed service) as diagnostic lines and
// keeps trying on its own; the TCP listener serves either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorne {

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Replaces any earlier advertisement.
  virtual void publish(const std::string& name, uint16_t port) = 0;
  virtual void withdraw() = 0;
};

// Avahi, through the daemon on the D-Bus system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
// Waits for a daemon that is not running yet; on a name collision takes Avahi's next
// alternative name.
std::unique_ptr<ServiceAdvertiser> makeAvahiAdvertiser();

}  // namespace vorne
