// The sd-bus wrapper on a private dbus-daemon: calls that fail say why and never wait
// longer than asked, signals reach their match only, and the descriptor wakes a poll.
#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/wayland/dbus/Bus.h"
#include "tests/platform/wayland/dbus/PrivateBus.h"

namespace vorne::wayland::dbus {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh daemon and one client connection to it, so names and matches from one
// test cannot reach the next.
class BusTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use bus_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_FALSE(daemon_.address().empty()) << "dbus-daemon did not start";
    std::string error;
    bus_ = Bus::connect(daemon_.address(), &error);
    ASSERT_TRUE(bus_) << error;
  }

  // Declared before bus_ because members are destroyed in reverse order: the connection closes
  // first, while its daemon is still running.
  testing::PrivateBus daemon_;
  std::unique_ptr<Bus> bus_;
};

TEST_F(BusTest, ConnectingNowhereFailsWithAReason) {
  std::string error;
  EXPECT_FALSE(Bus::connect("unix:path=/nonexistent/bus", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(Bus::connect("not an address", &error));
}

TEST_F(BusTest, CallErrorsCarryTheirNames) {
  struct Case {
    const char* what;
    const char* destination;
    const char* member;
    const char* errorName;
  };
  const Case cases[] = {
      {"nobody owns the name", "org.example.Missing", "Ping",
       "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"the daemon has no such method", "org.freedesktop.DBus", "NoSuchMethod",
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const Case& c : cases) {
    // Both rows use the daemon's own path and interface; just the destination and member differ.
    // The daemon itself answers in both cases, so the error is a real reply and timedOut must stay
    // false.
    Message request =
        bus_->methodCall(c.destination, "/org/freedesktop/DBus", "org.freedesktop.DBus", c.member);
    CallError error;
    EXPECT_FALSE(bus_->call(request, 1s, &error)) << c.what;
    EXPECT_EQ(error.name, c.errorName) << c.what;
    EXPECT_FALSE(error.timedOut) << c.what;
  }
  EXPECT_TRUE(bus_->hasOwner("org.freedesktop.DBus", 1s));
  EXPECT_FALSE(bus_->hasOwner("org.example.Missing", 1s));
}

TEST_F(BusTest, ACallNobodyAnswersEndsAtItsTimeout) {
  // A peer that owns a name but never reads: a hung service.
  auto silent = Bus::connect(daemon_.address(), nullptr);
  ASSERT_TRUE(silent);
  // The name must have an owner. Without one the daemon would answer ServiceUnknown at once, as in
  // the test above, and the timeout would never be reached.
  ASSERT_GE(sd_bus_request_name(silent->get(), "org.example.Silent", 0), 0);
  Message request = bus_->methodCall("org.example.Silent", "/", "org.example.Silent", "Hang");
  CallError error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(bus_->call(request, 300ms, &error));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(error.timedOut);
  // The lower bound shows that the call really waited; the upper one leaves room for a slow
  // machine yet stays far below sd-bus's usual default of 25 s.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(BusTest, SignalsReachTheirMatchThroughTheDescriptor) {
  int pings = 0, others = 0;
  std::string text;
  auto match = bus_->matchSignal("type='signal',interface='org.example.Test',member='Ping'",
                                 [&](sd_bus_message* m) {
                                   const char* s = nullptr;
                                   // The string read points into the message, so it is copied into
                                   // text before the handler returns.
                                   if (sd_bus_message_read(m, "s", &s) >= 0 && s) text = s;
                                   ++pings;
                                 });
  auto otherMatch = bus_->matchSignal("type='signal',interface='org.example.Test',member='Other'",
                                      [&](sd_bus_message*) { ++others; });
  ASSERT_TRUE(match && otherMatch);
  // The rule is installed without waiting; a round trip makes sure the daemon has it.
  ASSERT_TRUE(bus_->hasOwner("org.freedesktop.DBus", 1s));

  auto sender = Bus::connect(daemon_.address(), nullptr);
  ASSERT_TRUE(sender);
  ASSERT_GE(
      sd_bus_emit_signal(sender->get(), "/org/example", "org.example.Test", "Ping", "s", "hello"),
      0);
  // Emitting may only queue the signal in the sender's connection, which nothing else here drives;
  // the flush writes it to the socket.
  ASSERT_GE(sd_bus_flush(sender->get()), 0);

  pollfd fd{bus_->fileDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 2000), 1);
  EXPECT_TRUE(bus_->process());
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(others, 0);

  // Gone with its Match object.
  match.reset();
  ASSERT_GE(
      sd_bus_emit_signal(sender->get(), "/org/example", "org.example.Test", "Ping", "s", "again"),
      0);
  ASSERT_GE(sd_bus_flush(sender->get()), 0);
  // A signal that should not come gives no event to wait for, so the count is compared after a
  // bounded wait.
  bus_->wait(300ms);
  EXPECT_EQ(pings, 1);
}

TEST_F(BusTest, ProcessReportsTheBusGoing) {
  // Uses a daemon of its own so that it can be ended in mid-test while the fixture's connection
  // keeps its own.
  auto daemon = std::make_unique<testing::PrivateBus>();
  auto bus = Bus::connect(daemon->address(), nullptr);
  ASSERT_TRUE(bus);
  EXPECT_TRUE(bus->process());
  // PrivateBus's destructor sends SIGTERM and waits for the daemon to exit, so its end of the
  // socket is closed before the poll. A closed peer also makes the descriptor readable, which is
  // how the loss gets noticed.
  daemon.reset();
  pollfd fd{bus->fileDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 2000), 1);
  EXPECT_FALSE(bus->process());
  EXPECT_FALSE(bus->connected());
}

}  // namespace
}  // namespace vorne::wayland::dbus
