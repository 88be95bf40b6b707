// What only the simulated desktop offers: scripted failures, counters, scripted samples and
// time from the injected clock.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"
#include "tests/platform/CaptureTestSupport.h"

namespace vorne::sim {
namespace {

using vorne::testing::await;
using vorne::testing::fetchContent;
using vorne::testing::Pixel;
using vorne::testing::pixelAt;
using vorne::testing::SampleCollector;

// A desktop with one display, one application and one window owned by it, the least a window
// stream needs. Tests change the desktop through desktop_ and watch the effect through the
// interfaces in platform_, as the program would.
class SimDesktopTest : public ::testing::Test {
 protected:
  SimDesktopTest() : desktop_(clock_.clock()), platform_(desktop_.platform()) {
    display_ = desktop_.addDisplay(Rect(0, 0, 1920, 1080));
    pid_ = desktop_.addApplication("com.lemon.lvpro", "剪映");
    window_ = desktop_.addWindow(pid_, "Player", Rect(100, 100, 640, 360));
  }

  // Returns a stream that is already running: the output is attached first, then the start is
  // awaited. The cast gives tests the scripted controls that the plain stream interface lacks.
  // Failures are reported with EXPECT, since ASSERT can't be used in a function that returns a
  // value.
  std::shared_ptr<SimStream> start(SampleCollector& collector,
                                   StreamConfiguration configuration = {}) {
    auto content = fetchContent(*platform_.screenCapture);
    auto stream = std::dynamic_pointer_cast<SimStream>(platform_.screenCapture->makeStream(
        ContentFilter::desktopIndependentWindow(vorne::testing::findWindow(*content, window_)),
        configuration, collector.stopHandler()));
    EXPECT_FALSE(stream->addOutput(collector.queue(), collector.handler()));
    EXPECT_EQ(await([&](auto done) { stream->startCapture(done); }), std::nullopt);
    return stream;
  }

  // Declaration order matters: desktop_ is built from clock_, and platform_ from desktop_, so each
  // must come after the one it needs.
  ManualClock clock_{500.0};
  SimDesktop desktop_;
  Platform platform_;
  uint32_t display_ = 0;
  int32_t pid_ = 0;
  uint32_t window_ = 0;
};

TEST_F(SimDesktopTest, ArmedFailuresHitTheNextCallOnly) {
  const PlatformError error{"模拟失败", "armed"};
  std::optional<PlatformError> got;

  desktop_.failNextContentFetch(error);
  EXPECT_FALSE(fetchContent(*platform_.screenCapture, &got));
  EXPECT_EQ(got, error);
  // The same call again, now without an error: the first one used up the armed failure.
  EXPECT_TRUE(fetchContent(*platform_.screenCapture, &got));

  SampleCollector collector;
  auto stream = start(collector);
  struct Row {
    const char* what;
    std::function<void()> arm;
    std::function<std::optional<PlatformError>()> call;
  };
  // Copied out before the rows run, so that the filter row asks for the filter the stream already
  // has and only the armed error can make it fail.
  const ContentFilter filter = stream->filter();
  // start() has already started this stream, so the second call in the first row also requires
  // that starting it again reports no error.
  const Row rows[] = {
      {"start", [&] { desktop_.failNextStreamStart(error); },
       [&] { return await([&](auto done) { stream->startCapture(done); }); }},
      {"configuration", [&] { desktop_.failNextConfigurationUpdate(error); },
       [&] { return await([&](auto done) { stream->updateConfiguration({}, done); }); }},
      {"filter", [&] { desktop_.failNextFilterUpdate(error); },
       [&] { return await([&](auto done) { stream->updateContentFilter(filter, done); }); }},
  };
  // Two calls for one arming: the first must return exactly the armed error, the second must
  // succeed.
  for (const Row& row : rows) {
    row.arm();
    EXPECT_EQ(row.call(), error) << row.what;
    EXPECT_EQ(row.call(), std::nullopt) << row.what;
  }

  desktop_.failNextAddOutput(error);
  auto other = platform_.screenCapture->makeStream(filter, {}, {});
  // addOutput() returns its error directly instead of through a completion, so it doesn't fit the
  // table above.
  EXPECT_EQ(other->addOutput(collector.queue(), collector.handler()), error);
  EXPECT_EQ(other->addOutput(collector.queue(), collector.handler()), std::nullopt);

  // Failed calls count too, and so do those made by start(). Starts are one there plus two in the
  // table, outputs one there plus two on the second stream, and fetches two at the top plus one
  // there.
  const Counters counters = desktop_.counters();
  EXPECT_EQ(counters.contentFetches, 3);
  EXPECT_EQ(counters.streamsMade, 2);
  EXPECT_EQ(counters.captureStarts, 3);
  EXPECT_EQ(counters.configurationUpdates, 2);
  EXPECT_EQ(counters.filterUpdates, 2);
  EXPECT_EQ(counters.outputsAdded, 3);
  EXPECT_EQ(desktop_.streams().size(), 2u);
}

// Like the X11 capture thread: one serial service thread, in call order, and a way to wait
// until it has run everything, including what completions asked for in turn.
TEST_F(SimDesktopTest, CompletionsRunInCallOrderOnTheServiceThread) {
  SampleCollector collector;
  auto content = fetchContent(*platform_.screenCapture);
  // Built by hand because start() waits for its completion, and here the calls have to be queued
  // one after another without waiting.
  auto stream = std::dynamic_pointer_cast<SimStream>(platform_.screenCapture->makeStream(
      ContentFilter::desktopIndependentWindow(vorne::testing::findWindow(*content, window_)), {},
      collector.stopHandler()));
  ASSERT_TRUE(stream);

  // Completions write these from the service thread while the test runs on its own, so access is
  // locked. They are captured by reference and must outlive the last completion, which
  // waitUntilIdle() ensures.
  std::mutex mutex;
  std::vector<std::string> order;
  bool allOnService = true;
  auto note = [&](std::string what) {
    // The label is captured by value, since the completion runs after note() has returned and its
    // parameter is gone.
    return [&, what](std::optional<PlatformError> error) {
      std::lock_guard lock(mutex);
      allOnService = allOnService && desktop_.isServiceThread();
      order.push_back(what + (error ? " failed" : ""));
    };
  };
  StreamConfiguration tooWide;
  // Beyond the width the stream accepts, so this update fails without any armed error.
  tooWide.width = 20000;
  StreamConfiguration small;
  small.width = 320;
  small.height = 180;
  // Stays armed past the start and both configuration updates, and is used only by the filter
  // update.
  desktop_.failNextFilterUpdate({"模拟失败", "armed"});
  stream->startCapture(note("start"));
  stream->updateConfiguration(tooWide, note("too wide"));
  stream->updateConfiguration(small, note("small"));
  stream->updateContentFilter(stream->filter(), note("filter"));
  // The restart is asked for from inside the stop completion, so it is not yet queued when
  // waitUntilIdle() may begin to wait. It must still be the last entry.
  stream->stopCapture([&, done = note("stop")](std::optional<PlatformError> error) {
    done(error);
    // Work a completion posts is waited for as well.
    stream->startCapture(note("restart"));
  });
  desktop_.waitUntilIdle();

  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "too wide failed", "small", "filter failed",
                                             "stop", "restart"}));
  EXPECT_TRUE(allOnService);
  EXPECT_TRUE(stream->isRunning());
  // The failed update doesn't block the smaller one after it, and the accepted configuration
  // survives the stop and restart.
  EXPECT_EQ(stream->configuration().width, 320);
}

TEST_F(SimDesktopTest, ScriptedSamplesArriveOnTheOutputQueueAsGiven) {
  SampleCollector collector;
  auto stream = start(collector);
  CaptureSample scripted;
  scripted.status = FrameStatus::idle;
  scripted.presentationTime = 12.5;
  scripted.screenRect = Rect(1, 2, 3, 4);
  scripted.contentRect = Rect(0, 0, 3, 4);
  scripted.scaleFactor = 2;
  EXPECT_TRUE(stream->deliver(scripted));
  // A sample without a status is delivered as it is, not given a default one; the second wait
  // below looks for exactly that.
  CaptureSample noStatus;
  EXPECT_TRUE(stream->deliver(noStatus));
  auto got =
      collector.waitFor([](const CaptureSample& s) { return s.status == FrameStatus::idle; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->presentationTime, 12.5);
  EXPECT_EQ(got->screenRect, Rect(1, 2, 3, 4));
  EXPECT_EQ(got->scaleFactor, 2);
  EXPECT_TRUE(collector.waitFor([](const CaptureSample& s) { return !s.status; }));
  EXPECT_TRUE(collector.queue().isCurrent() == false);
}

TEST_F(SimDesktopTest, FramesFollowTheDesktopAndTheClock) {
  desktop_.setWindowPainter(window_, solidPainter(10, 20, 30));
  SampleCollector collector;
  StreamConfiguration configuration;
  // Twice the window's 640 × 360 points, which makes the scale factor 2 further down.
  configuration.width = 1280;
  configuration.height = 720;
  auto stream = start(collector, configuration);

  struct Row {
    const char* what;
    std::function<void()> change;
    FrameStatus expected;
  };
  // The rows build on each other and must keep their order. The window is still off screen when it
  // is minimised, so suspended has to win over blank, and the last row undoes both changes.
  const Row rows[] = {
      {"on screen", [] {}, FrameStatus::complete},
      {"off screen", [&] { desktop_.setWindowOnScreen(window_, false); }, FrameStatus::blank},
      {"minimised", [&] { desktop_.setWindowMinimised(window_, true); }, FrameStatus::suspended},
      {"back",
       [&] {
         desktop_.setWindowMinimised(window_, false);
         desktop_.setWindowOnScreen(window_, true);
       },
       FrameStatus::complete},
  };
  for (const Row& row : rows) {
    row.change();
    // Gives each row its own time, 500.5, 501.0, 501.5 and 502.0, so a timestamp kept from an
    // earlier frame would show.
    clock_.advance(0.5);
    // Cleared before delivery, because the wait below accepts any sample and would otherwise take
    // the previous row's.
    collector.clear();
    ASSERT_TRUE(stream->deliverFrame()) << row.what;
    auto sample = collector.waitFor([](const CaptureSample&) { return true; });
    ASSERT_TRUE(sample) << row.what;
    EXPECT_EQ(sample->status, row.expected) << row.what;
    EXPECT_EQ(sample->presentationTime, clock_.now()) << row.what;
    // Only a complete frame carries a picture; blank and suspended ones come without a buffer.
    EXPECT_EQ(bool(sample->pixelBuffer), row.expected == FrameStatus::complete) << row.what;
  }

  // A forced status overrides the desktop.
  collector.clear();
  // The window is back on screen, so without the forced status this frame would be complete.
  stream->deliverFrame(FrameStatus::stopped);
  EXPECT_TRUE(
      collector.waitFor([](const CaptureSample& s) { return s.status == FrameStatus::stopped; }));

  // render() hands the sample straight back, with no queue or collector to wait for.
  const CaptureSample picture = stream->render();
  ASSERT_TRUE(picture.pixelBuffer);
  EXPECT_EQ(pixelAt(*picture.pixelBuffer, 640, 360), (Pixel{10, 20, 30, 255}));
  EXPECT_EQ(picture.scaleFactor, 2.0);
}

TEST_F(SimDesktopTest, PixelsPerPointScaleThePaintedWindow) {
  desktop_.setPixelsPerPoint(2);
  int paintedWidth = 0;
  desktop_.setWindowPainter(window_, [&](PixelBuffer& buffer) { paintedWidth = buffer.width(); });
  SampleCollector collector;
  StreamConfiguration configuration;
  configuration.width = 2560;
  configuration.height = 1440;
  auto stream = start(collector, configuration);
  const CaptureSample sample = stream->render();
  // The window is 640 points wide, so it is painted at 640 × 2 = 1280 pixels. Fitting that into
  // 2560 doubles it again, giving 2 × 2 = 4 buffer pixels per point, and 2560 / 4 brings the
  // content back to 640 points.
  EXPECT_EQ(paintedWidth, 1280);
  EXPECT_EQ(sample.scaleFactor, 4.0) << "buffer pixels per point";
  EXPECT_EQ(sample.contentRect, Rect(0, 0, 640, 360));
}

TEST_F(SimDesktopTest, RemovingTheApplicationStopsItsWindowStreams) {
  SampleCollector collector;
  auto stream = start(collector);
  // Takes the application's windows with it. The stream learns of this through the stop handler
  // passed when it was made, not through a completion.
  desktop_.removeApplication(pid_);
  auto stop = collector.waitForStop(1);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->description, "监看的窗口已关闭");
  EXPECT_FALSE(stream->isRunning());
  EXPECT_FALSE(platform_.windowServer->windowInfo(window_));
  EXPECT_TRUE(platform_.windowServer->runningApplications().empty());

  // The old filter still names the closed window. Making a stream from it is allowed; the error
  // comes only when it is started.
  auto again = platform_.screenCapture->makeStream(stream->filter(), {}, {});
  EXPECT_TRUE(await([&](auto done) { again->startCapture(done); }).has_value())
      << "the window is gone";
}

TEST_F(SimDesktopTest, RateDeliveryRunsOnTheCallersQueue) {
  SampleCollector collector;
  StreamConfiguration small;  // frames render pixel by pixel: slow under a sanitizer
  small.width = 320;
  small.height = 180;
  auto stream = start(collector, small);
  stream->deliverEvery(0.005);
  int count = 0;
  // The predicate keeps its own count and turns true on its third call.
  EXPECT_TRUE(collector.waitFor([&](const CaptureSample&) { return ++count >= 3; }));
  stream->stopDelivering();
  EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt);
  EXPECT_FALSE(stream->isRunning());
}

TEST_F(SimDesktopTest, WindowServerAnswersFromTheDesktop) {
  // Process id 0 stands for no owner and comes back as an empty ownerPID. The last argument puts
  // the window off screen.
  const uint32_t untitled = desktop_.addWindow(0, std::nullopt, Rect(0, 0, 10, 10), false);
  auto entry = platform_.windowServer->windowInfo(untitled);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->ownerPID) << "no owner";
  EXPECT_EQ(entry->isOnScreen, false);

  desktop_.setWindowInfoOverride(window_,
                                 WindowListEntry{window_, std::nullopt, true, std::nullopt});
  EXPECT_EQ(platform_.windowServer->windowInfo(window_),
            (WindowListEntry{window_, std::nullopt, true, std::nullopt}));
  // An empty override doesn't restore the real entry: the window server then answers as if the
  // window didn't exist. Shareable content still lists it, which is why two windows are expected
  // below.
  desktop_.setWindowInfoOverride(window_, std::nullopt);
  EXPECT_FALSE(platform_.windowServer->windowInfo(window_));

  desktop_.addDisplay(Rect(1920, 0, 1920, 1080), false, kCleanFeedName, 77);
  const auto screens = platform_.windowServer->screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_TRUE(screens[0].isPrimary) << "the first counts as primary when none is";
  EXPECT_FALSE(screens[0].isOwnVirtualDisplay);
  EXPECT_EQ(screens[1].displayID, 77u);
  EXPECT_TRUE(screens[1].isOwnVirtualDisplay);

  auto content = fetchContent(*platform_.screenCapture);
  ASSERT_TRUE(content);
  // The window added last is in front, and one that is off screen, untitled and without an owner
  // is listed all the same.
  ASSERT_EQ(content->windows.size(), 2u);
  EXPECT_EQ(content->windows[0]->windowID, untitled) << "front to back";
  EXPECT_FALSE(content->windows[0]->title);
  EXPECT_FALSE(content->windows[0]->owningApplication);
  desktop_.raiseWindow(window_);
  content = fetchContent(*platform_.screenCapture);
  EXPECT_EQ(content->windows[0]->windowID, window_);
}

TEST_F(SimDesktopTest, SystemServicesAreScripted) {
  SystemServices& system = *platform_.systemServices;
  // The first argument is the access held now, the second the answer to the next request. A
  // granted request changes the access held, so the preflight after it is true.
  desktop_.setScreenCaptureAccess(false, true);
  EXPECT_FALSE(system.preflightScreenCaptureAccess());
  EXPECT_TRUE(system.requestScreenCaptureAccess());
  EXPECT_TRUE(system.preflightScreenCaptureAccess());
  desktop_.setScreenCaptureAccess(false, false);
  EXPECT_FALSE(system.requestScreenCaptureAccess());
  {
    // The activity lasts as long as the token, which the end of this block destroys.
    auto token = system.beginActivity("serving");
    EXPECT_EQ(desktop_.activeActivities(), 1);
  }
  EXPECT_EQ(desktop_.activeActivities(), 0);
  desktop_.setHostName("剪辑室");
  EXPECT_EQ(system.localizedHostName(), "剪辑室");
  EXPECT_TRUE(system.openScreenRecordingSettings());
  // Requests and preflights are counted whatever their answer: one request was granted and one
  // refused.
  const Counters counters = desktop_.counters();
  EXPECT_EQ(counters.permissionRequests, 2);
  EXPECT_EQ(counters.permissionPreflights, 2);
  EXPECT_EQ(counters.activitiesBegun, 1);
  EXPECT_EQ(counters.activitiesEnded, 1);
  EXPECT_EQ(counters.settingsOpened, 1);
}

}  // namespace
}  // namespace vorne::sim
