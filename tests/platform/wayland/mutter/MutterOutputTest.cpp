// The provider against the headless mutter of the test environment: the monitor it makes,
// where mutter and Xwayland put it, and that it goes with its holder however that ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/wayland/mutter/MutterOutputProvider.h"
#include "tests/platform/wayland/dbus/PrivateBus.h"
#include "tests/platform/wayland/mutter/MutterTestSupport.h"
#include "tests/support/Eventually.h"

namespace vorne::wayland {
namespace {

using testing::eventually;
using testing::MutterSession;

// The fixture reads the monitor layout once before the test creates anything, so before_ is the
// baseline that tests compare with or search for newcomers against.
class MutterOutputTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT in SetUp both keep the test body from running, so the bodies
  // can rely on mutter_ and before_ being filled in.
  void SetUp() override {
    auto found = MutterSession::fromEnvironment();
    if (!found) GTEST_SKIP() << "no headless mutter (scripts/with-test-env.sh starts one)";
    mutter_ = *found;
    const auto state = mutter_.displayState();
    ASSERT_TRUE(state);
    before_ = *state;
  }

  // Asks mutter afresh on every call, which makes it usable as a condition for eventually(). A
  // query that fails also reads as false.
  bool mutterHas(const std::string& connector) const {
    const auto state = mutter_.displayState();
    return state && mutter::areaOf(*state, connector).has_value();
  }

  MutterSession mutter_;
  mutter::DisplayState before_;
};

// Checks the monitor from three sides: what the provider reports, what mutter lists over D-Bus and
// what Xwayland shows. It then destroys the output and looks for the monitor's end in the last
// two.
TEST_F(MutterOutputTest, MakesA1080pMonitorRightOfTheOthersUntilDestroyed) {
  auto provider = makeMutterOutputProvider(mutter_.providerOptions());
  EXPECT_EQ(provider->name(), "mutter");
  DisplayError error;
  auto output = provider->create(error);
  ASSERT_TRUE(output) << error.errorDescription;
  // Name and area are copied out here because both are still needed after output.reset() has
  // destroyed the object they came from.
  const std::string connector = output->name();
  const OutputArea area = output->area();
  std::printf("new monitor %s at %d,%d %dx%d\n", connector.c_str(), area.x, area.y, area.width,
              area.height);

  const auto state = mutter_.displayState();
  ASSERT_TRUE(state);
  EXPECT_EQ(mutter::areaOf(*state, connector), area);
  EXPECT_EQ(area.width, 1920);
  EXPECT_EQ(area.height, 1080);
  EXPECT_TRUE(mutter::liesRightOfOthers(*state, connector));
  // The expected place is derived from Meta-0 rather than written down: with Meta-0 at 0,0 and
  // 1920 wide, the new monitor has to be at 1920,0 with the same top edge.
  const auto meta0 = mutter::areaOf(*state, "Meta-0");
  ASSERT_TRUE(meta0);
  EXPECT_EQ(area, (OutputArea{meta0->x + meta0->width, meta0->y, 1920, 1080}));
  // Holds in both directions: the logical monitor made of Meta-0 alone must be primary, and any
  // other, the new one included, must not be.
  for (const auto& logical : state->logicalMonitors)
    EXPECT_EQ(logical.primary, logical.connectors == std::vector<std::string>{"Meta-0"});
  // Modes belong to the physical monitors, not to the logical ones used above, so the connector
  // has to be looked up again in this list.
  const auto current =
      std::find_if(state->monitors.begin(), state->monitors.end(),
                   [&](const mutter::Monitor& m) { return m.connector == connector; });
  ASSERT_NE(current, state->monitors.end());
  for (const auto& mode : current->modes)
    if (mode.current) {
      // Refresh rates are real numbers that seldom come out whole, so 59.96 passes here while 59
      // or 61 does not.
      EXPECT_NEAR(mode.refreshRate, 60, 0.5) << mode.id;
    }

  // Xwayland hears of the monitor separately from the D-Bus reply and may lag behind it, so this
  // is polled instead of checked once.
  EXPECT_TRUE(
      eventually([&] { return mutter_.xHasOutputAt(area); }, 5, std::chrono::milliseconds(50)))
      << "Xwayland lists no output at the monitor's rectangle";
  EXPECT_GE(output->eventFileDescriptor(), 0);
  EXPECT_TRUE(output->serviceEvents());

  // Destroying the output is the only request to end the monitor. Both mutter and Xwayland are
  // given time to follow, and only then is the layout compared with the baseline.
  output.reset();
  EXPECT_TRUE(eventually([&] { return !mutterHas(connector); }, 5, std::chrono::milliseconds(50)))
      << connector << " outlived its output";
  EXPECT_TRUE(
      eventually([&] { return !mutter_.xHasOutputAt(area); }, 5, std::chrono::milliseconds(50)))
      << "Xwayland still lists the output";
  EXPECT_EQ(mutter_.displayState()->logicalMonitors, before_.logicalMonitors);
}

// The first monitor must be gone from mutter before the second is made. Otherwise the second would
// be placed to the right of the first, at 3840 instead of 1920, if the others end at 1920.
TEST_F(MutterOutputTest, TwoOutputsAfterEachOtherGetTheSamePlace) {
  // A helper restarted by the host must find the same layout the first one had.
  auto provider = makeMutterOutputProvider(mutter_.providerOptions());
  DisplayError error;
  auto first = provider->create(error);
  ASSERT_TRUE(first) << error.errorDescription;
  const OutputArea area = first->area();
  const std::string name = first->name();
  first.reset();
  ASSERT_TRUE(eventually([&] { return !mutterHas(name); }, 5, std::chrono::milliseconds(50)));
  auto second = provider->create(error);
  ASSERT_TRUE(second) << error.errorDescription;
  EXPECT_EQ(second->area(), area);
}

// The holder has to be a process of its own, since SIGKILL lets no destructor run. What is tested
// is that the monitor goes when the process's connections are cut.
TEST_F(MutterOutputTest, AKilledHolderLeavesNoMonitorBehind) {
  // The pipe carries one line from child to parent: the connector name, or the error text when
  // create() failed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The child makes its own provider after the fork, so its connections belong to it alone and
    // end with it. It must not return into gtest, hence _exit() and the endless pause(), which
    // also keeps the output alive.
    DisplayError error;
    auto output = makeMutterOutputProvider(mutter_.providerOptions())->create(error);
    const std::string line = (output ? output->name() : "failed: " + error.errorDescription) + "\n";
    if (::write(report[1], line.data(), line.size()) < 0) _exit(2);
    for (;;) ::pause();
  }
  ::close(report[1]);
  // The newline ends the message, because the pausing child keeps its end of the pipe open. The
  // parent has closed its own copy of the write end, so a child that dies early gives end of file
  // here and not a hang.
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  // A "failed: ..." line does not start with "Meta-", so the child's error text becomes the
  // message of this assertion.
  ASSERT_TRUE(line.rfind("Meta-", 0) == 0) << line;
  EXPECT_TRUE(mutterHas(line));

  // The clock starts before the signal, so the printed time includes the child's death. waitpid()
  // returns once the child is dead, and it leaves no zombie; the short polling interval keeps the
  // figure fine-grained.
  const auto killed = std::chrono::steady_clock::now();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const bool gone = eventually([&] { return !mutterHas(line); }, 5, std::chrono::milliseconds(10));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("%s gone %.3f s after SIGKILL\n", line.c_str(), seconds);
  EXPECT_TRUE(gone) << line << " outlived its killed holder";
}

// Takes the provider's steps by hand: find the new monitor, work out a layout with it on the
// right, apply that layout and read it back.
TEST_F(MutterOutputTest, LayoutMovedBackRightOfTheOthers) {
  // mutter placed the monitor well here; the move the provider makes otherwise is checked
  // by misplacing it first (left of Meta-0 and primary) and moving it back.
  DisplayError error;
  auto output = makeMutterOutputProvider(mutter_.providerOptions())->create(error);
  ASSERT_TRUE(output) << error.errorDescription;
  const std::string connector = output->name();
  const auto placed = mutter_.displayState();
  ASSERT_TRUE(placed);
  // Looks up the current mode in the snapshot taken before any move, so it can still name Meta-0's
  // mode at the end of the test, after the output is gone.
  auto modeOf = [&](const std::string& name) {
    for (const auto& m : placed->monitors)
      if (m.connector == name)
        for (const auto& mode : m.modes)
          if (mode.current) return mode.id;
    return std::string();
  };
  // The values are x, y, scale, transform and primary, then connector and mode. The new monitor
  // covers x from 0 to 1919 and Meta-0 starts at 1920, so the two touch without overlapping.
  ASSERT_TRUE(mutter_.apply({{0, 0, 1, 0, true, {{connector, modeOf(connector)}}},
                             {1920, 0, 1, 0, false, {{"Meta-0", modeOf("Meta-0")}}}}));
  auto misplaced = mutter_.displayState();
  ASSERT_TRUE(misplaced);
  // before_ lacks this connector and misplaced has it at 1920x1080, which is how the new monitor
  // is told from Meta-0 although both are the same size.
  ASSERT_EQ(mutter::findNewMonitor(before_, *misplaced, 1920, 1080),
            (mutter::NewMonitor{connector, {0, 0, 1920, 1080}, true}));
  EXPECT_FALSE(mutter::liesRightOfOthers(*misplaced, connector));

  // Computed from the misplaced state, so the result must swap the two: Meta-0 from 1920,0 to 0,0
  // and the new monitor from 0,0 to 1920,0.
  const auto layout = mutter::layoutWithMonitorOnTheRight(*misplaced, connector);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(mutter_.apply(*layout));
  const auto moved = mutter_.displayState();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(mutter::liesRightOfOthers(*moved, connector));
  EXPECT_EQ(mutter::areaOf(*moved, connector), (OutputArea{1920, 0, 1920, 1080}));
  EXPECT_EQ(mutter::areaOf(*moved, "Meta-0"), (OutputArea{0, 0, 1920, 1080}));
  EXPECT_TRUE(eventually(
      [&] {
        return mutter_.xHasOutputAt({1920, 0, 1920, 1080});
      },
      5, std::chrono::milliseconds(50)));

  // The layout left behind can be judged only once the monitor is gone, since mutter rearranges
  // what remains when it goes.
  output.reset();
  ASSERT_TRUE(eventually([&] { return !mutterHas(connector); }, 5, std::chrono::milliseconds(50)));
  const auto after = mutter_.displayState();
  ASSERT_TRUE(after);
  std::printf("after the session: Meta-0 at %d,%d\n", after->logicalMonitors.at(0).x,
              after->logicalMonitors.at(0).y);
  // Leave the layout as the other tests expect it.
  if (after->logicalMonitors != before_.logicalMonitors) {
    EXPECT_TRUE(mutter_.apply({{0, 0, 1, 0, true, {{"Meta-0", modeOf("Meta-0")}}}}));
  }
}

// A plain TEST without the fixture, so it runs even where there is no headless mutter.
TEST(MutterOutputProvider, NoScreenCastServiceIsUnsupportedAtOnce) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  struct Case {
    const char* what;
    std::string address;
  };
  // The first address has a working bus on which nobody owns mutter's names; the second cannot be
  // connected to at all. Both must end in the same text.
  const Case cases[] = {
      {"a bus without mutter", bus.address()},
      {"nobody listening", "unix:path=/nonexistent/vorne-bus"},
  };
  for (const Case& c : cases) {
    MutterProviderOptions options;
    options.busAddress = c.address;
    // The one-second limit shows that create() finds the service absent straight away and does not
    // sit out a wait for a reply.
    const auto started = std::chrono::steady_clock::now();
    DisplayError error;
    EXPECT_FALSE(makeMutterOutputProvider(options)->create(error)) << c.what;
    EXPECT_EQ(error.errorDescription, DisplayErrorText::unsupported) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
  }
}

}  // namespace
}  // namespace vorne::wayland
