#include "HostBrowser.h"

#include <net/if.h>

#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include "transport/Wire.h"

namespace vorne::view {
namespace {

struct Browse {
  AvahiSimplePoll* poll = nullptr;
  std::string wantedName;
  std::optional<FoundHost> found;
  std::string error;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
              AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
              const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
              void* context) {
  auto* browse = static_cast<Browse*>(context);
  if (event == AVAHI_RESOLVER_FOUND && !browse->found && address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    FoundHost host{name, text, port};
    // A link-local IPv6 address is only reachable through its interface.
    if (address->proto == AVAHI_PROTO_INET6 && host.address.rfind("fe80:", 0) == 0) {
      char interfaceName[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(interface), interfaceName))
        host.address += std::string("%") + interfaceName;
    }
    browse->found = host;
    avahi_simple_poll_quit(browse->poll);
  }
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
      if (!avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                      AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, browse))
        browse->error = avahi_strerror(avahi_client_errno(client));
      break;
    case AVAHI_BROWSER_FAILURE:
      browse->error = avahi_strerror(avahi_client_errno(client));
      avahi_simple_poll_quit(browse->poll);
      break;
    default:
      break;
  }
}

void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
  auto* browse = static_cast<Browse*>(context);
  if (state == AVAHI_CLIENT_FAILURE) {
    browse->error = avahi_strerror(avahi_client_errno(client));
    avahi_simple_poll_quit(browse->poll);
  }
}

void timedOut(AvahiTimeout*, void* context) {
  auto* browse = static_cast<Browse*>(context);
  avahi_simple_poll_quit(browse->poll);
}

}  // namespace

std::optional<FoundHost> browseForHost(double timeoutSeconds, const std::string& serviceName,
                                       std::string* error) {
  Browse browse;
  browse.wantedName = serviceName;
  browse.poll = avahi_simple_poll_new();
  if (!browse.poll) {
    if (error) *error = "cannot create the Avahi poll";
    return std::nullopt;
  }
  int code = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(browse.poll), AvahiClientFlags(0),
                                         clientChanged, &browse, &code);
  if (!client) {
    if (error) *error = std::string("mDNS unavailable: ") + avahi_strerror(code);
    avahi_simple_poll_free(browse.poll);
    return std::nullopt;
  }
  const std::string type(Wire::serviceType);
  AvahiServiceBrowser* browser =
      avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                AvahiLookupFlags(0), browsed, &browse);
  if (!browser) browse.error = avahi_strerror(avahi_client_errno(client));
  if (browser) {
    timeval deadline;
    avahi_elapse_time(&deadline, static_cast<unsigned>(timeoutSeconds * 1000), 0);
    const AvahiPoll* api = avahi_simple_poll_get(browse.poll);
    api->timeout_new(api, &deadline, timedOut, &browse);
    avahi_simple_poll_loop(browse.poll);
    avahi_service_browser_free(browser);
  }
  avahi_client_free(client);
  avahi_simple_poll_free(browse.poll);
  if (!browse.found && error) {
    *error = browse.error.empty() ? "no VORNE host found by mDNS within " +
                                        std::to_string(static_cast<int>(timeoutSeconds)) + " s"
                                  : "mDNS browse failed: " + browse.error;
  }
  return browse.found;
}

}  // namespace vorne::view
