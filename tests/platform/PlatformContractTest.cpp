// The contract of the platform interfaces, run against the simulated desktop and, where a
// test X server is available, the X11 backend.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/CaptureTestSupport.h"
#include "tests/platform/DesktopHarness.h"

namespace vorne::testing {
namespace {

constexpr const char* kBundle = "org.vorne.contract";

// Gives each test a fresh desktop and the platform made from it. The build flag picks the
// simulated or the X11 harness, and the test bodies stay the same for both, so they may rely only
// on behaviour the two share.
class PlatformContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VORNE_CONTRACT_X11
    std::string skip;
    harness_ = makeX11Harness(&skip);
    // GTEST_SKIP returns from SetUp, so platform() is not called on a null harness, and the test
    // body does not run.
    if (!harness_) GTEST_SKIP() << skip;
#else
    harness_ = makeSimHarness();
#endif
    platform_ = harness_->platform();
  }

  // A started stream whose samples go to `collector`.
  CaptureStreamRef startStream(const ContentFilter& filter,
                               const StreamConfiguration& configuration,
                               SampleCollector& collector) {
    auto stream = startCollecting(*platform_.screenCapture, filter, configuration, collector);
    // Pictures are asked for only once the stream has started; startCollecting gives null
    // otherwise.
    if (stream) harness_->deliverPictures(stream);
    return stream;
  }

  // Looks the window up in freshly fetched content. Null means either that no content came or that
  // the window is not listed.
  ShareableWindowRef shareable(uint32_t id) {
    auto content = fetchContent(*platform_.screenCapture);
    if (!content) return nullptr;
    return findWindow(*content, id);
  }

  // Checks the buffer as well as the status, so callers may dereference pixelBuffer once this
  // holds.
  static bool complete(const CaptureSample& s) {
    return s.status == FrameStatus::complete && s.pixelBuffer;
  }

  // A started stream of window `id` at width × height that has given a complete picture;
  // null, after a failure that says why, otherwise.
  CaptureStreamRef startWindowStream(uint32_t id, int width, int height,
                                     SampleCollector& collector) {
    auto window = shareable(id);
    if (!window) {
      ADD_FAILURE() << "window " << id << " is not shareable";
      return nullptr;
    }
    auto stream = startStream(ContentFilter::desktopIndependentWindow(window),
                              configured(width, height), collector);
    // Waiting for a picture here means that later changes, such as hiding the window, act on a
    // stream known to deliver.
    if (stream && !collector.waitFor(complete)) {
      ADD_FAILURE() << "no complete picture of window " << id;
      return nullptr;
    }
    return stream;
  }

  // Declared before platform_, so it is destroyed after the platform it handed out.
  std::unique_ptr<DesktopHarness> harness_;
  Platform platform_;
};

TEST_F(PlatformContractTest, ContentListsTheWindowWithItsApplication) {
  const TestWindow w = harness_->openWindow("Player", Rect(100, 120, 640, 360), 0x2060A0, kBundle);
  std::optional<PlatformError> error;
  auto content = fetchContent(*platform_.screenCapture, &error);
  // An empty `error` beside empty content means that the request timed out.
  ASSERT_TRUE(content) << (error ? error->detail : "no answer");
  auto window = findWindow(*content, w.id);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Player");
  EXPECT_EQ(window->frame, Rect(100, 120, 640, 360));
  EXPECT_TRUE(window->isOnScreen);
  ASSERT_TRUE(window->owningApplication);
  EXPECT_EQ(window->owningApplication->processID, w.pid);
  EXPECT_EQ(window->owningApplication->bundleIdentifier, kBundle);
  const bool listed =
      std::any_of(content->applications.begin(), content->applications.end(),
                  [&](const ShareableApplicationRef& a) { return a->processID == w.pid; });
  EXPECT_TRUE(listed);
  ASSERT_FALSE(content->displays.empty());
  EXPECT_EQ(content->displays.front()->frame, Rect(0, 0, 1920, 1080));
  EXPECT_EQ(content->displays.front()->width, 1920);

  // The window server is a separate interface from screen capture; both must report the same
  // process and bundle identifier for the window.
  const auto apps = platform_.windowServer->runningApplications();
  const bool running = std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) {
    return a.processID == w.pid && a.bundleIdentifier == kBundle;
  });
  EXPECT_TRUE(running);
}

TEST_F(PlatformContractTest, WindowInfoOfOneWindow) {
  const TestWindow w = harness_->openWindow("Info", Rect(300, 200, 400, 300), 0x808080, kBundle);
  auto entry = platform_.windowServer->windowInfo(w.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->number, w.id);
  EXPECT_EQ(entry->ownerPID, w.pid);
  EXPECT_EQ(entry->isOnScreen, true);
  EXPECT_EQ(entry->bounds, Rect(300, 200, 400, 300));
  // An unknown id gives no entry, unlike the hidden window below, which keeps its entry and only
  // changes its on-screen flag.
  EXPECT_FALSE(platform_.windowServer->windowInfo(harness_->missingWindowID()));

  harness_->hideWindow(w);
  // Queried again after hiding, and the entry must still exist for its flag to be read.
  entry = platform_.windowServer->windowInfo(w.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->isOnScreen, false);
}

TEST_F(PlatformContractTest, ScreensHaveOnePrimary) {
  const auto screens = platform_.windowServer->screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(
      std::count_if(screens.begin(), screens.end(), [](const Screen& s) { return s.isPrimary; }),
      1);
  for (const auto& screen : screens) {
    EXPECT_NE(screen.displayID, 0u);
    EXPECT_FALSE(screen.isOwnVirtualDisplay);
  }
}

TEST_F(PlatformContractTest, WindowStreamFitsTheWindowIntoTheConfiguredBuffer) {
  struct Row {
    int width, height;
    CaptureBackground background;
    Rect content;  // expected content in buffer pixels
    double scaleFactor;
  };
  // The 640 by 360 window is scaled by the smaller of the two ratios and centred. For 1280 by 720
  // both ratios are 2. For 640 by 640 they are 1 and about 1.78, so the scale is 1 and the 280
  // spare rows split into 140 above and 140 below.
  const Row rows[] = {
      {1280, 720, CaptureBackground::opaqueBlack, Rect(0, 0, 1280, 720), 2.0},
      {640, 640, CaptureBackground::opaqueBlack, Rect(0, 140, 640, 360), 1.0},
      {640, 640, CaptureBackground::transparent, Rect(0, 140, 640, 360), 1.0},
  };
  const TestWindow w = harness_->openWindow("Fit", Rect(50, 60, 640, 360), 0x3070B0, kBundle);
  auto window = shareable(w.id);
  ASSERT_TRUE(window);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height);
    // Declared before the stream, so it is destroyed after it; the stream's handlers point into
    // this object. A new one for each row also keeps pictures of the previous size out of the wait
    // below.
    SampleCollector collector;
    StreamConfiguration configuration;
    configuration.width = row.width;
    configuration.height = row.height;
    configuration.backgroundColor = row.background;
    auto stream =
        startStream(ContentFilter::desktopIndependentWindow(window), configuration, collector);
    auto sample = collector.waitFor(complete);
    ASSERT_TRUE(sample);
    const PixelBuffer& buffer = *sample->pixelBuffer;
    EXPECT_EQ(buffer.width(), row.width);
    EXPECT_EQ(buffer.height(), row.height);
    EXPECT_EQ(buffer.formatCode(), PixelBuffer::kFormatBGRA);
    // Samples the middle of the content, (640, 360) in the first row and (320, 320) in the others.
    // The window colour 0x3070B0 reads as B0, 70, 30 in BGRA order.
    EXPECT_TRUE(near(pixelAt(buffer, int(row.content.midX()), int(row.content.midY())),
                     {0xB0, 0x70, 0x30, 255}));
    // Only the square buffers have bars. Row 2 lies inside the 140-row top bar, which is black
    // with alpha 255 or fully transparent, depending on the configured background.
    if (row.content.minY() > 0) {
      const uint8_t alpha = row.background == CaptureBackground::opaqueBlack ? 255 : 0;
      EXPECT_EQ(pixelAt(buffer, row.width / 2, 2), (Pixel{0, 0, 0, alpha}));
    }
    // All three are optional, and the checks below dereference them.
    ASSERT_TRUE(sample->scaleFactor && sample->contentRect && sample->screenRect);
    EXPECT_DOUBLE_EQ(*sample->scaleFactor, row.scaleFactor);
    // contentRect is given before scaling, so it is multiplied back into buffer pixels: 640 by 360
    // at scale 2 is 1280 by 720.
    const Rect contentPixels(sample->contentRect->minX() * row.scaleFactor,
                             sample->contentRect->minY() * row.scaleFactor,
                             sample->contentRect->width() * row.scaleFactor,
                             sample->contentRect->height() * row.scaleFactor);
    EXPECT_EQ(contentPixels, row.content);
    // screenRect is the window's place on the desktop, so it is the same for each buffer size.
    EXPECT_EQ(*sample->screenRect, Rect(50, 60, 640, 360));
    // An empty result from await means that the stop succeeded without an error.
    EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt);
  }
}

TEST_F(PlatformContractTest, HiddenWindowGivesBlankAndClosedWindowStopsTheStream) {
  const TestWindow w = harness_->openWindow("Hide", Rect(10, 10, 320, 180), 0xFF0000, kBundle);
  SampleCollector collector;
  auto stream = startWindowStream(w.id, 320, 180, collector);
  ASSERT_TRUE(stream);

  harness_->hideWindow(w);
  // Either status is accepted, since the contract fixes only that a hidden window yields a sample
  // without a picture.
  auto blank = collector.waitFor([](const CaptureSample& s) {
    return s.status == FrameStatus::blank || s.status == FrameStatus::suspended;
  });
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->pixelBuffer);

  harness_->closeWindow(w);
  // Closing the window ends the stream by itself: the stop handler gets the error, though the test
  // never calls stopCapture.
  auto stop = collector.waitForStop();
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->description.empty());
}

TEST_F(PlatformContractTest, DisplayStreamShowsOnlyTheIncludedApplicationsWindows) {
  // The window fills the upper right quarter of the 1920 by 1080 display, x from 960 to 1920 and y
  // from 0 to 540.
  const TestWindow w = harness_->openWindow("Feed", Rect(960, 0, 960, 540), 0x00C000, kBundle);
  auto content = fetchContent(*platform_.screenCapture);
  ASSERT_TRUE(content);
  auto window = findWindow(*content, w.id);
  ASSERT_TRUE(window && window->owningApplication);
  SampleCollector collector;
  auto configuration = configured(1920, 1080, CaptureBackground::transparent);
  auto stream =
      startStream(ContentFilter::display(content->displays.front(), {window->owningApplication}),
                  configuration, collector);
  // A complete picture might not show the window yet, so this waits for an opaque pixel at its
  // centre: 960 + 480 = 1440 across and 540 / 2 = 270 down.
  auto sample = collector.waitFor([](const CaptureSample& s) {
    return complete(s) && pixelAt(*s.pixelBuffer, 1440, 270).a == 255;
  });
  ASSERT_TRUE(sample);
  EXPECT_TRUE(near(pixelAt(*sample->pixelBuffer, 1440, 270), {0, 0xC0, 0, 255}));
  // (480, 810) is the middle of the lower left quarter, outside the window. The transparent
  // background makes alpha 0 there mean that nothing was drawn.
  EXPECT_EQ(pixelAt(*sample->pixelBuffer, 480, 810).a, 0) << "nothing of this application there";
  EXPECT_EQ(*sample->screenRect, content->displays.front()->frame);
}

TEST_F(PlatformContractTest, ReconfigurationAndFilterSwitchApplyToLaterPictures) {
  // The two windows have equal sizes and lie apart, red up to x = 400 and blue from x = 500, so
  // colour alone tells which one a picture shows.
  const TestWindow red = harness_->openWindow("Red", Rect(0, 500, 400, 300), 0xFF0000, kBundle);
  const TestWindow blue = harness_->openWindow("Blue", Rect(500, 500, 400, 300), 0x0000FF, kBundle);
  auto content = fetchContent(*platform_.screenCapture);
  ASSERT_TRUE(content);
  auto redWindow = findWindow(*content, red.id), blueWindow = findWindow(*content, blue.id);
  ASSERT_TRUE(redWindow && blueWindow);
  SampleCollector collector;
  auto configuration = configured(400, 300);
  auto stream =
      startStream(ContentFilter::desktopIndependentWindow(redWindow), configuration, collector);
  ASSERT_TRUE(collector.waitFor(complete));

  // 200 by 150 keeps the 4:3 shape of the 400 by 300 windows, so the content fills the buffer
  // without bars.
  configuration.width = 200;
  configuration.height = 150;
  EXPECT_EQ(await([&](auto done) { stream->updateConfiguration(configuration, done); }),
            std::nullopt);
  // The collector still holds pictures 400 wide, and the scan starts with them; the width test
  // passes over those.
  EXPECT_TRUE(collector.waitFor(
      [](const CaptureSample& s) { return complete(s) && s.pixelBuffer->width() == 200; }));

  EXPECT_EQ(await([&](auto done) {
              stream->updateContentFilter(ContentFilter::desktopIndependentWindow(blueWindow),
                                          done);
            }),
            std::nullopt);
  // (100, 75) is the centre of the new buffer, and {255, 0, 0, 255} is opaque blue in BGRA order,
  // so stored red pictures do not match.
  auto switched = collector.waitFor([](const CaptureSample& s) {
    return complete(s) && near(pixelAt(*s.pixelBuffer, 100, 75), {255, 0, 0, 255});
  });
  EXPECT_TRUE(switched);

  // A bad configuration is refused and changes nothing.
  StreamConfiguration bad = configuration;
  bad.width = 0;
  EXPECT_TRUE(await([&](auto done) { stream->updateConfiguration(bad, done); }).has_value());
  // Stopping still succeeds after the refused update, and a second stop reports no error either.
  EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt);
  EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt)
      << "stopping twice is harmless";
}

TEST_F(PlatformContractTest, StartFailsForAWindowThatIsGone) {
  const TestWindow w = harness_->openWindow("Gone", Rect(0, 0, 300, 200), 0x404040, kBundle);
  // The reference is taken while the window exists, so the filter below names a window that has
  // since closed.
  auto window = shareable(w.id);
  ASSERT_TRUE(window);
  harness_->closeWindow(w);
  SampleCollector collector;
  auto stream = platform_.screenCapture->makeStream(ContentFilter::desktopIndependentWindow(window),
                                                    {}, collector.stopHandler());
  // An empty result means success: the output is accepted although the window is gone, and the
  // failure comes from startCapture.
  ASSERT_FALSE(stream->addOutput(collector.queue(), collector.handler()));
  auto error = await([&](auto done) { stream->startCapture(done); });
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->description.empty());
  // The first output still counts after the failed start, so adding a second one returns an error.
  EXPECT_TRUE(stream->addOutput(collector.queue(), collector.handler())) << "one output per stream";
}

TEST_F(PlatformContractTest, DestroyedStreamDeliversNothingMore) {
  const TestWindow w = harness_->openWindow("Drop", Rect(0, 0, 320, 180), 0x00FFFF, kBundle);
  SampleCollector collector;
  auto stream = startWindowStream(w.id, 320, 180, collector);
  ASSERT_TRUE(stream);
  stream.reset();
  // Lets samples already queued when the stream was destroyed reach the collector, so that clear()
  // removes them as well. Otherwise waitFor, which scans from the first stored sample, would take
  // them for new deliveries. Anything that arrives in the next 0.2 seconds fails the test.
  collector.queue().sync([] {});
  collector.clear();
  EXPECT_FALSE(collector.waitFor([](const CaptureSample&) { return true; }, 0.2));
}

// Callers hop to their own queue: a completion run inline, on the caller's thread, would
// hide a missing hop. A destroyed stream still completes what it was asked.
TEST_F(PlatformContractTest, CompletionsRunOffTheCallersThreadExactlyOnce) {
  const TestWindow w = harness_->openWindow("Async", Rect(0, 0, 320, 180), 0x808000, kBundle);
  auto window = shareable(w.id);
  ASSERT_TRUE(window);
  const ContentFilter filter = ContentFilter::desktopIndependentWindow(window);
  SampleCollector collector;
  auto stream = platform_.screenCapture->makeStream(filter, {}, collector.stopHandler());
  ASSERT_FALSE(stream->addOutput(collector.queue(), collector.handler()));

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> inline_;
    int calls = 0;
  };
  // Each completion holds its own reference, so one that runs late, even after a failed wait,
  // still finds a live mutex and counter.
  auto seen = std::make_shared<Seen>();
  const auto caller = std::this_thread::get_id();
  // Makes a labelled completion that counts its call and records the label if it ran on the
  // calling thread. The inner lambda captures copies, so it does not depend on this scope.
  auto completion = [&](std::string what) {
    return [seen, caller, what](std::optional<PlatformError>) {
      std::lock_guard lock(seen->mutex);
      if (std::this_thread::get_id() == caller) seen->inline_.push_back(what);
      ++seen->calls;
      seen->changed.notify_all();
    };
  };
  // Adapts the two-argument content callback to the common completion, which needs only the call
  // itself and not the content.
  platform_.screenCapture->getShareableContent(
      [done = completion("content")](std::optional<ShareableContent>,
                                     std::optional<PlatformError> e) { done(std::move(e)); });
  // The requests are issued back to back without waiting, so completions may still be outstanding
  // when the stream is released below.
  stream->startCapture(completion("start"));
  StreamConfiguration smaller;
  smaller.width = 160;
  smaller.height = 90;
  stream->updateConfiguration(smaller, completion("configuration"));
  stream->updateContentFilter(filter, completion("filter"));
  stream->stopCapture(completion("stop"));
  stream->startCapture(completion("start after the stream is gone"));
  stream.reset();

  std::unique_lock lock(seen->mutex);
  // Six calls are expected: content, start, configuration, filter, stop and the second start.
  // Errors are ignored, since the test concerns only where and how often completions run.
  EXPECT_TRUE(
      seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen->calls == 6; }))
      << seen->calls << " of 6 completions ran";
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(seen->inline_.empty()) << "first inline: " << seen->inline_.front();
  // Unlocked during the pause so that an extra completion could take the mutex and raise the
  // count; with the lock held it would block and go unnoticed.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.lock();
  EXPECT_EQ(seen->calls, 6) << "each exactly once";
}

}  // namespace
}  // namespace vorne::testing
