// Process queues: named, shared, and alive until the process ends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"

using namespace vorne;

namespace {

template <class Predicate>
bool within(double seconds, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST(ProcessQueue, OneQueuePerLabelOnItsOwnThread) {
  DispatchQueue& a = processQueue("vorne.test.a");
  DispatchQueue& b = processQueue("vorne.test.b", QualityOfService::background);
  EXPECT_EQ(&processQueue("vorne.test.a"), &a);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.label(), "vorne.test.a");
  const auto aThread = a.sync([] { return std::this_thread::get_id(); });
  EXPECT_NE(aThread, std::this_thread::get_id());
  EXPECT_NE(b.sync([] { return std::this_thread::get_id(); }), aThread);
  EXPECT_TRUE(a.sync([&] { return a.isCurrent(); }));
}

// Work posted by a static destructor, after every function static made later is gone.
struct LateUser {
  ~LateUser() {
    std::promise<int> ran;
    auto answer = ran.get_future();
    processQueue("vorne.test.late").async([&ran] { ran.set_value(7); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) _exit(3);
    if (answer.get() != 7) _exit(4);
  }
};

TEST(ProcessQueueDeathTest, StillRunsDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LateUser user;  // made before the queue's first use, so destroyed after it
        processQueue("vorne.test.late").sync([] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessQueue, AQueueReleasedOnItsOwnThreadIsDestroyedAfterItsWork) {
  auto queue = std::make_shared<DispatchQueue>("vorne.test.self");
  std::weak_ptr<DispatchQueue> weak = queue;
  std::promise<void> posted;
  std::promise<bool> aliveAfterRelease;
  DispatchQueue& raw = *queue;
  raw.async([queue = std::move(queue), weak, posted = posted.get_future().share(),
             &aliveAfterRelease]() mutable {
    posted.wait();  // async() has returned: nothing else touches the queue
    releaseQueue(std::move(queue));
    // The running work finishes before the queue goes.
    aliveAfterRelease.set_value(!weak.expired());
  });
  posted.set_value();
  EXPECT_TRUE(aliveAfterRelease.get_future().get());
  EXPECT_TRUE(within(10, [&] { return weak.expired(); }));
}
