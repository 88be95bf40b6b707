// Final Cut Pro's viewer and the clean feeds of Premiere Pro and DaVinci Resolve beyond
// their framing: the full-screen window found at start, the note about unconfirmed edges,
// the search for the viewer after a pause, Resolve's one-time window switch and its
// picture-size hook.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/Diagnostics.h"
#include "tests/capture/ExternalViewerScenes.h"

using namespace vorne;
using namespace vorne::testing;
namespace fs = std::filesystem;

namespace {

using Fixture = CaptureFixture;

const PlatformError kViewerGone{"Final Cut Pro 的第二显示器检视器已关闭或移走",
                                "VORNE.FinalCut code=1"};
const char* const kProvisionalNote =
    "已找到 FCP 检视器，未确认成片边界 · 请将检视器缩放设为「适合」";

// Moves the clock and runs the tick at the same time, as the timer would, then lets what
// the tick asked of the desktop complete: the service completes on its own thread and the
// capture takes the result on its queue, which may ask the desktop again.
void tickAt(Fixture& f, double now) {
  // The clock moves before the tick so that both agree on the time, whichever of the two the
  // capture reads.
  f.clock.set(now);
  f.tick(now);
  // A search that fetches content and then updates the filter needs a wait for each answer, so one
  // round would return too early. state() runs on the capture queue and so waits behind work
  // already posted there.
  for (int round = 0; round < 3; ++round) {
    f.desktop.waitUntilIdle();
    f.state();
  }
}

// Delivers one rendered frame at `now` and waits until the intake has taken it or refused
// it.
void deliverAt(Fixture& f, sim::SimStream& stream, double now,
               std::optional<FrameStatus> status = std::nullopt) {
  // The clock moves first, so a time read while the frame is taken in is `now`.
  f.clock.set(now);
  // Read before the delivery: a frame that arrives at once still raises the count above this value
  // and the wait cannot miss it.
  const int before = f.desktop.counters().samplesDelivered;
  // A failed ASSERT here returns from this helper but does not end the calling test.
  ASSERT_TRUE(stream.deliverFrame(status));
  ASSERT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered > before; }));
  f.state();  // the intake has run once the queue answers after the post
}

// Reads the filter the stream has at this moment, so a call after a switch shows the new content.
// Empty means that the filter is not for a single window, as when the display is captured.
std::optional<uint32_t> capturedWindow(const sim::SimStream& stream) {
  const ContentFilter filter = stream.filter();
  if (!filter.window()) return std::nullopt;
  return filter.window()->window->windowID;
}

}  // namespace

// Runs start once per table row. One full-screen window is usable; none or two are not. Premiere
// captures that window at once if it is on screen, Resolve stays on the display and keeps the
// window for later, and Final Cut Pro fails where the others fall back to the display.
TEST(ExternalViewerSource, CleanFeedStartPicksTheFilterFromTheFullScreenWindows) {
  enum class Editor { resolve, premiere, finalCut };
  struct Case {
    const char* name;
    Editor editor;
    int fullScreenWindows;
    bool onScreen;
    bool fetchFails;
    bool windowFilter;     // the stream captures the window alone
    bool cleanFeedWindow;  // the window filter is kept
    bool fails;            // start fails: the viewer cannot be found
  };
  // The two window columns differ on purpose. With Resolve's one window, or Premiere's off-screen
  // window, the display is captured (windowFilter false) while the window's filter is still kept
  // (cleanFeedWindow true). A failed content fetch leaves Resolve and Premiere on the display with
  // no window kept.
  const Case cases[] = {
      {"resolve, one output window", Editor::resolve, 1, true, false, false, true, false},
      {"resolve, two windows cover the display", Editor::resolve, 2, true, false, false, false,
       false},
      {"resolve, no window yet", Editor::resolve, 0, true, false, false, false, false},
      {"resolve, no content", Editor::resolve, 1, true, true, false, false, false},
      {"premiere, one output window", Editor::premiere, 1, true, false, true, true, false},
      {"premiere, its window off screen", Editor::premiere, 1, false, false, false, true, false},
      {"premiere, two windows", Editor::premiere, 2, true, false, false, false, false},
      {"premiere, no content", Editor::premiere, 1, true, true, false, false, false},
      {"final cut, its viewer", Editor::finalCut, 1, true, false, true, true, false},
      {"final cut, no viewer", Editor::finalCut, 0, true, false, false, false, true},
      {"final cut, no content", Editor::finalCut, 1, true, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each row, so streamsMade starts from zero and a failure set up for one row
    // cannot reach the next.
    Fixture f;
    const char* bundle = c.editor == Editor::resolve    ? "com.blackmagic-design.DaVinciResolve"
                         : c.editor == Editor::premiere ? "com.adobe.PremierePro"
                                                        : "com.apple.FinalCut";
    const ViewerScene scene = addCleanFeed(f, bundle, c.fullScreenWindows);
    if (!c.onScreen) f.desktop.setWindowOnScreen(scene.window, false);
    // A window of the editor elsewhere never counts.
    f.desktop.addWindow(scene.pid, "Timeline", Rect(0, 0, 1440, 900));
    const MonitorEditor editor = c.editor == Editor::resolve    ? MonitorEditor::resolve
                                 : c.editor == Editor::premiere ? MonitorEditor::premiere
                                                                : MonitorEditor::finalCut;
    const MonitorSource source = cleanFeedSource(f, editor, scene);
    // Taken after the source is built, so that the difference counts start's own fetches.
    const int fetchesBefore = f.desktop.counters().contentFetches;
    // Set up directly before start, because the failure hits whichever fetch comes next.
    if (c.fetchFails) f.desktop.failNextContentFetch(PlatformError{"没有录屏内容", ""});
    const auto error = f.start(source);
    // Holds for the failing rows too: a failed fetch is not tried again within start.
    EXPECT_EQ(f.desktop.counters().contentFetches, fetchesBefore + 1);
    // A start that fails must leave no stream behind, so the checks on the stream are skipped for
    // these rows.
    if (c.fails) {
      EXPECT_EQ(error, kViewerGone);
      EXPECT_EQ(f.desktop.counters().streamsMade, 0);
      EXPECT_FALSE(f.state().hasStream);
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    auto stream = f.desktop.lastStream();
    ASSERT_TRUE(stream);
    // In the rows without a full-screen window scene.window is still 0, but they expect no window
    // and do not compare it.
    EXPECT_EQ(capturedWindow(*stream),
              c.windowFilter ? std::optional<uint32_t>(scene.window) : std::nullopt);
    if (!c.windowFilter) {
      ASSERT_TRUE(stream->filter().displayContent());
      EXPECT_EQ(stream->filter().displayContent()->display->displayID, scene.display);
    }
    // The window covers the whole display, so 1920 × 1080 is right for either kind of filter.
    EXPECT_EQ(stream->configuration().width, 1920);
    EXPECT_EQ(stream->configuration().height, 1080);
    EXPECT_EQ(stream->configuration().backgroundColor, CaptureBackground::transparent);
    const auto s = f.state();
    EXPECT_TRUE(s.cleanFeed);
    EXPECT_TRUE(s.hasDisplayFilter);  // kept for the way back, whatever is captured
    EXPECT_EQ(s.hasCleanFeedWindow, c.cleanFeedWindow);
    if (c.editor == Editor::finalCut) {
      // The height of the full-screen window found, here equal to the display's 1080.
      EXPECT_EQ(s.finalCutWindowHeight, 1080);
      EXPECT_FALSE(s.finalCutAllowsUntitled);
    } else {
      EXPECT_FALSE(s.finalCutWindowHeight.has_value());
    }
  }
}

TEST(ExternalViewerSource, FinalCutGuessesThatNeverSettleStreamNothingAndNoteItOnce) {
  Fixture f;
  const ViewerScene scene = addFinalCutViewer(f);
  ASSERT_EQ(f.start(finalCutViewerSource(f, scene)), std::nullopt);  // set up at 100
  // Streaming is on, so the lack of frames below comes from the unsettled picture and not from an
  // idle capture.
  f.capture->setStreaming(true, true);
  auto stream = f.desktop.lastStream();
  // 16:9 and 4:3 in turn: each guess differs from the last by far more than 0.003.
  const Rect sixteenNine(0, 0.05, 1, 0.9);
  // On the 1600 × 1000 viewer this is 1253 × 940 at (173, 30), which is 4:3 and centred. Its left
  // edge is 173 / 1600, about 0.108, away from the 16:9 picture's.
  const Rect fourThree(173.0 / 1600, 0.03, 1253.0 / 1600, 0.94);
  double now = 100;
  double notedAt = 0;
  // Thirty steps of 0.1 s run to 103, well past the note at 101.2, so a repeated note would show
  // up.
  for (int i = 0; i < 30; ++i) {
    // Repainted before each delivery, so no two frames in a row give the same guess.
    f.desktop.setWindowPainter(scene.window,
                               paintedPicture(grey(22), i % 2 ? fourThree : sixteenNine));
    now += 0.1;
    deliverAt(f, *stream, now);
    tickAt(f, now);
    // Keeps the time of the first tick after which a message is there; 0 means none yet. The list
    // is read on the capture queue because the callbacks write it there.
    if (!notedAt && !f.onQueue([&] { return f.messages; }).empty()) notedAt = now;
  }
  f.settle();
  EXPECT_TRUE(f.takeFrames().empty());
  EXPECT_EQ(f.codedCount(), 0u);
  EXPECT_TRUE(f.onQueue([&] { return f.framings.empty(); }));
  EXPECT_EQ(f.onQueue([&] { return f.messages; }),
            std::vector<std::optional<std::string>>{std::string(kProvisionalNote)});
  // 1.2 s after the set-up at 100. The tolerance absorbs the rounding of repeatedly adding 0.1.
  EXPECT_NEAR(notedAt, 101.2, 1e-6);
  const auto s = f.state();
  EXPECT_TRUE(s.finalCutReportedProvisional);
  EXPECT_FALSE(s.pictureSize.has_value());
}

TEST(ExternalViewerSource, FinalCutNoteWaitsForTheFirstSecondsAndNeverFollowsAPicture) {
  // Confirmed before 1.2 s: no note, not even later while the guess is lost.
  Fixture f;
  const ViewerScene scene = addFinalCutViewer(f);
  ASSERT_EQ(f.start(finalCutViewerSource(f, scene)), std::nullopt);
  auto stream = f.desktop.lastStream();
  // One frame and two ticks are enough to confirm this picture: 0.9 of the viewer's 1000 rows
  // gives the 1600 × 900 asserted below.
  deliverAt(f, *stream, 100.1);
  tickAt(f, 100.1);
  tickAt(f, 100.2);
  ASSERT_EQ(f.state().pictureSize, (Size{1600, 900}));
  // The whole window takes the grey of the surround, which leaves no picture edge to find.
  f.desktop.setWindowPainter(scene.window, sim::solidPainter(22, 22, 22));
  deliverAt(f, *stream, 101);
  // These ticks begin at 101.2, when the note would be due had no picture been confirmed.
  for (double now = 101.2; now < 103; now += 0.2) tickAt(f, now);
  EXPECT_TRUE(f.onQueue([&] { return f.messages.empty(); }));
}

TEST(ExternalViewerSource, ViewerWithoutPicturesPausesAndIsSearchedForAboutOnceASecond) {
  DiagnosticCapture diagnostics;
  Fixture f;
  const ViewerScene scene = addFinalCutViewer(f);
  ASSERT_EQ(f.start(finalCutViewerSource(f, scene)), std::nullopt);  // set up at 100
  auto stream = f.desktop.lastStream();
  // The viewer went off screen before its first picture.
  f.desktop.setWindowOnScreen(scene.window, false);
  // Start may fetch content itself, so later counts are taken relative to this.
  const int fetchesAtStart = f.desktop.counters().contentFetches;
  const auto fetches = [&] { return f.desktop.counters().contentFetches - fetchesAtStart; };
  // A search ends asynchronously; the counts are compared once its in-flight flag has cleared.
  const auto settled = [&] {
    ASSERT_TRUE(f.waitUntil([&] { return !f.capture->snapshot().cleanFeedRecoveryInFlight; }));
  };

  tickAt(f, 100.5);
  EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));
  // With no picture, the pause comes 0.6 s after the set-up at 100, and the same tick makes the
  // first search.
  tickAt(f, 100.6);
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), std::vector<bool>{true});
  settled();
  EXPECT_EQ(fetches(), 1);
  // Stays inside the second after the search at 100.6. The bound is 101.55 and not 101.6 so that
  // rounding in the sum cannot add the tick that is due to search.
  for (double now = 100.7; now < 101.55; now += 0.1) tickAt(f, now);
  settled();
  EXPECT_EQ(fetches(), 1);
  // Exactly one second after the first search.
  tickAt(f, 101.6);
  settled();
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(f.desktop.counters().filterUpdates, 0);  // nothing to switch to

  // Final Cut Pro opens its viewer again as a new window: the next search switches to it.
  const uint32_t reopened = f.desktop.addWindow(scene.pid, "Video: Project", kViewerDisplay);
  f.desktop.setWindowPainter(reopened, paintedPicture(grey(22), Rect(0, 0.05, 1, 0.9)));
  tickAt(f, 102.6);
  settled();
  EXPECT_EQ(fetches(), 3);
  // The stream is the one made at start: the switch changes its filter and does not replace it.
  EXPECT_EQ(capturedWindow(*stream), reopened);
  EXPECT_EQ(diagnostics.linesTagged("VORNE_EXTERNAL_VIEWER_RECOVER"),
            std::vector<std::string>{"VORNE_EXTERNAL_VIEWER_RECOVER editor=finalCut window=" +
                                     std::to_string(reopened)});
  // After a switch the next search waits two seconds.
  tickAt(f, 104.5);
  settled();
  EXPECT_EQ(fetches(), 3);
  // Two seconds after the switch at 102.6; the tick at 104.5 was 0.1 s short.
  tickAt(f, 104.6);
  settled();
  EXPECT_EQ(fetches(), 4);

  // Its picture ends the pause, and the searching with it.
  deliverAt(f, *stream, 104.7);
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true, false}));
  // Runs past 106.6, when even a two-second wait from the search at 104.6 would be over.
  for (double now = 104.8; now < 107; now += 0.2) tickAt(f, now);
  settled();
  EXPECT_EQ(fetches(), 4);
}

TEST(ExternalViewerSource, FailedViewerSwitchIsPrintedAndCountsAsAnAttempt) {
  DiagnosticCapture diagnostics;
  Fixture f;
  const ViewerScene scene = addCleanFeed(f, "com.adobe.PremierePro");
  ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::premiere, scene)), std::nullopt);
  auto stream = f.desktop.lastStream();
  // A picture comes first, so the pause that follows is due to the blank frame and not to a
  // missing first picture.
  deliverAt(f, *stream, 100.1);
  // The output is withdrawn: the source pauses and the window is searched for.
  deliverAt(f, *stream, 100.2, FrameStatus::blank);
  ASSERT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true}));
  // Set up after the pause, so it meets the update that the search at 100.3 asks for. The search
  // names the same window that was already captured.
  f.desktop.failNextFilterUpdate(PlatformError{"无法切换采集内容", ""});
  tickAt(f, 100.3);
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->snapshot().cleanFeedRecoveryInFlight; }));
  EXPECT_EQ(diagnostics.linesTagged("VORNE_PREMIERE_RECOVER"),
            std::vector<std::string>{"VORNE_PREMIERE_RECOVER filter error=无法切换采集内容"});
  EXPECT_EQ(diagnostics.linesTagged("VORNE_EXTERNAL_VIEWER_RECOVER"),
            std::vector<std::string>{"VORNE_EXTERNAL_VIEWER_RECOVER editor=premiere window=" +
                                     std::to_string(scene.window)});
  // 100.3 plus two seconds: a failed switch delays the next search as long as a successful one.
  EXPECT_NEAR(f.state().cleanFeedRecoveryAt, 102.3, 1e-9);
  // The failure is printed but does not reach onError, so the capture is not reported as broken.
  EXPECT_TRUE(f.onQueue([&] { return f.errors.empty(); }));
}

// The times follow from the pause at 101: the switch to the window comes 0.35 s later, at 101.35,
// and without a picture there the display returns 1.2 s after that, at 102.55. The switch is used
// up by then, even if the source resumes and pauses again.
TEST(ExternalViewerSource, ResolveSwitchesToItsWindowOnceAndBackToTheDisplay) {
  Fixture f;
  const ViewerScene scene = addCleanFeed(f, "com.blackmagic-design.DaVinciResolve");
  ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::resolve, scene)), std::nullopt);
  auto stream = f.desktop.lastStream();
  deliverAt(f, *stream, 100.1);
  ASSERT_FALSE(capturedWindow(*stream));

  // The display shows nothing of Resolve (its window left it): paused at 101.
  f.desktop.setWindowFrame(scene.window, Rect(0, 0, 1440, 900));
  deliverAt(f, *stream, 101);
  ASSERT_EQ(f.onQueue([&] { return f.paused; }), std::vector<bool>{true});
  tickAt(f, 101.34);
  EXPECT_EQ(f.desktop.counters().filterUpdates, 0);
  tickAt(f, 101.35);
  EXPECT_EQ(capturedWindow(*stream), scene.window);
  // The time for the way back is set once the switch has completed, which may be after the tick
  // returns.
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().restoreDisplayAt.has_value(); }));
  EXPECT_NEAR(*f.state().restoreDisplayAt, 102.55, 1e-9);
  tickAt(f, 102.54);
  EXPECT_EQ(capturedWindow(*stream), scene.window);
  tickAt(f, 102.55);
  EXPECT_FALSE(capturedWindow(*stream));
  ASSERT_TRUE(stream->filter().displayContent());
  // One update to the window and one back to the display.
  EXPECT_EQ(f.desktop.counters().filterUpdates, 2);

  // Back on the display, resumed, paused again: no second switch.
  f.desktop.setWindowFrame(scene.window, kCleanFeedDisplay);
  deliverAt(f, *stream, 103);
  f.desktop.setWindowFrame(scene.window, Rect(0, 0, 1440, 900));
  deliverAt(f, *stream, 104);
  ASSERT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true, false, true}));
  // Goes far beyond 104.35, when a second switch would be due after the pause at 104.
  for (double now = 104.1; now < 107; now += 0.1) tickAt(f, now);
  EXPECT_EQ(f.desktop.counters().filterUpdates, 2);
}

TEST(ExternalViewerSource, ResolveThatResumesOnItsWindowStaysThere) {
  Fixture f;
  const ViewerScene scene = addCleanFeed(f, "com.blackmagic-design.DaVinciResolve");
  ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::resolve, scene)), std::nullopt);
  auto stream = f.desktop.lastStream();
  deliverAt(f, *stream, 100.1);
  // The blank frame pauses the source while the window stays in place, so it can still deliver a
  // picture after the switch.
  deliverAt(f, *stream, 101, FrameStatus::blank);
  tickAt(f, 101.4);
  ASSERT_EQ(capturedWindow(*stream), scene.window);
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().restoreDisplayAt.has_value(); }));
  // Arrives before the return to the display due at 102.6, and cancels it.
  deliverAt(f, *stream, 101.5);  // the window's own picture
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.state().restoreDisplayAt.has_value());
  // Ticks past 102.6 to show that the cancelled return does not happen later.
  for (double now = 101.6; now < 104; now += 0.2) tickAt(f, now);
  EXPECT_EQ(capturedWindow(*stream), scene.window);
  EXPECT_EQ(f.desktop.counters().filterUpdates, 1);
}

TEST(ExternalViewerSource, ResolveWithoutASingleWindowNeverSwitches) {
  struct Case {
    const char* name;
    int fullScreenWindows;
    bool failSwitch;
  };
  const Case cases[] = {
      {"two full-screen windows", 2, false},
      {"a switch that fails", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const ViewerScene scene =
        addCleanFeed(f, "com.blackmagic-design.DaVinciResolve", c.fullScreenWindows);
    ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::resolve, scene)), std::nullopt);
    auto stream = f.desktop.lastStream();
    // Waits for the first filter update, which is the switch itself, since start makes none.
    if (c.failSwitch) f.desktop.failNextFilterUpdate(PlatformError{"无法切换采集内容", ""});
    deliverAt(f, *stream, 100.1, FrameStatus::blank);
    for (double now = 100.2; now < 104; now += 0.1) tickAt(f, now);
    f.state();
    // A failed update is counted too. One in almost four seconds of ticks means that the failed
    // switch is not tried again.
    EXPECT_EQ(f.desktop.counters().filterUpdates, c.failSwitch ? 1 : 0);
    EXPECT_FALSE(capturedWindow(*stream));
    // The display was not left, so there is no return to plan.
    EXPECT_FALSE(f.state().restoreDisplayAt.has_value());
  }
}

// Resolve's timeline size through a fake `fuscript` that runs the real script against a
// stand-in for Resolve's API, reading the timeline from a file the test rewrites.
class ResolvePictureHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, then with an empty
    // `timeline`.
    if (::access("/usr/bin/lua5.4", X_OK) != 0) GTEST_SKIP() << "lua5.4 is missing";
    // The process id keeps test processes running at the same time from sharing one file.
    timeline = fs::temp_directory_path() / ("vorne-timeline-" + std::to_string(::getpid()));
    // Written before a capture can launch the tool, so its first read finds an entry.
    setTimeline("1920x1080");
    ::setenv("VORNE_STUB_TIMELINE_FILE", timeline.c_str(), 1);
    ::setenv("VORNE_PICTURE_POLL_SECONDS", "0.05", 1);
    Capture::Options options;
    options.pictureObservation.fuscriptPath = VORNE_FAKE_FUSCRIPT;
    options.pictureObservation.scriptPath = VORNE_RESOLVE_SCRIPT;
    // Replaces the clock, tick timer and encoder settings of `options` by the fixture's, so the
    // two script paths are what this test really chooses.
    recreateCapture(f, options);
  }
  void TearDown() override {
    ::unsetenv("VORNE_STUB_TIMELINE_FILE");
    ::unsetenv("VORNE_PICTURE_POLL_SECONDS");
    // The error is dropped because the file may not exist, for example after a skip.
    std::error_code ignored;
    fs::remove(timeline, ignored);
  }
  void setTimeline(const std::string& entry) {
    // Written beside the real file and then renamed over it. The rename is atomic within one
    // directory, so the polling script sees the old entry or the new one, not half of one.
    const fs::path side = timeline.string() + ".new";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the rename.
    std::ofstream(side) << entry << "\n";
    fs::rename(side, timeline);
  }

  // Declared before the fixture and so destroyed after it, which keeps it in place while the
  // capture shuts down.
  DiagnosticCapture diagnostics;
  Fixture f;
  fs::path timeline;
};

TEST_F(ResolvePictureHook, FramesCarryTheTimelineSizeAndStopEndsTheTool) {
  const ViewerScene scene = addCleanFeed(f, "com.blackmagic-design.DaVinciResolve");
  ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::resolve, scene)), std::nullopt);
  EXPECT_TRUE(f.state().hasPictureObservation);
  f.capture->setStreaming(true, true);
  auto stream = f.desktop.lastStream();
  deliverAt(f, *stream, 100.1);
  // The tool polls in real time, not on the test's clock, so its size has to be waited for.
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().pictureSize == Size{1920, 1080}; }));
  tickAt(f, 100.2);
  f.settle();
  auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pictureWidth, 1920);
  EXPECT_EQ(frames[0].pictureHeight, 1080);
  // The tick that sent the frame has used up the change; the next new size sets the flag again.
  EXPECT_FALSE(f.state().pictureChanged);

  setTimeline("3840x2160");
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().pictureSize == Size{3840, 2160}; }));
  EXPECT_TRUE(f.state().pictureChanged);
  // No new frame is delivered by the stream: the changed size alone makes this tick send one.
  tickAt(f, 100.3);
  f.settle();
  frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pictureWidth, 3840);
  EXPECT_EQ(frames[0].pictureHeight, 2160);
  // The size travels only in the frames: the whole surface is sent, nothing is announced.
  const auto s = f.state();
  EXPECT_EQ(s.crop, Rect(0, 0, 1, 1));
  EXPECT_EQ(frames[0].width, 1920);
  EXPECT_TRUE(f.onQueue([&] { return f.resolutions.empty() && f.framings.empty(); }));

  const auto launches = diagnostics.linesTagged("VORNE_PICTURE_HELPER");
  // Both sizes came from a single launch; a new timeline size does not restart the tool.
  ASSERT_EQ(launches.size(), 1u);
  // The process id is the number after the first '=' of the printed line.
  const pid_t pid = pid_t(std::stol(launches[0].substr(launches[0].find('=') + 1)));
  EXPECT_EQ(f.stop(), std::nullopt);
  EXPECT_FALSE(f.state().hasPictureObservation);
  // An ended process keeps its /proc entry until its parent has reaped it, so this checks both the
  // end and the reaping.
  EXPECT_TRUE(f.waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_FALSE(f.state().pictureSize.has_value());
}

// The script paths are configured here as well, so the editor is what decides that no tool is
// launched.
TEST_F(ResolvePictureHook, OnlyResolveSourcesRunTheObserver) {
  const ViewerScene scene = addCleanFeed(f, "com.adobe.PremierePro");
  ASSERT_EQ(f.start(cleanFeedSource(f, MonitorEditor::premiere, scene)), std::nullopt);
  EXPECT_FALSE(f.state().hasPictureObservation);
  EXPECT_TRUE(diagnostics.linesTagged("VORNE_PICTURE_HELPER").empty());
}
