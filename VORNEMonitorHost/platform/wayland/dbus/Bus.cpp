/*
 * Wraps an sd-bus connection in owning C++ objects, so that messages, match slots and the
 * connection are released by destructors. connect() opens and starts the bus, methodCall() builds
 * a request to which the caller appends arguments, and call() blocks for its reply. Signals take
 * another path: matchSignal() ties a rule to a heap-held Match, and process() works through the
 * queue and runs the callbacks.
 */
#include "platform/wayland/dbus/Bus.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include <utility>

namespace vorne::wayland::dbus {
namespace {

// Zero would mean sd-bus's default time-out in sd_bus_call(), so anything not positive becomes 1
// µs: 250 ms gives 250000, 0 ms gives 1.
uint64_t microseconds(std::chrono::milliseconds timeout) {
  return timeout.count() <= 0 ? 1 : uint64_t(timeout.count()) * 1000;
}

// No call may wait for sd-bus's 25 s default, even one made inside sd-bus itself.
constexpr uint64_t kDefaultCallTimeoutMicroseconds = 3'000'000;

}  // namespace

Message::~Message() { sd_bus_message_unref(message_); }
Message::Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    sd_bus_message_unref(message_);
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}

// Releasing the slot removes the match, so sd-bus cannot call back with a pointer to a destroyed
// Match.
Match::~Match() { sd_bus_slot_unref(slot_); }

std::unique_ptr<Bus> Bus::connect(const std::string& address, std::string* error) {
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes sd_bus_start() send the Hello that a message bus expects first, so it must be set
    // before the start.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    if (error) *error = std::string("cannot connect to D-Bus: ") + strerror(-r);
    // Accepts null, which is what `bus` still is when opening failed before making one.
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, kDefaultCallTimeoutMicroseconds);
  return std::unique_ptr<Bus>(new Bus(bus));
}

Bus::~Bus() { sd_bus_flush_close_unref(bus_); }

Message Bus::methodCall(const char* destination, const char* path, const char* interface,
                        const char* member) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus_, &message, destination, path, interface, member) < 0)
    return {};
  return Message(message);
}

Message Bus::call(const Message& request, std::chrono::milliseconds timeout, CallError* error) {
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // An empty request fails here with EINVAL, so callers can pass methodCall()'s result unchecked.
  const int r = request ? sd_bus_call(bus_, request.get(), microseconds(timeout), &busError, &reply)
                        : -EINVAL;
  if (r < 0) {
    if (error) {
      error->name = busError.name ? busError.name : "";
      error->message = busError.message ? busError.message : strerror(-r);
      error->timedOut = r == -ETIMEDOUT;
    }
    sd_bus_error_free(&busError);
    return {};
  }
  return Message(reply);
}

std::unique_ptr<Match> Bus::matchSignal(const std::string& rule,
                                        std::function<void(sd_bus_message*)> callback) {
  std::unique_ptr<Match> match(new Match);
  match->callback_ = std::move(callback);
  // Installed without waiting: the daemon handles AddMatch before any later call of ours, so
  // the rule is in place before whatever that call makes happen.
  const int r = sd_bus_add_match_async(
      bus_, &match->slot_, rule.c_str(),
      [](sd_bus_message* message, void* userdata, sd_bus_error*) {
        // `userdata` is the Match itself; it lives on the heap, so its address holds while the
        // unique_ptr moves.
        static_cast<Match*>(userdata)->callback_(message);
        // Zero lets other matches see the same signal.
        return 0;
      },
      nullptr, match.get());
  if (r < 0) return nullptr;
  return match;
}

bool Bus::process() {
  for (;;) {
    // One call handles at most one message, hence the loop until it returns 0 for nothing left.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
  }
  return connected();
}

bool Bus::wait(std::chrono::milliseconds timeout) {
  if (sd_bus_wait(bus_, microseconds(timeout)) < 0) return false;
  return process();
}

bool Bus::connected() const { return sd_bus_is_open(bus_) > 0; }

int Bus::fileDescriptor() const { return sd_bus_get_fd(bus_); }

std::string Bus::uniqueName() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
  return name;
}

bool Bus::hasOwner(const std::string& name, std::chrono::milliseconds timeout) {
  Message request = methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner");
  if (!request || sd_bus_message_append(request.get(), "s", name.c_str()) < 0) return false;
  Message reply = call(request, timeout, nullptr);
  // sd-bus stores a D-Bus boolean as an int; a bool here would be overrun.
  int owned = 0;
  return reply && sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned;
}

}  // namespace vorne::wayland::dbus
