// The mDNS advertisement of the stream server: service `_vornemonitor._tcp` in the default
// domain under the computer's name, without TXT record.
//
// Thread: one owner, any thread; publish and withdraw return at once and never fail. An
// implementation reports trouble (no daemon, a renamed service) as diagnostic lines and
// keeps trying on its own; the TCP listener serves either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorne {

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Replaces any earlier advertisement.
  virtual void publish(const std::string& name, uint16_t port) = 0;
  virtual void withdraw() = 0;

  // Told whether clients can find the host on their own: false while no mDNS daemon
  // answers, true once one does. Called at once with what is known already, then on every
  // change, on the advertiser's own thread; the receiver hops to its own. An advertiser
  // that never calls it is taken as working.
  using OnAvailability = std::function<void(bool available)>;
  virtual void setOnAvailability(OnAvailability) {}
};

// The addresses a client on the local network can type in: the IPv4 addresses and the
// global IPv6 ones of the interfaces that are up, loopback left out, in interface order.
std::vector<std::string> localNetworkAddresses();

// Avahi, through the daemon on the D-Bus system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
// Waits for a daemon that is not running yet; on a name collision takes Avahi's next
// alternative name.
std::unique_ptr<ServiceAdvertiser> makeAvahiAdvertiser();

}  // namespace vorne
