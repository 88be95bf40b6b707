// The Jianying player source on a real X server: the demo player resized, hidden, closed and
// re-opened while a Capture follows it through the X11 platform.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/Capture.h"
#include "platform/x11/X11Platform.h"
#include "tests/capture/DemoPlayerDriver.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the complete pictures every stream delivers; the streams look like the platform's
// own to the capture (samples name the wrapper).
class CountingScreenCapture final : public ScreenCapture {
 public:
  // Shares ownership of the real screen capture, and every request is passed on to it. Only the
  // streams get a wrapper, because that is where pictures can be counted.
  explicit CountingScreenCapture(std::shared_ptr<ScreenCapture> inner) : inner_(std::move(inner)) {}

  void getShareableContent(ContentCompletion completion) override {
    inner_->getShareableContent(std::move(completion));
  }
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    // The wrapper exists before the inner stream, since the stop handler below has to name it. The
    // handler gets a weak pointer: the wrapper owns the inner stream, so a strong one kept in
    // there would be a cycle that never frees either.
    auto stream = std::make_shared<Stream>(*this);
    std::weak_ptr<Stream> weak = stream;
    stream->inner = inner_->makeStream(
        filter, configuration, [weak, stopped](const CaptureStream&, const PlatformError& e) {
          // Passes on the wrapper, the same object makeStream returned, so the capture sees a
          // stream it knows. A stop that arrives after the wrapper is gone is dropped.
          if (auto s = weak.lock()) stopped(*s, e);
        });
    return stream;
  }
  double pixelsPerPoint() const override { return inner_->pixelsPerPoint(); }

  int completePictures() const {
    std::lock_guard lock(mutex_);
    return complete_;
  }

 private:
  // Refers to its owner by plain reference, so the CountingScreenCapture must outlive its streams.
  // PlayerOnX11 sees to that by declaring `counting` before `capture`, which is therefore
  // destroyed first.
  struct Stream final : CaptureStream {
    explicit Stream(CountingScreenCapture& o) : owner(o) {}
    std::optional<PlatformError> addOutput(DispatchQueue& queue, SampleHandler handler) override {
      // The lambda holds a bare `this`, so the wrapper must stay alive for as long as the inner
      // stream can deliver samples.
      return inner->addOutput(queue, [this, handler](const CaptureStream&, const CaptureSample& s) {
        if (s.status == FrameStatus::complete) {
          // The lock covers the increment alone and is released before the handler runs, so a
          // handler may take its time or ask for completePictures() without blocking on this
          // mutex. Samples with another status are not counted but still reach the handler.
          std::lock_guard lock(owner.mutex_);
          ++owner.complete_;
        }
        handler(*this, s);
      });
    }
    void startCapture(Completion c) override { inner->startCapture(std::move(c)); }
    void stopCapture(Completion c) override { inner->stopCapture(std::move(c)); }
    void updateConfiguration(const StreamConfiguration& configuration, Completion c) override {
      inner->updateConfiguration(configuration, std::move(c));
    }
    void updateContentFilter(const ContentFilter& filter, Completion c) override {
      inner->updateContentFilter(filter, std::move(c));
    }
    CountingScreenCapture& owner;
    CaptureStreamRef inner;
  };

  std::shared_ptr<ScreenCapture> inner_;
  // Guards complete_, which is raised where samples are delivered and read from the test's thread.
  // Mutable so that completePictures() can be const.
  mutable std::mutex mutex_;
  int complete_ = 0;
};

// A Capture of the demo player through the X11 platform, with what its callbacks said.
struct PlayerOnX11 {
  Platform platform;
  std::shared_ptr<CountingScreenCapture> counting;
  std::shared_ptr<Capture> capture;
  std::unique_ptr<DemoPlayerDriver> demo;
  DemoPlayerDriver::Placement placed;
  // Written on the capture queue.
  std::vector<Rect> framings;
  std::vector<bool> paused;
  std::vector<std::string> errors;

  // The wrapper must replace platform.screenCapture before Capture::create, or the capture's
  // streams would bypass the counter. The callbacks keep `this`, which works because the struct
  // can be neither copied nor moved: it declares a destructor and holds a unique_ptr.
  explicit PlayerOnX11(const std::string& display) {
    platform = x11::makeX11Platform(display);
    counting = std::make_shared<CountingScreenCapture>(platform.screenCapture);
    platform.screenCapture = counting;
    capture = Capture::create(platform, Capture::Options{});
    capture->onPictureFraming = [this](Rect r) { framings.push_back(r); };
    capture->onSourcePaused = [this](bool p) { paused.push_back(p); };
    capture->onError = [this](PlatformError e) { errors.push_back(e.description); };
    demo = DemoPlayerDriver::start(VORNE_DEMO_EDITOR, display, {"--position", "30,30"});
  }
  // Waits for the stop to complete while all members still exist. The vectors are declared after
  // `capture` and so are destroyed before it; without the wait a late callback could write into a
  // dead vector.
  ~PlayerOnX11() {
    std::promise<void> stopped;
    capture->stop([&](std::optional<PlatformError>) { stopped.set_value(); });
    stopped.get_future().wait();
  }

  // Reads the demo's placement, finds that window among the shareable ones by its ID, and starts
  // the capture on it. Both asynchronous calls are turned into blocking ones with a promise. False
  // if any step fails, including a demo that did not start.
  bool start() {
    const auto placement = demo ? demo->nextPlacement() : std::nullopt;
    if (!placement) return false;
    placed = *placement;
    std::promise<std::optional<ShareableContent>> fetched;
    platform.screenCapture->getShareableContent(
        [&](std::optional<ShareableContent> c, std::optional<PlatformError>) {
          fetched.set_value(std::move(c));
        });
    const auto content = fetched.get_future().get();
    if (!content) return false;
    ShareableWindowRef window;
    for (const auto& w : content->windows)
      if (w->windowID == placed.window) window = w;
    if (!window) return false;
    std::promise<std::optional<PlatformError>> started;
    capture->start(MonitorSource{"Jianying", "Player", MonitorSource::Input::jianyingPlayer(window),
                                 MonitorEditor::jianying},
                   [&](std::optional<PlatformError> e) { started.set_value(e); });
    // The future holds an optional error, so an empty one means success.
    return !started.get_future().get();
  }

  template <class F>
  auto onQueue(F&& f) {
    // Runs `f` on the capture's own queue and returns its result. The callbacks write there too,
    // so the vectors need no lock as long as tests read them through here.
    return capture->queue().sync(std::forward<F>(f));
  }
  template <class F>
  bool waitFor(F&& condition, double seconds) {
    // Each poll evaluates the condition on the capture queue, so conditions may read the vectors
    // and the snapshot directly.
    return eventually([&] { return onQueue([&] { return bool(condition()); }); }, seconds);
  }

  // The crop in window pixels matches the printed picture within 2 pixels.
  ::testing::AssertionResult cropMatchesPlacement() {
    const auto s = onQueue([&] { return capture->snapshot(); });
    const double w = placed.windowWidth, h = placed.windowHeight;
    // The crop is held as fractions of the window: a minY of 0.1 in a window 720 pixels high is 72
    // pixels, which passes against a printed 70 to 74.
    const Rect found(s.crop.minX() * w, s.crop.minY() * h, s.crop.width() * w, s.crop.height() * h);
    auto near = [](double a, double b) { return std::abs(a - b) <= 2; };
    if (near(found.minX(), placed.x) && near(found.minY(), placed.y) &&
        near(found.width(), placed.width) && near(found.height(), placed.height))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "crop " << found.minX() << "," << found.minY() << " " << found.width() << "x"
           << found.height() << ", picture " << placed.x << "," << placed.y << " " << placed.width
           << "x" << placed.height;
  }
};

std::string xvfbDisplay() {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  return display ? display : "";
}

TEST(JianyingX11, ResizeReconfiguresTheStreamAndTheCropFollows) {
  const std::string display = xvfbDisplay();
  if (display.empty()) GTEST_SKIP() << "run inside scripts/with-test-env.sh";
  PlayerOnX11 p(display);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitFor([&] { return !p.framings.empty(); }, 5));
  EXPECT_TRUE(p.cropMatchesPlacement());

  for (const auto& [width, height] : {std::pair{960, 540}, std::pair{1440, 810}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    // Taken before the resize is sent. Counted afterwards, a quick new framing would already be
    // included and the wait below would miss it.
    const size_t framed = p.onQueue([&] { return p.framings.size(); });
    const int picturesBefore = p.counting->completePictures();
    ASSERT_TRUE(p.demo->send("resize " + std::to_string(width) + "x" + std::to_string(height)));
    const auto placement = p.demo->nextPlacement();
    ASSERT_TRUE(placement);
    // cropMatchesPlacement() compares with `placed`, so it must hold the new size before the
    // check.
    p.placed = *placement;
    ASSERT_TRUE(p.waitFor([&] { return p.framings.size() > framed; }, 5));
    // Complete pictures delivered between the resize and the new framing. This is printed as a
    // measurement and not asserted.
    const int notShown = p.counting->completePictures() - picturesBefore;
    const auto s = p.onQueue([&] { return p.capture->snapshot(); });
    const double ppp = p.platform.screenCapture->pixelsPerPoint();
    // The window size is in points and the buffer in pixels: at 2 pixels per point, 960x540 means
    // a 480x270 window and a 960x540 buffer.
    EXPECT_EQ(s.configuredWindowSize, (Size{width / ppp, height / ppp}));
    EXPECT_EQ(s.configuredBufferSize, (Size{double(width), double(height)}));
    EXPECT_TRUE(p.cropMatchesPlacement());
    std::printf("VORNE_JIANYING_MEASURE resize=%dx%d pictures_not_shown=%d\n", width, height,
                notShown);
  }
  // A resize may not be reported as a pause at all: even a lone `false` would leave `paused`
  // non-empty.
  EXPECT_TRUE(p.onQueue([&] { return p.paused.empty() && p.errors.empty(); }));
}

TEST(JianyingX11, HiddenOrClosedPlayerPausesAndComesBack) {
  const std::string display = xvfbDisplay();
  if (display.empty()) GTEST_SKIP() << "run inside scripts/with-test-env.sh";
  PlayerOnX11 p(display);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitFor([&] { return !p.framings.empty(); }, 5));

  // Unmapped: paused; mapped again: the same window is bound again.
  ASSERT_TRUE(p.demo->send("hide"));
  ASSERT_TRUE(p.waitFor([&] { return p.capture->snapshot().windowUnavailable; }, 3));
  ASSERT_TRUE(p.demo->send("show"));
  // Read only to take this placement out of the demo's output, so that the rounds below get their
  // own. `placed` keeps the window from the start, which the ID check relies on.
  ASSERT_TRUE(p.demo->nextPlacement());
  ASSERT_TRUE(p.waitFor([&] { return !p.capture->snapshot().windowUnavailable; }, 3));
  // Non-empty proves that a report came; a last value of false proves that the player is running
  // again.
  ASSERT_TRUE(p.waitFor([&] { return !p.paused.empty() && !p.paused.back(); }, 3));
  EXPECT_EQ(p.onQueue([&] { return p.capture->snapshot().playerWindowID; }), p.placed.window);

  // Closed and re-opened: a new window of the same process, framed again within 2 s.
  std::vector<double> reopenSeconds;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(p.demo->send("close"));
    ASSERT_TRUE(p.waitFor([&] { return p.capture->snapshot().windowUnavailable; }, 3));
    // Counted once the closing has been noticed and before the reopening, so only a framing of the
    // new window ends the wait.
    const size_t framed = p.onQueue([&] { return p.framings.size(); });
    const auto sent = Clock::now();
    ASSERT_TRUE(p.demo->send("reopen"));
    ASSERT_TRUE(p.waitFor([&] { return p.framings.size() > framed; }, 5));
    reopenSeconds.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
    EXPECT_LE(reopenSeconds.back(), 2.0);
    // Read after the time is taken, so waiting for the demo's output does not add to the
    // measurement.
    const auto placement = p.demo->nextPlacement();
    ASSERT_TRUE(placement);
    const auto s = p.onQueue([&] { return p.capture->snapshot(); });
    EXPECT_EQ(s.playerWindowID, placement->window);
    EXPECT_FALSE(s.sourcePaused);
  }
  // The median below averages sorted entries 4 and 5, the middle of exactly ten. Changing the
  // number of rounds means changing those indices; a round that fails an ASSERT leaves the test
  // before this point.
  std::sort(reopenSeconds.begin(), reopenSeconds.end());
  std::printf("VORNE_JIANYING_MEASURE reopen_to_picture_median=%.3f s min=%.3f max=%.3f\n",
              (reopenSeconds[4] + reopenSeconds[5]) / 2, reopenSeconds.front(),
              reopenSeconds.back());
  EXPECT_TRUE(p.onQueue([&] { return p.errors.empty(); }));
}

}  // namespace
}  // namespace vorne::testing
