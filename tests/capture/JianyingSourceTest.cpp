// The Jianying player source on the simulated desktop: following resizes, pausing when the
// window goes, binding to it again with a growing back-off.
#include <cstddef>
#include <future>
#include <mutex>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Diagnostics.h"
#include "tests/capture/PlayerScene.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

// Holds the capture queue until release(), so that samples posted meanwhile are taken in
// back to back, before any completion they cause.
class QueueGate {
 public:
  // The waiting task holds its own share of the future and no reference to the gate, so it can
  // finish after the gate object is gone.
  explicit QueueGate(CaptureFixture& f) {
    f.capture->queue().async([opened = opened_.get_future().share()] { opened.wait(); });
  }
  // Leaving the scope opens the gate, so a pair of braces round the posted samples is enough.
  ~QueueGate() { release(); }
  void release() {
    // A promise can be set only once. The flag lets an explicit release() be followed by the one
    // in the destructor.
    if (!released_) opened_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> opened_;
  bool released_ = false;
};

// Searching backwards from position 0 tries that position alone, so the rest of the text is not
// scanned. An empty prefix matches.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Makes every stream in one place, as an allocator may once the earlier stream is freed, so
// that a stream and its successor share an address; holds back the completions of
// configuration updates and keeps every stop handler, for the test to play them late.
struct StreamSlot {
  // Guards the flags and both lists, which the test body shares with the streams and their maker.
  // The storage itself is governed by `occupied`.
  std::mutex mutex;
  // True from the moment makeStream() claims the storage until the stream in it has been
  // destroyed, or until making the inner stream has failed.
  bool occupied = false;
  bool holdConfigurations = false;
  // Only the completions are kept. An update held back here is not passed to the inner stream at
  // all.
  std::vector<CaptureStream::Completion> heldConfigurations;
  // One entry for each claim of the slot, in order, so the front one belongs to the first stream.
  std::vector<CaptureStream::StopHandler> stopHandlers;
  // Raw bytes aligned for any ordinary type. makeStream() checks at compile time that a SlotStream
  // fits.
  alignas(std::max_align_t) unsigned char storage[256];
};

// Wraps a real simulated stream and forwards to it, but presents its own address to the capture.
// That address is the slot's storage, hence the same for every stream in turn.
class SlotStream final : public CaptureStream {
 public:
  SlotStream(CaptureStreamRef inner, std::shared_ptr<StreamSlot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  std::optional<PlatformError> addOutput(DispatchQueue& queue, SampleHandler handler) override {
    // The inner stream would name itself as the sender. The handler is given this wrapper instead,
    // the stream the capture actually holds.
    return inner_->addOutput(
        queue, [this, handler = std::move(handler)](
                   const CaptureStream&, const CaptureSample& sample) { handler(*this, sample); });
  }
  void startCapture(Completion done) override { inner_->startCapture(std::move(done)); }
  void stopCapture(Completion done) override { inner_->stopCapture(std::move(done)); }
  void updateConfiguration(const StreamConfiguration& configuration, Completion done) override {
    {
      // The lock ends before the call is forwarded, so a completion that runs at once does not
      // meet a mutex already held.
      std::lock_guard lock(slot_->mutex);
      if (slot_->holdConfigurations) return slot_->heldConfigurations.push_back(std::move(done));
    }
    inner_->updateConfiguration(configuration, std::move(done));
  }
  void updateContentFilter(const ContentFilter& filter, Completion done) override {
    inner_->updateContentFilter(filter, std::move(done));
  }
  void alignReads(const ReadSchedule& schedule) override { inner_->alignReads(schedule); }

 private:
  CaptureStreamRef inner_;
  std::shared_ptr<StreamSlot> slot_;
};

// Hands out SlotStreams built in the one slot, so a second stream can exist only after the first
// is destroyed. Content queries and the scale go straight to the wrapped screen capture.
class OneAddressScreenCapture final : public ScreenCapture {
 public:
  OneAddressScreenCapture(std::shared_ptr<ScreenCapture> inner, std::shared_ptr<StreamSlot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  void getShareableContent(ContentCompletion done) override {
    inner_->getShareableContent(std::move(done));
  }
  double pixelsPerPoint() const override { return inner_->pixelsPerPoint(); }
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    static_assert(sizeof(SlotStream) <= sizeof(StreamSlot::storage));
    {
      std::lock_guard lock(slot_->mutex);
      // Building over a live stream would destroy its state, so an overlap fails the test and
      // yields no stream.
      if (slot_->occupied) {
        ADD_FAILURE() << "the earlier stream is still alive";
        return nullptr;
      }
      slot_->occupied = true;
      slot_->stopHandlers.push_back(stopped);
    }
    // The inner stream needs its stop handler before the wrapper around it exists. The shared
    // holder closes that gap: it starts null, is filled in after construction, and lets the
    // handler report the wrapper as the stream that stopped.
    auto holder = std::make_shared<SlotStream*>(nullptr);
    CaptureStreamRef inner = inner_->makeStream(
        filter, configuration, [holder, stopped](const CaptureStream&, const PlatformError& error) {
          stopped(**holder, error);
        });
    if (!inner) {
      // Nothing was built in the storage, so the claim is given back and a later attempt can
      // succeed.
      std::lock_guard lock(slot_->mutex);
      slot_->occupied = false;
      return nullptr;
    }
    auto* stream = new (slot_->storage) SlotStream(std::move(inner), slot_);
    *holder = stream;
    // The storage is not from the heap, so the deleter runs the destructor in place and frees no
    // memory. Its own reference to the slot keeps the storage alive while the stream's member
    // reference is being destroyed. The slot is marked free only afterwards, so no successor is
    // built over a stream still being torn down.
    return CaptureStreamRef(stream, [slot = slot_](CaptureStream* s) {
      s->~CaptureStream();
      std::lock_guard lock(slot->mutex);
      slot->occupied = false;
    });
  }

 private:
  std::shared_ptr<ScreenCapture> inner_;
  std::shared_ptr<StreamSlot> slot_;
};

// Gives the fixture a capture on `platform` in place of its own, reporting the same way;
// it never encodes.
void captureOn(CaptureFixture& f, const Platform& platform) {
  Capture::Options options;
  options.clock = f.clock.clock();
  // Without the timer, time moves only when a test advances the fixture's clock and ticks.
  options.runsTickTimer = false;
  f.capture = Capture::create(platform, options);
  // The callbacks fill the fixture's own counters and lists, so checks written for the fixture's
  // usual capture also work on this one.
  f.capture->onFrameAvailable = [&f] { ++f.frameAvailable; };
  f.capture->onSourcePaused = [&f](bool p) { f.paused.push_back(p); };
  f.capture->onPictureFraming = [&f](Rect r) { f.framings.push_back(r); };
  f.capture->onSourceResolution = [&f](Size s) { f.resolutions.push_back(s); };
  f.capture->onSourceMessage = [&f](std::optional<std::string> m) { f.messages.push_back(m); };
  f.capture->onError = [&f](PlatformError e) { f.errors.push_back(e.description); };
}
}  // namespace

// Each case resizes a framed 1280 × 720 player, posts two pictures at once, waits for the new
// configuration and then frames again. lastInputTime tells whether a picture was shown: as long as
// it keeps its old value, the old picture is still up.
TEST(JianyingSource, ResizeReconfiguresTheStreamAndKeepsTheOldPictureUntilReframed) {
  struct Case {
    const char* name;
    double pixelsPerPoint;
    Size resizedTo;
    std::optional<PixelSize> requested;  // nothing: no reconfiguration
  };
  // Window pixels are points times the desktop scale, fitted into 2560 × 1600: at scale 2,
  // 1440 × 810 points are 2880 × 1620 pixels, which fit as 2560 × 1440.
  const Case cases[] = {
      {"one point wider and higher", 1, Size{1281, 721}, std::nullopt},
      {"grown at scale 2", 2, Size{1440, 810}, PixelSize{2560, 1440}},
      {"grown at scale 1", 1, Size{1440, 810}, PixelSize{1440, 810}},
      {"shrunk at scale 2", 2, Size{960, 540}, PixelSize{1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticCapture diagnostics;
    CaptureFixture f;
    PlayerScene scene(f, c.pixelsPerPoint);
    ASSERT_TRUE(scene.startFramed());
    const auto shownBefore = f.state().lastInputTime;

    f.desktop.setWindowFrame(scene.window, Rect(100, 50, c.resizedTo.width, c.resizedTo.height));
    f.clock.advance(0.1);
    {
      // With the queue held, the second picture is handled before the first one's request can
      // complete. It therefore meets a resize in flight and must not ask for another.
      QueueGate gate(f);
      f.desktop.lastStream()->deliverFrame();
      f.desktop.lastStream()->deliverFrame();
    }
    // An empty task on the queue returns only after the work queued before it, so the state read
    // next includes both pictures.
    f.onQueue([] {});
    auto s = f.state();
    // One point of difference in each direction is tolerated: the stream keeps its configuration
    // and the picture counts as usable.
    if (!c.requested) {
      EXPECT_EQ(f.desktop.counters().configurationUpdates, 0);
      EXPECT_NE(s.lastInputTime, shownBefore) << "the picture is shown at once";
      EXPECT_EQ(s.configuredWindowSize, (Size{1280, 720}));
      continue;
    }
    // One request for both pictures, and neither is shown.
    EXPECT_EQ(f.desktop.counters().configurationUpdates, 1);
    ASSERT_TRUE(f.waitUntil([&] { return !f.capture->jianyingSnapshot().resizeInFlight; }));
    s = f.state();
    EXPECT_EQ(s.lastInputTime, shownBefore);
    // The window size is kept in points and the buffer size in pixels. The shrunk window is 960 ×
    // 540 points but 1920 × 1080 pixels at scale 2.
    EXPECT_EQ(s.configuredWindowSize, c.resizedTo);
    const Size requested{double(c.requested->width), double(c.requested->height)};
    EXPECT_EQ(s.configuredBufferSize, requested);
    EXPECT_EQ(f.desktop.lastStream()->configuration().width, c.requested->width);
    EXPECT_EQ(f.desktop.lastStream()->configuration().height, c.requested->height);
    EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_RESIZE").size(), 1u);

    // New pictures are analysed only: the old one stays until the rectangle is seen twice.
    scene.deliver();
    // This tick sees the new rectangle for the first time, which is not enough to end the
    // reframing.
    scene.tickAfter(0.1);
    EXPECT_TRUE(scene.player().reframingWindow);
    EXPECT_EQ(f.state().lastInputTime, shownBefore);
    scene.deliver();
    scene.tickAfter(0.1);
    s = f.state();
    EXPECT_FALSE(scene.player().reframingWindow);
    EXPECT_NE(s.lastInputTime, shownBefore);
    // One framing came from startFramed(), the second from the resized window.
    EXPECT_EQ(f.onQueue([&] { return f.framings.size(); }), 2u);
    ASSERT_TRUE(s.pictureSize);
    // The picture is as high as the window less its bands, in the buffer's pixels.
    const double height = (c.resizedTo.height - 144) * c.requested->height / c.resizedTo.height;
    EXPECT_NEAR(s.pictureSize->height, height, 2);
    EXPECT_NEAR(s.pictureSize->width, height * 16 / 9, 3);
    EXPECT_TRUE(f.onQueue([&] { return f.paused.empty() && f.errors.empty(); }));
  }
}

// The window is logged in points and the capture in pixels after fitting: 2880 × 1620 shrinks by
// 2560 / 2880 to 2560 × 1440. Comparing the whole list also proves that one resize writes one
// line.
TEST(JianyingSource, TheResizeLineNamesWindowAndCapture) {
  DiagnosticCapture diagnostics;
  CaptureFixture f;
  PlayerScene scene(f, 2);
  ASSERT_EQ(scene.start(), std::nullopt);
  f.desktop.setWindowFrame(scene.window, Rect(100, 50, 1440, 810));
  scene.deliver();
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->jianyingSnapshot().resizeInFlight; }));
  EXPECT_EQ(
      diagnostics.linesTagged("VORNE_JIANYING_RESIZE"),
      std::vector<std::string>{"VORNE_JIANYING_RESIZE window=(1440.0, 810.0) capture=2560x1440"});
}

// Pictures already under way when the stream is reconfigured can arrive after it. Framing one of
// them would measure the old layout, so it must neither become the framing buffer nor count as a
// usable frame.
TEST(JianyingSource, WhileReframingAPictureOfTheOldSizeIsDropped) {
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());
  f.desktop.setWindowFrame(scene.window, Rect(100, 50, 1440, 810));
  scene.deliver();
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->jianyingSnapshot().resizeInFlight; }));
  const auto usableBefore = scene.player().lastUsableFrame;

  // Still 1280 × 720 pixels, but already the new window's rectangle.
  CaptureSample stale;
  stale.status = FrameStatus::complete;
  // The screen rectangle already agrees with the new window, so only the buffer's pixel size gives
  // the picture away.
  stale.pixelBuffer = PixelBuffer::make(1280, 720);
  stale.presentationTime = scene.now();
  stale.screenRect = Rect(100, 50, 1440, 810);
  // The clock moves first, so that accepting the picture would show as a changed lastUsableFrame.
  f.clock.advance(0.1);
  scene.deliver(stale);
  EXPECT_FALSE(scene.player().hasFramingBuffer);
  EXPECT_EQ(scene.player().lastUsableFrame, usableBefore);

  scene.deliver();
  EXPECT_TRUE(scene.player().hasFramingBuffer);
  EXPECT_EQ(scene.player().lastUsableFrame, scene.now());
}

// A refused update must leave the state as it was before the request: the error is passed on,
// nothing stays in flight, and the configured size is still that of the running stream.
TEST(JianyingSource, AFailedReconfigurationIsReported) {
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_EQ(scene.start(), std::nullopt);
  f.desktop.failNextConfigurationUpdate(PlatformError{"采集参数无效", ""});
  f.desktop.setWindowFrame(scene.window, Rect(100, 50, 1440, 810));
  scene.deliver();
  ASSERT_TRUE(f.waitUntil([&] { return !f.errors.empty(); }));
  EXPECT_EQ(f.onQueue([&] { return f.errors; }), std::vector<std::string>{"采集参数无效"});
  EXPECT_FALSE(scene.player().resizeInFlight);
  EXPECT_EQ(f.state().configuredWindowSize, (Size{1280, 720}));
}

// A picture may claim a rectangle far smaller than its window. The claim is checked against the
// window server's record, and the picture is accepted only if that record shows the real bounds; a
// small record or none at all rejects it.
TEST(JianyingSource, ASmallScreenRectangleIsCheckedWithTheWindowServer) {
  struct Case {
    const char* name;
    std::optional<WindowListEntry> override;  // nothing: what the desktop says (1280 × 720)
    // Needed because an empty `override` has two meanings: leave the desktop's answer alone, or
    // replace it with no record.
    bool usedAsOverride;
    bool accepted;
  };
  const Case cases[] = {
      {"window server has the real bounds", std::nullopt, false, true},
      {"window server says small too",
       WindowListEntry{std::nullopt, std::nullopt, true, Rect(100, 50, 200, 100)}, true, false},
      {"window server has no record", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    PlayerScene scene(f);
    ASSERT_EQ(scene.start(), std::nullopt);
    if (c.usedAsOverride) {
      std::optional<WindowListEntry> entry = c.override;
      // The window number and process exist only once the scene is built, so they are filled in
      // here and not in the table.
      if (entry) entry->number = scene.window, entry->ownerPID = scene.pid;
      f.desktop.setWindowInfoOverride(scene.window, entry);
    }
    // The picture itself is a genuine one from the stream; only its screen rectangle is replaced.
    CaptureSample sample = f.desktop.lastStream()->render();
    sample.screenRect = Rect(100, 50, 200, 100);
    scene.deliver(sample);
    // The scene was started but not framed, so lastUsableFrame is empty until a picture is
    // accepted.
    EXPECT_EQ(scene.player().lastUsableFrame.has_value(), c.accepted);
    // The window server's 1280 × 720 matches the stream: no resize either way.
    EXPECT_EQ(f.desktop.counters().configurationUpdates, 0);
  }
}

// The time missing runs from the first check that misses the window, not from the moment it
// vanished. With checks every 0.25 s and a limit of 0.6 s, the third check in a row is at 0.5 s
// and still tolerated, while the fourth is at 0.75 s and pauses.
TEST(JianyingSource, AShortLossIsToleratedALongerOnePausesUntilTheWindowIsBack) {
  DiagnosticCapture diagnostics;
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());
  const auto firstStream = scene.player().streamGeneration;

  // Off screen for 0.5 s: seen missing at two checks, never for 0.6 s.
  scene.tickAfter(0.25);
  f.desktop.setWindowOnScreen(scene.window, false);
  scene.tickAfter(0.25);
  scene.tickAfter(0.25);
  f.desktop.setWindowOnScreen(scene.window, true);
  scene.tickAfter(0.25);
  EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));
  // Being seen again clears the start of the loss, so the next absence is timed from zero and not
  // added to this one.
  EXPECT_FALSE(scene.player().unavailableSince);

  f.desktop.setWindowOnScreen(scene.window, false);
  scene.tickAfter(0.25);
  scene.tickAfter(0.25);
  EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));
  scene.tickAfter(0.25);  // 0.5 s since it was first seen missing
  scene.tickAfter(0.25);  // 0.75 s
  ASSERT_EQ(f.onQueue([&] { return f.paused; }), std::vector<bool>{true});
  EXPECT_EQ(f.onQueue([&] { return f.messages.back(); }),
            std::optional<std::string>("剪映独立播放器暂不可用 · 重新分离后自动恢复"));
  const auto lines = diagnostics.linesTagged("VORNE_JIANYING_SOURCE");
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, as further detail follows the colon.
  EXPECT_TRUE(startsWith(lines[0], "VORNE_JIANYING_SOURCE paused reason=window unavailable: "))
      << lines[0];
  // Pictures of the hidden window are ignored; the search finds nothing usable yet.
  scene.deliver();
  EXPECT_FALSE(scene.player().hasFramingBuffer);
  ASSERT_TRUE(scene.settleRebind());
  // The search ran but made no stream, because the window is still off screen.
  EXPECT_EQ(scene.player().streamGeneration, firstStream);

  // Back on screen: the same window is bound again with a new stream and framed again.
  f.desktop.setWindowOnScreen(scene.window, true);
  // Searches are spaced out, so the one that finds the window may come a few ticks later. The
  // generation shows a new stream even if it were to reuse the old address.
  for (int i = 0; i < 4 && scene.player().streamGeneration == firstStream; ++i) {
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
  }
  EXPECT_NE(scene.player().streamGeneration, firstStream);
  EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_SOURCE").back(),
            "VORNE_JIANYING_SOURCE rebound window=" + std::to_string(scene.window));
  ASSERT_TRUE(scene.frameUntilFramed(2));
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true, false}));
  // An empty message takes back the notice shown during the pause.
  EXPECT_EQ(f.onQueue([&] { return f.messages.back(); }), std::nullopt);
  const auto s = f.state();
  EXPECT_FALSE(s.windowUnavailable);
  EXPECT_EQ(s.playerWindowID, scene.window);
}

// Finding the window is not yet success: a rebind counts as failed until a picture arrives. The
// wait after each start doubles from 1 s to 2, 4 and 8 s, so a player that delivers nothing is not
// rebound at a constant rate.
TEST(JianyingSource, RebindsWithoutAPictureBackOffAndAPictureResetsIt) {
  DiagnosticCapture diagnostics;
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());

  // The player is closed and detached again: a new window of the same process.
  const uint32_t reopened = scene.reopenPlayer();
  ASSERT_TRUE(f.state().windowUnavailable);

  // The new streams deliver nothing, so every rebind ends in a pause for missing pictures.
  std::vector<double> rebindStarts;
  // The bound of 120 ticks is 30 s of simulated time, well above the 7 s that the first three
  // waits add up to.
  for (int i = 0; i < 120 && rebindStarts.size() < 4; ++i) {
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
    // lastRecoveryCheck holds the start of the latest rebind. It is read after every tick, and a
    // changed value marks a new attempt.
    const double started = scene.player().lastRecoveryCheck;
    if (rebindStarts.empty() || started != rebindStarts.back()) rebindStarts.push_back(started);
  }
  ASSERT_EQ(rebindStarts.size(), 4u);
  // Attempts start on ticks 0.25 s apart, so a wait may overrun slightly but must not fall short.
  // The upper bound on the last one catches a wait that has grown too long.
  EXPECT_GE(rebindStarts[1] - rebindStarts[0], 1.0);
  EXPECT_GE(rebindStarts[2] - rebindStarts[1], 2.0);
  EXPECT_GE(rebindStarts[3] - rebindStarts[2], 4.0);
  EXPECT_LT(rebindStarts[3] - rebindStarts[2], 4.5);  // and not much later
  EXPECT_EQ(scene.player().recoveryFailures, 4);
  // The fourth failure sets the next wait, 8 s counted from the start of that attempt.
  EXPECT_EQ(scene.player().nextRecoveryAt, rebindStarts[3] + 8);
  EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_SOURCE").back(),
            "VORNE_JIANYING_SOURCE rebound window=" + std::to_string(reopened));
  const auto s = f.state();
  EXPECT_EQ(s.playerWindowID, reopened);
  EXPECT_EQ(s.playerPID, scene.pid);
  EXPECT_EQ(s.playerTitle, "Player");

  // A single picture clears the back-off; the rectangle need not be framed first.
  scene.deliver();
  EXPECT_EQ(scene.player().recoveryFailures, 0);
  EXPECT_EQ(scene.player().nextRecoveryAt, 0);
}

// The window bound before is preferred by its identity, whatever it is called now. Without it, a
// new player is taken only if it is the sole candidate, since choosing between two could capture
// the wrong one.
TEST(JianyingSource, TheOldWindowWinsAndTwoNewPlayersAreNoChoice) {
  {
    SCOPED_TRACE("old window among other players");
    CaptureFixture f;
    PlayerScene scene(f);
    ASSERT_TRUE(scene.startFramed());
    // The stream stalls while the window stays; meanwhile another "player" window opens
    // and the old one is renamed.
    f.desktop.lastStream()->deliverFrame(FrameStatus::blank);
    f.onQueue([] {});
    scene.addPlayerWindow("player", Rect(300, 100, 1280, 720));
    // With its title changed, the old window can be recognised only by its number, while the
    // newcomer has the matching title.
    f.desktop.setWindowTitle(scene.window, "剪映");
    const auto before = scene.player().streamGeneration;
    // Up to 2 s of ticks: the stall has to be noticed before the search for the window begins.
    for (int i = 0; i < 8 && scene.player().streamGeneration == before; ++i) {
      scene.tickAfter(0.25);
      ASSERT_TRUE(scene.settleRebind());
    }
    EXPECT_NE(scene.player().streamGeneration, before);
    EXPECT_EQ(f.state().playerWindowID, scene.window);
  }
  {
    SCOPED_TRACE("two new players, old one gone");
    CaptureFixture f;
    PlayerScene scene(f);
    ASSERT_TRUE(scene.startFramed());
    f.desktop.removeWindow(scene.window);
    const uint32_t first = scene.addPlayerWindow("Player", Rect(200, 80, 1280, 720));
    const uint32_t second = scene.addPlayerWindow("player", Rect(300, 100, 1280, 720));
    // Lets the capture take in what the closed window caused before the fetches are counted.
    f.onQueue([] {});
    const int fetches = f.desktop.counters().contentFetches;
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
    // The search did take place, so the missing stream below is a decision and not a search still
    // to come.
    EXPECT_EQ(f.desktop.counters().contentFetches, fetches + 1);
    EXPECT_EQ(scene.player().stream, nullptr);
    EXPECT_TRUE(f.state().windowUnavailable);
    // The search repeats only 0.75 s after the last one started.
    scene.tickAfter(0.25);
    // Only 0.5 s have passed since the search started, so the count of fetches must not move.
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
    EXPECT_EQ(f.desktop.counters().contentFetches, fetches + 1);
    f.desktop.removeWindow(second);
    // This tick completes the 0.75 s, and with one candidate left the search binds to it.
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
    EXPECT_EQ(f.desktop.counters().contentFetches, fetches + 2);
    EXPECT_EQ(f.state().playerWindowID, first);
    EXPECT_NE(scene.player().stream, nullptr);
  }
}

// stop() must win over a rebind already started, although the desktop's answers still arrive
// afterwards. Such an answer may at most have made one more stream, and that stream must not be
// left running.
TEST(JianyingSource, StopDuringARebindChangesNothing) {
  DiagnosticCapture diagnostics;
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());
  scene.reopenPlayer();
  const int streamsBefore = f.desktop.counters().streamsMade;

  // The rebind starts while the queue is held, then stop() is queued behind it.
  std::promise<void> opened, ticked;
  f.clock.advance(0.25);
  // The tick starts the rebind, then the task keeps the queue. No answer can be handled until the
  // gate opens, and by then stop() has been called.
  f.capture->queue().async([&, gate = opened.get_future().share()] {
    f.capture->tick(f.clock.now());
    ticked.set_value();
    gate.wait();
  });
  // Waiting here makes sure that the rebind has begun before stop() is called.
  ticked.get_future().wait();
  std::promise<std::optional<PlatformError>> stopped;
  f.capture->stop([&](std::optional<PlatformError> e) { stopped.set_value(e); });
  opened.set_value();
  EXPECT_EQ(stopped.get_future().get(), std::nullopt);

  // Whatever the rebind got to, it finds another session: the desktop has answered all it
  // was asked, and the capture has taken in the answers, twice over for a stream the
  // answer asked for.
  for (int round = 0; round < 2; ++round) {
    f.desktop.waitUntilIdle();
    f.onQueue([] {});
  }
  const auto s = f.state();
  EXPECT_FALSE(s.hasStream);
  // Every stream the desktop ever made is checked, including one a late answer may have created.
  for (const auto& stream : f.desktop.streams()) EXPECT_FALSE(stream->isRunning());
  EXPECT_LE(f.desktop.counters().streamsMade, streamsBefore + 1);
  // Only the pause for the closed window; no rebind went through.
  EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_SOURCE").size(), 1u);
  EXPECT_TRUE(f.onQueue([&] { return f.errors.empty(); }));
}

// A late answer must be matched to its stream by generation. Here old and new stream share an
// address, so comparing pointers would take the first stream's failure and stop for the second's.
TEST(JianyingSource, AnEarlierStreamsCompletionsPassOverTheStreamMadeAtItsAddress) {
  CaptureFixture f;
  auto slot = std::make_shared<StreamSlot>();
  Platform platform = f.desktop.platform();
  // Only the screen capture is wrapped; the rest of the platform is the simulated desktop's own.
  platform.screenCapture = std::make_shared<OneAddressScreenCapture>(platform.screenCapture, slot);
  captureOn(f, platform);
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());
  const auto first = scene.player();

  // A resize is asked of the first stream and has not come back when the player closes.
  {
    std::lock_guard lock(slot->mutex);
    slot->holdConfigurations = true;
  }
  f.desktop.setWindowFrame(scene.window, Rect(100, 50, 1440, 810));
  scene.deliver();
  // The request stays in flight because the slot keeps its completion.
  ASSERT_TRUE(scene.player().resizeInFlight);
  const uint32_t reopened = scene.reopenPlayer();
  for (int i = 0; i < 8 && f.state().playerWindowID != reopened; ++i) {
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
  }
  const auto second = scene.player();
  ASSERT_EQ(f.state().playerWindowID, reopened);
  // This is the condition the test depends on: with different addresses a plain pointer comparison
  // would pass as well.
  ASSERT_EQ(second.stream, first.stream) << "the new stream is at the old one's address";
  EXPECT_NE(second.streamGeneration, first.streamGeneration);
  const auto configured = f.state().configuredWindowSize;
  EXPECT_EQ(configured, (Size{1280, 720}));

  // The first stream's answers arrive only now: its resize failing, and a stop it reported.
  std::vector<CaptureStream::Completion> held;
  CaptureStream::StopHandler firstStopped;
  {
    std::lock_guard lock(slot->mutex);
    // The completions are taken out under the lock and called after it, so whatever they set off
    // can use the slot again.
    held = std::exchange(slot->heldConfigurations, {});
    ASSERT_EQ(slot->stopHandlers.size(), 2u);
    firstStopped = slot->stopHandlers.front();
  }
  ASSERT_EQ(held.size(), 1u);
  held.front()(PlatformError{"采集参数无效", ""});
  // The first stream no longer exists, so its stop is reported with the current stream, which sits
  // at the same address.
  const auto shown = f.onQueue([&] { return f.capture->jianyingSnapshot().stream; });
  firstStopped(*shown, PlatformError{"窗口已关闭", ""});
  // Both answers may have queued work, which must be done before the state is read.
  f.onQueue([] {});

  const auto s = f.state();
  // Had either answer been taken for the current stream, an error, a lost stream or a pause would
  // show here.
  EXPECT_TRUE(f.onQueue([&] { return f.errors.empty(); }));
  EXPECT_EQ(s.configuredWindowSize, configured);
  EXPECT_TRUE(s.hasStream);
  EXPECT_FALSE(s.windowUnavailable);
  EXPECT_EQ(scene.player().streamGeneration, second.streamGeneration);
}

// The watch separates two kinds of silence after the start. No pictures at all leads to a pause
// and a new capture, while pictures without a recognisable rectangle only bring a hint, and the
// capture goes on.
TEST(JianyingSource, StartupWatchPausesWithoutPicturesAndNotesAMissingRectangleOnce) {
  {
    SCOPED_TRACE("no pictures");
    DiagnosticCapture diagnostics;
    CaptureFixture f;
    PlayerScene scene(f);
    ASSERT_EQ(scene.start(), std::nullopt);
    for (int i = 0; i < 4; ++i) scene.tickAfter(0.25);  // 1.0 s
    EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));
    // The limit lies past 1.0 s, so the tick at 1.25 s is the first to pause.
    scene.tickAfter(0.25);  // 1.25 s
    EXPECT_EQ(f.onQueue([&] { return f.paused; }), std::vector<bool>{true});
    EXPECT_EQ(f.onQueue([&] { return f.messages; }),
              std::vector<std::optional<std::string>>{"已找到剪映播放器，正在重新采集"});
    EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_SOURCE").front(),
              "VORNE_JIANYING_SOURCE paused reason=no usable startup frames");
    // Lets a rebind under way finish before the fixture is destroyed.
    EXPECT_TRUE(scene.settleRebind());
  }
  {
    SCOPED_TRACE("pictures without a rectangle");
    CaptureFixture f;
    PlayerScene scene(f);
    // One even colour has no edges, so no picture rectangle can be found in it.
    f.desktop.setWindowPainter(scene.window, sim::solidPainter(39, 38, 37));
    ASSERT_EQ(scene.start(), std::nullopt);
    // Twelve rounds are 3 s, far beyond the 1.25 s that caused the pause above. They also give the
    // hint time to repeat, which the exact list of messages rules out.
    for (int i = 0; i < 12; ++i) {
      scene.deliver();
      scene.tickAfter(0.25);
    }
    EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));
    EXPECT_EQ(f.onQueue([&] { return f.messages; }),
              std::vector<std::optional<std::string>>{
                  "已收到剪映画面，正在识别画幅；可把播放头移到一帧清晰画面"});
  }
}

// The player is closed while another window titled like it is open; that window shows a
// picture but never the player's picture rectangle. The capture leaves it after a few
// seconds, and once the player is open again it binds to the player, not to that window.
TEST(JianyingSource, ARebindThatFindsNoPictureRectangleFailsAndPrefersAnotherWindow) {
  DiagnosticCapture diagnostics;
  CaptureFixture f;
  PlayerScene scene(f);
  ASSERT_TRUE(scene.startFramed());
  const uint32_t decoy = scene.addPlayerWindow("Player", Rect(140, 90, 1280, 720));
  f.desktop.setWindowPainter(decoy, sim::solidPainter(39, 38, 37));
  f.desktop.removeWindow(scene.window);
  f.onQueue([] {});

  // Bound to the only window left.
  for (int i = 0; i < 20 && f.state().playerWindowID != decoy; ++i) {
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
  }
  ASSERT_EQ(f.state().playerWindowID, decoy);
  // The decoy's stream may still be starting once the rebind has settled.
  ASSERT_TRUE(f.waitUntil([&] {
    const auto stream = f.desktop.lastStream();
    return stream && stream->deliverFrame();
  }));
  // Its pictures come, no rectangle: paused after four seconds.
  const double boundAt = scene.now();
  while (!f.state().windowUnavailable && scene.now() - boundAt < 6) {
    scene.deliver();
    scene.tickAfter(0.25);
  }
  EXPECT_TRUE(f.state().windowUnavailable);
  EXPECT_GE(scene.now() - boundAt, 4 - 1e-9);
  EXPECT_EQ(diagnostics.linesTagged("VORNE_JIANYING_SOURCE paused").back(),
            "VORNE_JIANYING_SOURCE paused reason=rebound window shows no picture");
  ASSERT_TRUE(scene.settleRebind());

  // The player opens again: chosen over the window that showed nothing, although that one
  // was the last bound.
  const uint32_t reopened = scene.addPlayerWindow("Player", Rect(100, 50, 1280, 720));
  f.onQueue([] {});
  for (int i = 0; i < 40 && f.state().playerWindowID != reopened; ++i) {
    scene.tickAfter(0.25);
    ASSERT_TRUE(scene.settleRebind());
  }
  EXPECT_EQ(f.state().playerWindowID, reopened);
  EXPECT_TRUE(scene.frameUntilFramed(2));
}
