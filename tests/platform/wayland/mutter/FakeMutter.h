// Stand-ins for mutter on a private bus: a connection that owns mutter's names and answers
// method calls with a handler of the test's choosing on a thread of its own, or (silent)
// never answers at all.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
        std::vector<std::function<void(sd_bus*)>> posted;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          posted.swap(posted_);
        }
        for (auto& work : posted) work(bus_->get());
        sd_bus_flush(bus_->get());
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
  // Runs `work` on the service's thread (sd-bus objects belong to one thread), within
  // 20 ms.
  void post(std::function<void(sd_bus*)> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(work));
  }
  sd_bus* bus() const { return bus_->get(); }

 private:
  Handler handler_;
  std::unique_ptr<wayland::dbus::Bus> bus_;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void(sd_bus*)>> posted_;
  std::thread thread_;
};

// Answers GetCurrentState with 1920 x 1080 monitors at the given places (physical layout).
struct FakeMonitor {
  std::string connector;
  int x = 0, y = 0;
  bool primary = false;
};
inline int replyDisplayState(sd_bus_message* call, uint32_t serial,
                             const std::vector<FakeMonitor>& monitors) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  sd_bus_message_append(reply, "u", serial);
  sd_bus_message_open_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})");
  for (const FakeMonitor& m : monitors) {
    sd_bus_message_open_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}");
    sd_bus_message_append(reply, "(ssss)", m.connector.c_str(), "MetaVendor", "Virtual", "0x00");
    sd_bus_message_open_container(reply, 'a', "(siiddada{sv})");
    sd_bus_message_append(reply, "(siiddada{sv})", "1920x1080@60.000", 1920, 1080, 60.0, 1.0, 1,
                          1.0, 1, "is-current", "b", 1);
    sd_bus_message_close_container(reply);
    sd_bus_message_append(reply, "a{sv}", 0);
    sd_bus_message_close_container(reply);
  }
  sd_bus_message_close_container(reply);
  sd_bus_message_open_container(reply, 'a', "(iiduba(ssss)a{sv})");
  for (const FakeMonitor& m : monitors)
    sd_bus_message_append(reply, "(iiduba(ssss)a{sv})", m.x, m.y, 1.0, 0u, int(m.primary), 1,
                          m.connector.c_str(), "MetaVendor", "Virtual", "0x00", 0);
  sd_bus_message_close_container(reply);
  sd_bus_message_append(reply, "a{sv}", 1, "layout-mode", "u", 2u);
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

}  // namespace vorne::testing
