// The hand-over between the network thread and the window: waits that the window ends.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "MonitorFeed.h"

using namespace vorne;
using namespace vorne::view;
using namespace std::chrono_literals;

TEST(MonitorFeed, ThePickerWaitsForTheWindowsChoiceAndQuitEndsEveryWait) {
  MonitorFeed feed;
  int wakes = 0;
  feed.wake = [&] { ++wakes; };
  feed.offerChoices({{"A", "10.0.0.1", 54580}, {"B", "10.0.0.2", 54580}});
  EXPECT_EQ(feed.take().phase, Phase::choosing);
  EXPECT_EQ(wakes, 1);
  std::optional<std::size_t> chosen;
  // The thread writes chosen and the test reads it only after join(), so the variable needs no
  // lock.
  std::thread network([&] { chosen = feed.waitForChoice(); });
  // Gives the thread time to enter its wait, so that choose() normally has to wake it.
  std::this_thread::sleep_for(20ms);
  feed.choose(1);
  network.join();
  EXPECT_EQ(chosen, 1u);

  // The 60 seconds are far longer than the test should take; false means that quit() ended the
  // pause early.
  std::thread pausing([&] { EXPECT_FALSE(feed.pause(60)); });  // cut short by quit
  std::this_thread::sleep_for(20ms);
  feed.quit();
  pausing.join();
  EXPECT_TRUE(feed.control().stopped());
  // Waits begun after quit() must also return without a result, or a network thread that arrives
  // late could hang.
  EXPECT_FALSE(feed.waitForChoice());  // no choice once quitting
  EXPECT_FALSE(feed.pause(0.01));
}

TEST(MonitorFeed, ANewSessionStartsWithoutTheOldNoteOrStatus) {
  MonitorFeed feed;
  Wire::VideoStatus status{2, 1920, 1080};
  status.sourceMessage = "正在切换监看来源";
  feed.setStatus(status, status.sourceMessage);
  feed.setRoundTrip(0.002);
  // Accepting a session moves the phase to waiting and records that a connection was made, while
  // note, status and round trip are cleared.
  feed.sessionAccepted();
  const auto snapshot = feed.take();
  EXPECT_EQ(snapshot.phase, Phase::waiting);
  EXPECT_TRUE(snapshot.everConnected);
  EXPECT_FALSE(snapshot.note);
  EXPECT_FALSE(snapshot.status);
  EXPECT_FALSE(snapshot.roundTripSeconds);
}
