/*
 * Runs an Avahi event loop on the caller's thread to turn mDNS announcements into a list of names,
 * addresses and ports. The browser callback starts a resolver for each wanted service, and the
 * resolver callback adds the address to a shared Browse record. The loop in browseForHosts()
 * watches that record to decide when to stop. Callbacks run on that same thread, so the record
 * needs no lock, but it must outlive the client and resolvers that hold its pointer.
 */
#include "HostBrowser.h"

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include "transport/Wire.h"

namespace vorne::view {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by the callbacks and the polling loop. `resolving` counts resolvers started and not yet
// answered. `failed` ends the loop while `error` alone does not, so one resolver that cannot start
// does not stop the others.
struct Browse {
  std::string wantedName;
  std::vector<FoundHost> found;
  int resolving = 0;
  bool allForNow = false;  // the daemon has reported everything it had cached
  bool failed = false;
  std::string error;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
              AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
              const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
              void* context) {
  auto* browse = static_cast<Browse*>(context);
  // Counted down for failed lookups too, so a service that does not resolve cannot hold back the
  // early exit.
  --browse->resolving;
  if (event == AVAHI_RESOLVER_FOUND && address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    FoundHost host{name, text, port};
    // A link-local IPv6 address is only reachable through its interface.
    if (address->proto == AVAHI_PROTO_INET6 && host.address.rfind("fe80:", 0) == 0) {
      // On eth0, fe80::1 becomes fe80::1%eth0; when the interface has no name any more, the
      // address stays without a scope.
      char interfaceName[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(interface), interfaceName))
        host.address += std::string("%") + interfaceName;
    }
    // One service is seen once per interface and protocol; one entry per name will do.
    const bool known = std::any_of(browse->found.begin(), browse->found.end(),
                                   [&](const FoundHost& h) { return h.name == host.name; });
    if (!known) browse->found.push_back(host);
  }
  // One answer is enough, so the resolver is freed whether it found an address or failed.
  avahi_service_resolver_free(resolver);
}

void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* context) {
  auto* browse = static_cast<Browse*>(context);
  AvahiClient* client = avahi_service_browser_get_client(browser);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      if (!browse->wantedName.empty() && browse->wantedName != name) break;
      // Prefer IPv4: loopback and LAN hosts always have it, and no scope is needed.
      if (avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                     AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, browse))
        ++browse->resolving;
      else
        browse->error = avahi_strerror(avahi_client_errno(client));
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      browse->allForNow = true;
      break;
    case AVAHI_BROWSER_FAILURE:
      browse->error = avahi_strerror(avahi_client_errno(client));
      browse->failed = true;
      break;
    default:
      break;
  }
}

void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
  auto* browse = static_cast<Browse*>(context);
  if (state == AVAHI_CLIENT_FAILURE) {
    browse->error = avahi_strerror(avahi_client_errno(client));
    browse->failed = true;
  }
}

}  // namespace

std::vector<FoundHost> browseForHosts(const BrowseOptions& options, std::string* error,
                                      bool* discoveryOff) {
  if (discoveryOff) *discoveryOff = false;
  Browse browse;
  browse.wantedName = options.serviceName;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) {
    if (error) *error = "cannot create the Avahi poll";
    return {};
  }
  int code = 0;
  // The client may call clientChanged before this returns, so the callback works from its own
  // client argument and the Browse record.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                         clientChanged, &browse, &code);
  if (!client) {
    if (error)
      *error = std::string("mDNS unavailable (") + avahi_strerror(code) +
               "): automatic discovery is off; pass --host ADDRESS [--port N]";
    if (discoveryOff) *discoveryOff = true;
    avahi_simple_poll_free(poll);
    return {};
  }
  const std::string type(Wire::serviceType);
  AvahiServiceBrowser* browser =
      avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                AvahiLookupFlags(0), browsed, &browse);
  if (!browser) {
    browse.error = avahi_strerror(avahi_client_errno(client));
    browse.failed = true;
  }
  const auto start = SteadyClock::now();
  auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                              std::chrono::duration<double>(options.timeout));
  bool settling = false;
  while (!browse.failed && SteadyClock::now() < deadline) {
    if (options.stop && options.stop()) break;
    // Short iterations keep the stop check and the deadline responsive.
    if (avahi_simple_poll_iterate(poll, 50) != 0) break;
    // The first answer can shorten the wait but not extend it: with timeout 10 and settle 2, a
    // host found at 1 s moves the deadline to 3 s, while one found at 9.5 s leaves it at 10 s.
    // With settle 0 the deadline becomes the present moment and the loop ends at its next check.
    if (!browse.found.empty() && !settling) {
      settling = true;
      deadline = std::min(deadline,
                          SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(options.settle)));
    }
    // Everything cached is known and resolved: no need to wait out the settle time.
    if (settling && browse.allForNow && browse.resolving == 0 && options.settle > 0 &&
        SteadyClock::now() - start > std::chrono::milliseconds(200))
      break;
  }
  // The browser belongs to the client and the client uses the poll, hence this order. Freeing the
  // client also frees resolvers still waiting, so none can touch the local Browse record
  // afterwards.
  if (browser) avahi_service_browser_free(browser);
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
  // Once a host is in the list, `error` is left untouched, even if the browse failed later.
  if (browse.found.empty() && error) {
    *error = browse.error.empty() ? "no VORNE host found by mDNS within " +
                                        std::to_string(static_cast<int>(options.timeout)) + " s"
                                  : "mDNS browse failed: " + browse.error;
  }
  std::sort(browse.found.begin(), browse.found.end(),
            [](const FoundHost& a, const FoundHost& b) { return a.name < b.name; });
  return browse.found;
}

std::optional<FoundHost> browseForHost(double timeoutSeconds, const std::string& serviceName,
                                       std::string* error) {
  BrowseOptions options;
  options.timeout = timeoutSeconds;
  options.serviceName = serviceName;
  // settle stays 0, so this returns soon after the first answer. If several hosts were added in
  // the same poll round, the sort decides and the first by name is returned.
  auto hosts = browseForHosts(options, error);
  if (hosts.empty()) return std::nullopt;
  return hosts.front();
}

}  // namespace vorne::view
