// A D-Bus connection over sd-bus, small enough to read in one go: connect (a given address
// or the session bus), build and send method calls with a time-out, match signals, and the
// descriptor to poll. Message contents are read and written with sd-bus's own calls on
// Message::get(); include <systemd/sd-bus.h> for those.
//
// Thread: one thread owns a Bus and everything made from it. Match callbacks run inside
// process() or call(), on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace vorne::wayland::dbus {

// Owns one reference to a message; empty when a call failed.
class Message {
 public:
  Message() = default;
  explicit Message(sd_bus_message* adopted) : message_(adopted) {}
  ~Message();
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  sd_bus_message* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }

 private:
  sd_bus_message* message_ = nullptr;
};

// Why a call failed: the D-Bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"),
// or for a local failure (time-out, broken connection) the errno text with an empty name.
struct CallError {
  std::string name;
  std::string message;
  bool timedOut = false;
};

// A signal subscription; the callback stops when this goes.
class Match {
 public:
  ~Match();
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;

 private:
  friend class Bus;
  Match() = default;
  sd_bus_slot* slot_ = nullptr;
  std::function<void(sd_bus_message*)> callback_;
};

class Bus {
 public:
  // `address` is a D-Bus address ("unix:path=/run/user/1000/bus"); empty means the user's
  // session bus. Null with the reason in `error`.
  static std::unique_ptr<Bus> connect(const std::string& address, std::string* error);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Empty on failure (sd-bus's own message construction failing).
  Message methodCall(const char* destination, const char* path, const char* interface,
                     const char* member);
  // Sends and waits at most `timeout` for the reply; signals that arrive meanwhile are
  // queued and dispatched by the next process(). An empty message with `error` filled on
  // an error reply, a time-out or a broken connection.
  Message call(const Message& request, std::chrono::milliseconds timeout, CallError* error);

  // Subscribes to signals matching `rule` ("type='signal',interface='…',member='…'").
  // Null when the bus refuses the rule.
  std::unique_ptr<Match> matchSignal(const std::string& rule,
                                     std::function<void(sd_bus_message*)> callback);

  // Handles everything that has arrived, without blocking. False once the connection is
  // gone.
  bool process();
  // Waits at most `timeout` for traffic, then process().
  bool wait(std::chrono::milliseconds timeout);
  bool connected() const;

  // Readable when traffic has arrived (after process() has drained the queue).
  int fileDescriptor() const;
  std::string uniqueName() const;

  // Whether `name` has an owner on the bus; false also when the bus does not answer.
  bool hasOwner(const std::string& name, std::chrono::milliseconds timeout);

  sd_bus* get() const { return bus_; }

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_ = nullptr;
};

}  // namespace vorne::wayland::dbus
