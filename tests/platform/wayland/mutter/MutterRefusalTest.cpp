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

// Each case lets create() get one step further before it fails: at CreateSession, at
// RecordVirtual, at Start, then after Start. The last case gives no answers at all. All of them
// must end in the refused text, not the unsupported one.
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
    // A new bus and a new fake per case, so no name or session of the case before is left on it.
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing::FakeMutter fake(
        bus.address(),
        [&](sd_bus_message* call) {
          const char* member = sd_bus_message_get_member(call);
          // The refusal is checked before the normal answers and so overrides them. The null test
          // must come first, because strcmp() must not be given the nullptr of the last two cases.
          if (c.refusedMember && std::strcmp(member, c.refusedMember) == 0)
            return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied",
                                              "not allowed");
          if (std::strcmp(member, "GetCurrentState") == 0)
            return testing::replyDisplayState(call, 1, {{"Meta-0", 0, 0, true}});
          if (std::strcmp(member, "CreateSession") == 0)
            return sd_bus_reply_method_return(call, "o", "/org/gnome/Mutter/ScreenCast/Session/u1");
          if (std::strcmp(member, "RecordVirtual") == 0)
            return sd_bus_reply_method_return(call, "o", "/org/gnome/Mutter/ScreenCast/Stream/u1");
          // Start ends up here and gets an empty success. No PipeWireStreamAdded signal follows,
          // which is what makes the fourth case wait for a stream in vain.
          return sd_bus_reply_method_return(call, "");
        },
        c.silent);
    ASSERT_TRUE(fake.ready()) << c.what;

    MutterProviderOptions options;
    options.busAddress = bus.address();
    // Set short so that the two cases that wait for something finish quickly. The limit below then
    // comes to 2100 ms.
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
