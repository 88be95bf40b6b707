// create() against stand-ins for mutter that refuse or hang: the right text, and never a
// wait past the provider's time-out.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/wayland/mutter/MutterOutputProvider.h"
#include "tests/platform/wayland/dbus/PrivateBus.h"
#include "tests/platform/wayland/mutter/FakeMutter.h"

namespace vorne::wayland {
namespace {

using namespace std::chrono_literals;

// A state with Meta-0 only, as GetCurrentState's reply.
int replyOneMonitor(sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  sd_bus_message_append(reply, "u", 1u);
  sd_bus_message_open_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})");
  sd_bus_message_open_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}");
  sd_bus_message_append(reply, "(ssss)", "Meta-0", "MetaVendor", "MetaVirtualMonitor", "0x00");
  sd_bus_message_open_container(reply, 'a', "(siiddada{sv})");
  sd_bus_message_append(reply, "(siiddada{sv})", "1920x1080@60.000", 1920, 1080, 60.0, 1.0, 1, 1.0,
                        1, "is-current", "b", 1);
  sd_bus_message_close_container(reply);
  sd_bus_message_append(reply, "a{sv}", 0);
  sd_bus_message_close_container(reply);
  sd_bus_message_close_container(reply);
  sd_bus_message_open_container(reply, 'a', "(iiduba(ssss)a{sv})");
  sd_bus_message_append(reply, "(iiduba(ssss)a{sv})", 0, 0, 1.0, 0u, 1, 1, "Meta-0", "MetaVendor",
                        "MetaVirtualMonitor", "0x00", 0);
  sd_bus_message_close_container(reply);
  sd_bus_message_append(reply, "a{sv}", 1, "layout-mode", "u", 2u);
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

TEST(MutterRefusal, ARefusingOrSilentServiceFailsInTime) {
  struct Case {
    const char* what;
    const char* refusedMember;  // answered with AccessDenied; others answered normally
    bool silent;
  };
  const Case cases[] = {
      {"CreateSession refused", "CreateSession", false},
      {"RecordVirtual refused", "RecordVirtual", false},
      {"Start refused", "Start", false},
      {"Start accepted, no stream ever announced", nullptr, false},
      {"a service that never answers", nullptr, true},
  };
  for (const Case& c : cases) {
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing::FakeMutter fake(
        bus.address(),
        [&](sd_bus_message* call) {
          const char* member = sd_bus_message_get_member(call);
          if (c.refusedMember && std::strcmp(member, c.refusedMember) == 0)
            return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied",
                                              "not allowed");
          if (std::strcmp(member, "GetCurrentState") == 0) return replyOneMonitor(call);
          if (std::strcmp(member, "CreateSession") == 0)
            return sd_bus_reply_method_return(call, "o", "/org/gnome/Mutter/ScreenCast/Session/u1");
          if (std::strcmp(member, "RecordVirtual") == 0)
            return sd_bus_reply_method_return(call, "o", "/org/gnome/Mutter/ScreenCast/Stream/u1");
          return sd_bus_reply_method_return(call, "");
        },
        c.silent);
    ASSERT_TRUE(fake.ready()) << c.what;

    MutterProviderOptions options;
    options.busAddress = bus.address();
    options.timeout = 600ms;
    const auto started = std::chrono::steady_clock::now();
    DisplayError error;
    EXPECT_FALSE(makeMutterOutputProvider(options)->create(error)) << c.what;
    EXPECT_EQ(error.errorDescription, DisplayErrorText::refused) << c.what;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 600ms + 1500ms) << c.what;  // the time-out, and Stop's second at most
  }
}

}  // namespace
}  // namespace vorne::wayland
