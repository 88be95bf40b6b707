/*
 * Checks the serial dispatch queue and its timer: order, thread identity, synchronous results,
 * delayed work and cancellation. Work runs on the queue's own thread except in caller-runs mode,
 * where run() uses the calling thread. An empty sync() serves as a barrier, after which results of
 * earlier work can be read.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "tests/support/Eventually.h"

using namespace vorne;

TEST(DispatchQueue, RunsWorkInOrderOnItsOwnThread) {
  DispatchQueue queue("test.order");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i)
    queue.async([&, i] {
      EXPECT_TRUE(queue.isCurrent());
      seen.push_back(i);
    });
  queue.sync([] {});
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueue, SyncReturnsTheResult) {
  DispatchQueue queue("test.sync");
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
}

TEST(DispatchQueueDeathTest, SyncOntoItselfAborts) {
  // This style re-executes the test binary for the death check, which suits code that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchQueue queue("test.self");
        queue.sync([&] { queue.sync([] {}); });
      },
      "called on queue test.self itself");
}

TEST(DispatchQueue, CallerRunsQueueRunsOnTheCallingThreadUntilStopped) {
  DispatchQueue main("main", QualityOfService::userInteractive,
                     DispatchQueue::Threading::callerRuns);
  std::thread::id ranOn;
  main.async([&] {
    ranOn = std::this_thread::get_id();
    // Stopping from inside the work lets run() return; otherwise the test would block there.
    main.stop();
  });
  main.run();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchTimer, RepeatsUntilCancelledAndNeverFiresAfterCancelOnItsQueue) {
  DispatchQueue queue("test.timer");
  std::atomic<int> fired{0};
  std::promise<void> third;
  std::unique_ptr<DispatchTimer> timer;
  timer = std::make_unique<DispatchTimer>(queue, [&] {
    if (++fired == 3) {
      timer->cancel();
      third.set_value();
    }
  });
  timer->schedule(0.0, 0.002);
  third.get_future().wait();
  // Timers on one queue fire in deadline order: by this later one, a fourth tick would have
  // come.
  std::promise<void> later;
  // 20 ms spans ten intervals of 2 ms, ample room for an unwanted fourth tick.
  queue.asyncAfter(0.02, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(fired.load(), 3);
  // Destroying the timer on its queue keeps the destruction from overlapping a handler there.
  queue.sync([&] { timer.reset(); });
}

TEST(DispatchTimer, RescheduleReplacesThePendingDeadline) {
  DispatchQueue queue("test.once");
  std::atomic<int> fired{0};
  DispatchTimer timer(queue, [&] { ++fired; });
  timer.schedule(30.0, 0);  // would not fire within the test
  timer.schedule(0.0, 0);
  ASSERT_TRUE(vorne::testing::eventually([&] { return fired.load() > 0; }));
  queue.sync([] {});
  EXPECT_EQ(fired.load(), 1);
  timer.cancel();
  queue.sync([] {});
}

TEST(DispatchQueue, AsyncAfterRunsLater) {
  DispatchQueue queue("test.after");
  std::promise<void> done;
  queue.asyncAfter(0.001, [&] { done.set_value(); });
  // The bounded wait turns a lost callback into a failure instead of a hang.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
