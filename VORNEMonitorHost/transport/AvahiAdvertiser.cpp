/*
 * Announces the stream server over mDNS through Avahi and lists the addresses a client could type
 * in by hand. publish() and withdraw() record what is wanted and act at once if they can;
 * clientChanged() registers the service when the daemon becomes ready, so the wish outlives a
 * daemon that starts late or restarts. addService() fills and commits the entry group, and
 * groupChanged() hears the outcome and retries under another name after a collision. The public
 * methods take the poll lock, while Avahi's callbacks already run under it, so the private methods
 * never lock.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>
#include <optional>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "platform/Diagnostics.h"
#include "transport/ServiceAdvertiser.h"
#include "transport/Wire.h"

namespace vorne {
namespace {

void report(const std::string& fields) { writeDiagnosticLine("VORNE_MDNS " + fields); }

// All Avahi state is touched on Avahi's poll thread or under its lock.
class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  AvahiAdvertiser() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      report("state=unavailable reason=cannot create the Avahi poll");
      available_ = false;
      return;
    }
    // The poll thread is not running yet, so connect() may touch the state without the lock. No
    // handler is set at this point; the result waits in available_ until setOnAvailability()
    // passes it on.
    connect();
    if (avahi_threaded_poll_start(poll_) < 0) {
      report("state=unavailable reason=cannot start Avahi");
      available_ = false;
    }
  }

  ~AvahiAdvertiser() override {
    if (!poll_) return;
    // The thread stops first so that no callback can run while the client is being freed. The
    // client goes before the poll because its watches and timeouts belong to the poll.
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    avahi_threaded_poll_free(poll_);
  }

  void publish(const std::string& name, uint16_t port) override {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    name_ = name;
    port_ = port;
    wanted_ = true;
    // Emptying the group lets addService() work: it returns early while the group still holds an
    // entry, and the old name and port would stay published.
    if (group_) avahi_entry_group_reset(group_);
    // With no running client the request is kept in name_, port_ and wanted_, and clientChanged()
    // registers it on reaching the running state.
    if (client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) addService(client_);
    avahi_threaded_poll_unlock(poll_);
  }

  void setOnAvailability(OnAvailability handler) override {
    if (!poll_) {
      if (handler) handler(false);
      return;
    }
    avahi_threaded_poll_lock(poll_);
    onAvailability_ = std::move(handler);
    // The handler runs on the caller's thread with the poll lock held, so it must not call
    // publish() or withdraw(), which take the same lock.
    if (onAvailability_ && available_) onAvailability_(*available_);
    avahi_threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    wanted_ = false;
    if (group_) avahi_entry_group_reset(group_);
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  void connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one to appear.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAdvertiser::clientChanged, this, &error);
    if (!client_) {
      report(std::string("state=unavailable reason=") + avahi_strerror(error) +
             "; serving without mDNS");
      tellAvailability(false);
    }
  }

  // On Avahi's thread or under its lock, as every caller is.
  void tellAvailability(bool available) {
    // An empty available_ equals neither true nor false, so the first report passes; later ones
    // pass only on a change. A lost daemon can yield false twice, from the failure and from the
    // new client's connecting state, but the handler hears it once.
    if (available_ == available) return;
    available_ = available;
    if (onAvailability_) onAvailability_(available);
  }

  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->tellAvailability(true);
        // The callback's own client is passed on because Avahi can call this from inside
        // avahi_client_new(), before client_ is assigned.
        if (self->wanted_) self->addService(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; our records follow once it runs again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        report("state=waiting reason=the Avahi daemon is not running; serving without mDNS");
        self->tellAvailability(false);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->tellAvailability(false);
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          report("state=waiting reason=the Avahi daemon went away; reconnecting");
          avahi_client_free(client);
          // Freeing the client also freed its entry group, so both pointers are cleared before
          // connect(); a stale group_ would be reused by addService().
          self->client_ = nullptr;
          self->group_ = nullptr;
          self->connect();
        } else {
          report(std::string("state=failed reason=") + avahi_strerror(avahi_client_errno(client)));
        }
        break;
    }
  }

  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        report("state=published port=" + std::to_string(self->port_) + " name=" + self->name_);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // The order matters: addService() reads name_ and needs an empty group, so the rename and
        // the reset come before it.
        self->rename();
        avahi_entry_group_reset(group);
        self->addService(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        report(std::string("state=failed reason=") +
               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // Avahi derives the next candidate from the current name, so repeated collisions count up:
  // "Studio" becomes "Studio #2", then "Studio #3". The result stays in name_ until the next
  // publish(). The returned string is Avahi's allocation and must go back through avahi_free().
  void rename() {
    char* alternative = avahi_alternative_service_name(name_.c_str());
    report("state=renamed from=" + name_ + " to=" + alternative);
    name_ = alternative;
    avahi_free(alternative);
  }

  void addService(AvahiClient* client) {
    if (!wanted_) return;
    // One group serves the client's whole life; later registrations reset and refill it.
    if (!group_) group_ = avahi_entry_group_new(client, &AvahiAdvertiser::groupChanged, this);
    if (!group_) {
      report(std::string("state=failed reason=") + avahi_strerror(avahi_client_errno(client)));
      return;
    }
    const std::string type(Wire::serviceType);
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A filled group is already registered or on its way, so a second trigger, such as a running
      // state after publish(), adds no duplicate.
      if (!avahi_entry_group_is_empty(group_)) return;
      const int result = avahi_entry_group_add_service(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
          type.c_str(), nullptr, nullptr, port_, nullptr);
      // This collision is found at once, while adding the entry; one with another machine shows up
      // later in groupChanged(). At most 100 names are tried per call.
      if (result == AVAHI_ERR_COLLISION) {
        rename();
        avahi_entry_group_reset(group_);
        continue;
      }
      // Added entries stay unannounced until the group is committed.
      if (result < 0 || (avahi_entry_group_commit(group_)) < 0) {
        report(std::string("state=failed reason=") + avahi_strerror(avahi_client_errno(client)));
      }
      return;
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string name_;
  uint16_t port_ = Wire::port;
  bool wanted_ = false;
  std::optional<bool> available_;
  OnAvailability onAvailability_;
};

}  // namespace

std::vector<std::string> localNetworkAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an assigned address has a null ifa_addr, so that test must precede any
    // look at the address family.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.push_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Link-local addresses need an interface name to be typed in; nobody does that.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addresses.push_back(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::unique_ptr<ServiceAdvertiser> makeAvahiAdvertiser() {
  return std::make_unique<AvahiAdvertiser>();
}

}  // namespace vorne
