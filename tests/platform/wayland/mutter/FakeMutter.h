// Stand-ins for mutter on a private bus: a connection that owns mutter's names and answers
// method calls with a handler of the test's choosing on a thread of its own, or (silent)
// never answers at all.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/dbus/Bus.h"

namespace vorne::testing {

class FakeMutter {
 public:
  // Answers each call; returns what sd-bus's object handlers return (a reply sent: 1).
  using Handler = std::function<int(sd_bus_message* call)>;

  FakeMutter(const std::string& address, Handler handler, bool silent = false)
      : handler_(std::move(handler)) {
    bus_ = wayland::dbus::Bus::connect(address, nullptr);
    if (!bus_) return;
    for (const char* name : {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.DisplayConfig"})
      if (sd_bus_request_name(bus_->get(), name, 0) < 0) return;
    sd_bus_add_fallback(
        bus_->get(), &slot_, "/",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
          return static_cast<FakeMutter*>(self)->handler_(m);
        },
        this);
    ready_ = true;
    if (silent) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        bus_->process();
        sd_bus_wait(bus_->get(), 20'000);
      }
    });
  }
  ~FakeMutter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
  }
  FakeMutter(const FakeMutter&) = delete;
  FakeMutter& operator=(const FakeMutter&) = delete;

  bool ready() const { return ready_; }
  sd_bus* bus() const { return bus_->get(); }

 private:
  Handler handler_;
  std::unique_ptr<wayland::dbus::Bus> bus_;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorne::testing
