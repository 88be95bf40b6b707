// Where the capture's completions run and who may end its queue, against a capture
// service that, like X11's, completes on one thread of its own shared by every stream.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/Capture.h"
#include "platform/Dispatch.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using namespace std::chrono_literals;
using vorne::testing::eventually;

namespace {

class SharedThreadCapture;

class FakeStream final : public CaptureStream {
 public:
  // What the service keeps of a stream while it works on it: its handlers.
  struct Core {
    StopHandler stopped;
    SampleHandler handler;
  };

  FakeStream(SharedThreadCapture& service, StopHandler stopped)
      : service_(service), core_(std::make_shared<Core>(Core{std::move(stopped), {}})) {}

  std::optional<PlatformError> addOutput(DispatchQueue&, SampleHandler handler) override {
    core_->handler = std::move(handler);
    return std::nullopt;
  }
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;
  void updateConfiguration(const StreamConfiguration&, Completion completion) override {
    stopCapture(std::move(completion));
  }
  void updateContentFilter(const ContentFilter&, Completion completion) override {
    stopCapture(std::move(completion));
  }

  std::shared_ptr<Core> core() const { return core_; }

 private:
  SharedThreadCapture& service_;
  std::shared_ptr<Core> core_;
};

class SharedThreadCapture final : public ScreenCapture {
 public:
  // Starts can be held back to be completed by the test.
  bool holdStarts = false;

  void getShareableContent(ContentCompletion completion) override {
    thread.async([completion] { completion(ShareableContent{}, std::nullopt); });
  }
  CaptureStreamRef makeStream(const ContentFilter&, const StreamConfiguration&,
                              CaptureStream::StopHandler stopped) override {
    auto stream = std::make_shared<FakeStream>(*this, std::move(stopped));
    std::lock_guard lock(mutex);
    streams.push_back(stream);
    return stream;
  }

  void complete(CaptureStream::Completion completion, bool isStart) {
    if (isStart && holdStarts) {
      std::lock_guard lock(mutex);
      heldStarts.push_back(std::move(completion));
      return;
    }
    thread.async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  size_t heldStartCount() {
    std::lock_guard lock(mutex);
    return heldStarts.size();
  }
  void releaseStarts() {
    std::lock_guard lock(mutex);
    for (auto& completion : heldStarts)
      thread.async([completion = std::move(completion)] { completion(std::nullopt); });
    heldStarts.clear();
  }
  std::shared_ptr<FakeStream> stream(size_t i) {
    std::lock_guard lock(mutex);
    return streams.at(i).lock();
  }

  DispatchQueue thread{"fake.capture"};
  std::mutex mutex;
  std::vector<CaptureStream::Completion> heldStarts;
  std::vector<std::weak_ptr<FakeStream>> streams;
};

void FakeStream::startCapture(Completion completion) {
  service_.complete(std::move(completion), true);
}
void FakeStream::stopCapture(Completion completion) {
  service_.complete(std::move(completion), false);
}

MonitorSource anyWindow() {
  auto window = std::make_shared<ShareableWindow>(
      ShareableWindow{7, "Editor", Rect(0, 0, 320, 200), true, nullptr});
  return MonitorSource{"window-7", "window", MonitorSource::Input::window(window),
                       MonitorEditor::jianying};
}

Capture::Options manualTicks() {
  Capture::Options options;
  options.runsTickTimer = false;
  return options;
}

// The outcome of a completion and whether it ran on the capture's queue.
struct Outcome {
  std::optional<PlatformError> error;
  bool onCaptureQueue = false;
};

Outcome await(std::future<Outcome>& future) {
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "the completion never ran";
  return future.valid() && future.wait_for(0s) == std::future_status::ready ? future.get()
                                                                            : Outcome{};
}

std::future<Outcome> startCapture(const std::shared_ptr<Capture>& capture) {
  auto done = std::make_shared<std::promise<Outcome>>();
  DispatchQueue* queue = &capture->queue();
  capture->start(anyWindow(), [done, queue](std::optional<PlatformError> e) {
    done->set_value({e, queue->isCurrent()});
  });
  return done->get_future();
}

}  // namespace

TEST(CaptureThreads, StartAndStopCompleteOnTheCaptureQueue) {
  auto service = std::make_shared<SharedThreadCapture>();
  auto capture = Capture::create(service, manualTicks());
  auto started = startCapture(capture);
  const Outcome start = await(started);
  EXPECT_EQ(start.error, std::nullopt);
  EXPECT_TRUE(start.onCaptureQueue);

  std::promise<Outcome> stopped;
  capture->stop([&](std::optional<PlatformError> e) {
    stopped.set_value({e, capture->queue().isCurrent()});
  });
  auto future = stopped.get_future();
  const Outcome stop = await(future);
  EXPECT_EQ(stop.error, std::nullopt);
  EXPECT_TRUE(stop.onCaptureQueue);
}

TEST(CaptureThreads, ASlowStopCompletionDoesNotHoldUpAnotherCapture) {
  auto service = std::make_shared<SharedThreadCapture>();
  auto first = Capture::create(service, manualTicks());
  auto second = Capture::create(service, manualTicks());
  auto a = startCapture(first);
  auto b = startCapture(second);
  ASSERT_EQ(await(a).error, std::nullopt);
  ASSERT_EQ(await(b).error, std::nullopt);

  // The first capture's caller takes its time: it waits until the second capture's stop
  // has completed. On a shared completion thread that never happens.
  std::promise<void> secondStopped;
  auto secondDone = secondStopped.get_future().share();
  std::promise<void> firstCalled;
  std::promise<bool> firstDone;
  first->stop([&](std::optional<PlatformError>) {
    firstCalled.set_value();
    firstDone.set_value(secondDone.wait_for(3s) == std::future_status::ready);
  });
  ASSERT_EQ(firstCalled.get_future().wait_for(5s), std::future_status::ready);
  second->stop([&](std::optional<PlatformError>) { secondStopped.set_value(); });
  auto result = firstDone.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "the second stop waited for the first caller";
}

TEST(CaptureThreads, AStartThatCompletesAfterTheCaptureIsGoneReportsAFailure) {
  auto service = std::make_shared<SharedThreadCapture>();
  service->holdStarts = true;
  auto capture = Capture::create(service, manualTicks());
  std::atomic<int> calls{0};
  std::promise<std::optional<PlatformError>> done;
  capture->start(anyWindow(), [&](std::optional<PlatformError> e) {
    if (calls++ == 0) done.set_value(e);
  });
  ASSERT_TRUE(eventually([&] { return service->heldStartCount() > 0; }));
  ASSERT_EQ(service->heldStartCount(), 1u);
  capture.reset();
  service->releaseStarts();

  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto error = future.get();
  ASSERT_TRUE(error.has_value()) << "a released capture reported a started stream";
  EXPECT_EQ(error->description, "监看已停止");
  // The stream went with the capture.
  EXPECT_TRUE(eventually([&] { return !service->stream(0); }));
  // By then the capture has let go of all it held, and the service has run all it was
  // handed: a second call would have come.
  service->thread.sync([] {});
  EXPECT_EQ(calls.load(), 1);
}

TEST(CaptureThreads, TheQueueSurvivesAStreamOutlivingItsCaptureOnTheQueue) {
  auto service = std::make_shared<SharedThreadCapture>();
  auto capture = Capture::create(service, manualTicks());
  auto started = startCapture(capture);
  ASSERT_EQ(await(started).error, std::nullopt);

  // A delivery job of the service holds the stream's core on the capture queue while the
  // host lets go of the capture; the core (and its stop handler) then goes on that queue.
  std::promise<void> release;
  auto released = release.get_future();
  std::promise<void> running;
  capture->queue().async([core = service->stream(0)->core(), &released, &running]() mutable {
    running.set_value();
    released.wait();
    core.reset();
  });
  running.get_future().wait();

  std::atomic<bool> captureGone{false};
  std::thread host([&] {
    capture.reset();
    captureGone = true;
  });
  // The queue may only end once the job is over; let the job finish either way.
  for (int i = 0; i < 200 && !captureGone; ++i) std::this_thread::sleep_for(1ms);
  release.set_value();
  host.join();
  EXPECT_TRUE(captureGone);
}

// The player rebind holds the capture queue weakly and waits on it from a thread of its
// own. When the capture's last reference goes on the capture queue itself, the queue is
// handed over to be destroyed elsewhere; a rebind that takes hold of it in that moment
// must still see its work run instead of waiting for ever.
TEST(CaptureThreads, AWaitOnTheQueueWhileItsLastOwnerLetsGoOnItReturns) {
  auto queue = std::make_shared<DispatchQueue>("test.capture");
  std::weak_ptr<DispatchQueue> weak = queue;
  // Keeps the handed-over queue alive (and so within reach of the weak reference) while
  // the worker takes hold of it.
  std::promise<void> unblock;
  processQueue("vorne.queue.release").async([gate = unblock.get_future().share()] { gate.wait(); });
  std::promise<void> released;
  DispatchQueue& raw = *queue;
  raw.async([queue = std::move(queue), &released]() mutable {
    releaseQueue(std::move(queue));
    released.set_value();
  });
  released.get_future().wait();

  auto result = std::make_shared<std::promise<bool>>();
  auto ran = result->get_future();
  // Detached: if it is stuck for ever, the test fails and the process ends without it.
  std::thread([weak, result] {
    auto held = weak.lock();
    if (!held) return result->set_value(false);
    const bool value = held->sync([] { return true; });
    releaseQueue(std::move(held));
    result->set_value(value);
  }).detach();
  EXPECT_EQ(ran.wait_for(5s), std::future_status::ready) << "the wait never returned";
  unblock.set_value();
  if (ran.wait_for(0s) == std::future_status::ready) {
    EXPECT_TRUE(ran.get());
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}
