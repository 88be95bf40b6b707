// The sources the host model captures: the Jianying player window, the Final Cut Pro
// viewer and the clean feeds of Premiere Pro and DaVinci Resolve.
#include <gtest/gtest.h>

#include "capture/SourceSetup.h"
#include "platform/Diagnostics.h"
#include "tests/analysis/FrameDrawing.h"
#include "tests/capture/CaptureFixture.h"
#include "tests/capture/ExternalViewerScenes.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

using Fixture = CaptureFixture;

// Rectangles are fractions of the captured surface, so 1e-9 of a 1920 pixel width is about two
// millionths of a pixel. That leaves room for floating-point noise but not for an edge that is off
// by one pixel.
constexpr double kTolerance = 1e-9;

// Checks the four components separately and without aborting, so one failed run shows every edge
// that is wrong. Failures are reported at these lines; the caller's SCOPED_TRACE tells which case
// they belong to.
void expectRect(const Rect& actual, const Rect& expected) {
  EXPECT_NEAR(actual.origin.x, expected.origin.x, kTolerance);
  EXPECT_NEAR(actual.origin.y, expected.origin.y, kTolerance);
  EXPECT_NEAR(actual.size.width, expected.size.width, kTolerance);
  EXPECT_NEAR(actual.size.height, expected.size.height, kTolerance);
}

// The picture colour in limited-range luma (BT.709): 16 + 219 × (0.2126 R + 0.7152 G +
// 0.0722 B) / 255 for (200, 120, 40).
constexpr int kPictureLuma = 129;

// Picks the scene in makeScene and the expectations in the tests. Premiere and Resolve share one
// scene layout and differ in the owning application, what the window shows and the editor named in
// the source.
enum class Kind { jianying, finalCut, premiere, resolve };

// One editor's surface on the simulated desktop and the source the host model makes of it.
struct Scene {
  // The identifiers the simulated desktop handed out, kept so that a test can compare them with
  // the stream's filter and the capture's snapshot.
  int32_t pid = 0;
  uint32_t window = 0;
  // Stays 0 for Jianying, whose scene adds no display and is captured by window alone.
  uint32_t display = 0;
  // Every case of makeScene assigns this; the initial value just lets a Scene be constructed
  // before its case has run.
  MonitorSource source{"", "", MonitorSource::Input::pattern(), MonitorEditor::resolve};
};

// Jianying: a 1280 × 720 player with a 1024 × 576 picture between the toolbars. Final Cut
// Pro: a 1600 × 1000 viewer filling a second display, a 1600 × 900 picture on grey 22.
// Premiere Pro: a 9:16 picture 608 wide between black bars on a 1920 × 1080 display.
// Resolve: its output fills the display.
Scene makeScene(Fixture& f, Kind kind) {
  // Each case builds the desktop first and the source last, because the records a source holds are
  // looked up in the shareable content fetched at that moment. A window or display added
  // afterwards would not be found, and the lookup would add a test failure.
  Scene scene;
  switch (kind) {
    case Kind::jianying: {
      scene.pid = f.desktop.addApplication("com.lemon.lvpro", "JianyingPro");
      scene.window = f.desktop.addWindow(scene.pid, "Player", Rect(100, 50, 1280, 720));
      // The insets are fractions of the window: 0.1 leaves 128 points at the left and 72 at the
      // top, and 0.8 gives the 1024 × 576 picture.
      f.desktop.setWindowPainter(scene.window,
                                 paintedPicture(kPlayerGrey, Rect(0.1, 0.1, 0.8, 0.8)));
      scene.source = MonitorSource::jianyingPlayer(f.windowRecord(scene.window));
      break;
    }
    case Kind::finalCut: {
      // The main display is 1440 wide, so the second one starts at x = 1440. The viewer window has
      // the same frame as that display, which the viewer check needs: a window covering half of it
      // is refused.
      f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
      scene.display = f.desktop.addDisplay(Rect(1440, 0, 1600, 1000));
      scene.pid = f.desktop.addApplication("com.apple.FinalCut", "Final Cut Pro");
      scene.window = f.desktop.addWindow(scene.pid, "Video: Project", Rect(1440, 0, 1600, 1000));
      // 0.05 of 1000 rows leaves 50 grey rows above the picture and 50 below it, with 900 between
      // them.
      f.desktop.setWindowPainter(scene.window, paintedPicture(grey(22), Rect(0, 0.05, 1, 0.9)));
      // The last flag says that this is not the host's own virtual display. On such a display an
      // untitled window is refused, so the window above has to carry its "Video: " title.
      const FinalCutRoute::Display route{scene.display, Rect(1440, 0, 1600, 1000), false, false};
      scene.source = MonitorSource::finalCutViewer(f.windowRecord(scene.window), route);
      break;
    }
    case Kind::premiere:
    case Kind::resolve: {
      f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
      scene.display = f.desktop.addDisplay(Rect(1440, 0, 1920, 1080), false, kCleanFeedName);
      const bool premiere = kind == Kind::premiere;
      scene.pid = f.desktop.addApplication(premiere ? "com.adobe.PremierePro.24"
                                                    : "com.blackmagic-design.DaVinciResolve");
      // Untitled and exactly as large as the display, as the clean-feed output is here; the source
      // below is made from the display and the application, not from this window.
      scene.window = f.desktop.addWindow(scene.pid, "", Rect(1440, 0, 1920, 1080));
      // The Premiere picture is centred: 656 + 608 + 656 = 1920, at the full height of 1080.
      // Resolve's picture covers the whole window, so no black is left to crop.
      f.desktop.setWindowPainter(
          scene.window, premiere ? paintedPicture(kBlack, Rect(656.0 / 1920, 0, 608.0 / 1920, 1))
                                 : paintedPicture(kBlack, Rect(0, 0, 1, 1)));
      // Only the editor's own process is passed, which is why the Resolve case later expects
      // exactly one included application in the stream's filter.
      scene.source = MonitorSource::cleanFeed(
          premiere ? MonitorEditor::premiere : MonitorEditor::resolve,
          f.displayRecord(scene.display), f.applicationRecords({scene.pid}));
      break;
    }
  }
  return scene;
}

}  // namespace

// A 4K clean feed is shrunk once, on capture, to the encoder's size; sources whose framing
// is measured on the buffer keep the buffer they started with.
TEST(CaptureSources, AWholePictureLargerThanTheBufferIsCapturedAtTheEncodersSize) {
  struct Case {
    const char* name;
    Kind kind;
    StreamQuality quality;
    int width, height;  // the buffer once the capture settles
  } cases[] = {
      {"resolve", Kind::resolve, StreamQuality::balanced, 1920, 1080},
      {"resolve light", Kind::resolve, StreamQuality::light, 1920, 1080},  // 2:1 at most
      {"premiere", Kind::premiere, StreamQuality::balanced, 2560, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
    const uint32_t display = f.desktop.addDisplay(Rect(1440, 0, 3840, 2160), false, kCleanFeedName);
    const bool premiere = c.kind == Kind::premiere;
    const int32_t pid = f.desktop.addApplication(premiere ? "com.adobe.PremierePro.24"
                                                          : "com.blackmagic-design.DaVinciResolve");
    const uint32_t window = f.desktop.addWindow(pid, "", Rect(1440, 0, 3840, 2160));
    f.desktop.setWindowPainter(window, paintedPicture(kBlack, Rect(0, 0, 1, 1)));
    f.capture->setQuality(c.quality);
    ASSERT_EQ(f.start(MonitorSource::cleanFeed(
                  premiere ? MonitorEditor::premiere : MonitorEditor::resolve,
                  f.displayRecord(display), f.applicationRecords({pid}))),
              std::nullopt);
    auto stream = f.desktop.lastStream();
    ASSERT_TRUE(stream);
    const Size expected{double(c.width), double(c.height)};
    EXPECT_TRUE(
        f.waitUntil([&] { return f.capture->snapshot().configuredBufferSize == expected; }));
    EXPECT_EQ(stream->configuration().width, c.width);
    EXPECT_EQ(stream->configuration().height, c.height);
    // Back to balanced from light, or any other level: the same buffer.
    f.capture->setQuality(StreamQuality::ultra);
    EXPECT_TRUE(
        f.waitUntil([&] { return f.capture->snapshot().configuredBufferSize == expected; }));
    EXPECT_EQ(stream->configuration().width, c.width);
  }
}

// Starts each kind of source on a fresh desktop and checks two things: the configuration and
// filter the stream received, and the snapshot fields the capture keeps about its source. No frame
// is delivered, so everything checked here is settled by the start alone.
TEST(CaptureSources, EachInputKindConfiguresItsFilterSizeAndBackground) {
  struct Case {
    const char* name;
    Kind kind;
    double pixelsPerPoint;
    int width, height;  // configured
    bool windowFilter;
    CaptureBackground background;
    CaptureResolution resolution;
  };
  // Windows are captured at their own pixels (points times the desktop scale), displays
  // and the Final Cut Pro viewer at their size in points.
  const Case cases[] = {
      {"jianying", Kind::jianying, 1, 1280, 720, true, CaptureBackground::opaqueBlack,
       CaptureResolution::best},
      {"jianying scaled", Kind::jianying, 2, 2560, 1440, true, CaptureBackground::opaqueBlack,
       CaptureResolution::best},
      {"final cut", Kind::finalCut, 1, 1600, 1000, true, CaptureBackground::transparent,
       CaptureResolution::automatic},
      {"final cut scaled", Kind::finalCut, 2, 1600, 1000, true, CaptureBackground::transparent,
       CaptureResolution::automatic},
      // Premiere Pro's single full-screen window is captured on its own.
      {"premiere", Kind::premiere, 1, 1920, 1080, true, CaptureBackground::transparent,
       CaptureResolution::automatic},
      {"resolve scaled", Kind::resolve, 2, 1920, 1080, false, CaptureBackground::transparent,
       CaptureResolution::automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Set before the scene is built and the capture started, so both work at the case's scale.
    f.desktop.setPixelsPerPoint(c.pixelsPerPoint);
    const Scene scene = makeScene(f, c.kind);
    // The fixture's clock begins at 100. Moving it to 250 just before the start makes the
    // started-at fields below prove that they hold the time of the start and not that of the
    // capture's creation.
    f.clock.set(250);
    ASSERT_EQ(f.start(scene.source), std::nullopt);
    auto stream = f.desktop.lastStream();
    ASSERT_TRUE(stream);
    const StreamConfiguration configuration = stream->configuration();
    EXPECT_EQ(configuration.width, c.width);
    EXPECT_EQ(configuration.height, c.height);
    EXPECT_EQ(configuration.backgroundColor, c.background);
    EXPECT_EQ(configuration.captureResolution, c.resolution);
    EXPECT_EQ(configuration.queueDepth, 4);
    EXPECT_FALSE(configuration.showsCursor);
    EXPECT_TRUE(stream->isRunning());

    const ContentFilter filter = stream->filter();
    // The filter is either a single window or a display restricted to applications. Premiere is
    // given as a clean feed on a display, yet its stream must be filtered to its one window;
    // Resolve keeps the display. The ASSERTs come first because the lines after them dereference
    // the result.
    if (c.windowFilter) {
      ASSERT_TRUE(filter.window());
      EXPECT_EQ(filter.window()->window->windowID, scene.window);
    } else {
      ASSERT_TRUE(filter.displayContent());
      EXPECT_EQ(filter.displayContent()->display->displayID, scene.display);
      ASSERT_EQ(filter.displayContent()->includedApplications.size(), 1u);
      EXPECT_EQ(filter.displayContent()->includedApplications[0]->processID, scene.pid);
    }

    // What the later source checks read.
    const Capture::Snapshot s = f.state();
    EXPECT_TRUE(s.hasStream);
    EXPECT_EQ(s.configuredBufferSize, (Size{double(c.width), double(c.height)}));
    switch (c.kind) {
      case Kind::jianying:
        EXPECT_FALSE(s.cleanFeed);
        // Window sizes are kept in points at either scale: in the scaled case the buffer is 2560 ×
        // 1440, but both sizes here remain 1280 × 720.
        EXPECT_EQ(s.jianyingWindowSize, (Size{1280, 720}));
        EXPECT_EQ(s.configuredWindowSize, (Size{1280, 720}));
        EXPECT_EQ(s.playerWindowID, scene.window);
        EXPECT_EQ(s.playerPID, scene.pid);
        EXPECT_EQ(s.playerTitle, "Player");
        EXPECT_EQ(s.jianyingStartedAt, 250);
        EXPECT_FALSE(s.externalViewerEditor.has_value());
        break;
      case Kind::finalCut:
        // The clean-feed flag is set for the Final Cut Pro viewer as well, so by itself it does
        // not tell a viewer window from a captured display. The display frame, owner and start
        // time below are filled in for it too.
        EXPECT_TRUE(s.cleanFeed);
        EXPECT_FALSE(s.jianyingWindowSize.has_value());
        EXPECT_EQ(s.finalCutWindowHeight, 1000);
        EXPECT_EQ(s.externalViewerEditor, MonitorEditor::finalCut);
        EXPECT_FALSE(s.premiereCleanFeed);
        EXPECT_FALSE(s.finalCutAllowsUntitled);
        EXPECT_EQ(s.cleanFeedDisplayFrame, Rect(1440, 0, 1600, 1000));
        EXPECT_EQ(s.cleanFeedOwnerPIDs, std::set<int32_t>{scene.pid});
        EXPECT_EQ(s.cleanFeedStartedAt, 250);
        EXPECT_FALSE(s.hasDisplayFilter);
        break;
      case Kind::premiere:
      case Kind::resolve:
        EXPECT_TRUE(s.cleanFeed);
        EXPECT_EQ(s.premiereCleanFeed, c.kind == Kind::premiere);
        // Resolve is a clean feed without an external viewer editor; code reading the snapshot has
        // to cope with this being empty while the clean-feed flag is true.
        EXPECT_EQ(s.externalViewerEditor,
                  c.kind == Kind::premiere ? std::optional<MonitorEditor>(MonitorEditor::premiere)
                                           : std::nullopt);
        EXPECT_FALSE(s.finalCutWindowHeight.has_value());
        EXPECT_EQ(s.cleanFeedDisplayFrame, Rect(1440, 0, 1920, 1080));
        EXPECT_EQ(s.cleanFeedOwnerPIDs, std::set<int32_t>{scene.pid});
        EXPECT_EQ(s.cleanFeedStartedAt, 250);
        // Holds for Premiere too, although its stream's own filter was the single window: the
        // display filter is kept beside it.
        EXPECT_TRUE(s.hasDisplayFilter);
        break;
    }
  }
}

// The window record says 1280 × 720 while the window server reports 1440 × 810. The start must
// follow the window server both for the buffer and for the remembered window size; following the
// record would capture the player at a stale size.
TEST(CaptureSources, PlayerSizeComesFromTheWindowServerWhenItKnowsIt) {
  Fixture f;
  const int32_t pid = f.desktop.addApplication("com.lemon.lvpro");
  const uint32_t window = f.desktop.addWindow(pid, std::nullopt, Rect(0, 0, 1280, 720));
  auto source = MonitorSource::jianyingPlayer(f.windowRecord(window));
  // The window has grown since the content snapshot was taken.
  WindowListEntry entry;
  // The entry replaces the window server's answer for this window. It keeps the same number, owner
  // and on-screen state, so that the size is the difference under test.
  entry.number = window;
  entry.ownerPID = pid;
  entry.isOnScreen = true;
  entry.bounds = Rect(0, 0, 1440, 810);
  f.desktop.setWindowInfoOverride(window, entry);
  ASSERT_EQ(f.start(source), std::nullopt);
  EXPECT_EQ(f.desktop.lastStream()->configuration().width, 1440);
  EXPECT_EQ(f.desktop.lastStream()->configuration().height, 810);
  const auto s = f.state();
  EXPECT_EQ(s.jianyingWindowSize, (Size{1440, 810}));
  EXPECT_EQ(s.playerTitle, "");  // an untitled window
}

// Delivers one frame, then ticks by hand. The first tick makes a guess at the picture rectangle,
// the second confirms and reports it, the third must encode the crop alone, and four more must
// report nothing new. Resolve skips the guessing, as its whole surface is the picture.
TEST(CaptureSources, EachSourceFindsItsPictureAndStreamsTheCrop) {
  struct Case {
    const char* name;
    Kind kind;
    double pixelsPerPoint;
    double tickStep;  // seconds between framing checks
    std::optional<Rect> framing;
    Size pictureSize;
    int encodedWidth, encodedHeight;
    const char* formatLine;  // nothing for the sources that print none
  };
  const Case cases[] = {
      {"jianying", Kind::jianying, 1, 0.1, Rect(0.1, 0.1, 0.8, 0.8), Size{1024, 576}, 1024, 576,
       nullptr},
      // Two pixels per point: the player's insets scale with it, the picture is larger
      // than the encoder's box.
      {"jianying scaled", Kind::jianying, 2, 0.1, Rect(0.1, 0.1, 0.8, 0.8), Size{2048, 1152}, 1920,
       1080, nullptr},
      {"final cut", Kind::finalCut, 1, 0.1, Rect(0, 0.05, 1, 0.9), Size{1600, 900}, 1600, 900,
       "VORNE_FCP_FORMAT picture=1600x900"},
      {"premiere", Kind::premiere, 1, 0.3, Rect(656.0 / 1920, 0, 608.0 / 1920, 1), Size{608, 1080},
       608, 1080,
       "VORNE_PREMIERE_FORMAT picture=608x1080 crop=(0.3416666666666667, 0.0, "
       "0.31666666666666665, 1.0)"},
      // Resolve's framing is known from the start: the whole surface, nothing reported.
      {"resolve", Kind::resolve, 1, 0.3, std::nullopt, Size{}, 1920, 1080, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture and therefore destroyed after it, so it outlives the capture
    // whose lines it collects.
    DiagnosticCapture diagnostics;
    Fixture f;
    f.desktop.setPixelsPerPoint(c.pixelsPerPoint);
    const Scene scene = makeScene(f, c.kind);
    ASSERT_EQ(f.start(scene.source), std::nullopt);
    f.capture->setStreaming(true, true);
    auto stream = f.desktop.lastStream();
    stream->deliverFrame();
    // Delivery is not assumed to finish inline. Without this wait the first tick could run before
    // there is a picture to analyse, and the count of sightings would be off by one.
    ASSERT_TRUE(f.waitUntil([&] { return f.frameAvailable == 1; }));

    // A guess is acted on at its second sighting.
    double now = 10;
    f.tick(now);
    if (c.framing) {
      // The callbacks write these lists on the capture queue, so they are read there too, here and
      // below.
      EXPECT_TRUE(f.onQueue([&] { return f.framings.empty(); }));
      if (c.kind == Kind::finalCut) {
        // The viewer streams nothing before its picture rectangle is confirmed.
        f.settle();
        // Empty means something only after settle(): an encode still in flight could otherwise
        // deliver its frame after the check.
        EXPECT_TRUE(f.takeFrames().empty());
      }
      f.tick(now += c.tickStep);
      const auto framings = f.onQueue([&] { return f.framings; });
      ASSERT_EQ(framings.size(), 1u);
      expectRect(framings[0], *c.framing);
      const auto resolutions = f.onQueue([&] { return f.resolutions; });
      ASSERT_EQ(resolutions.size(), 1u);
      // The size is in pixels of the captured buffer, before any scaling for the encoder. For the
      // scaled player 0.8 × 2560 = 2048 and 0.8 × 1440 = 1152.
      EXPECT_EQ(resolutions[0], c.pictureSize);
      const auto s = f.state();
      expectRect(s.crop, *c.framing);
      EXPECT_EQ(s.pictureSize, c.pictureSize);
    }
    // Outside the branch on purpose of order: Resolve has had one tick by now and the others two,
    // and in both cases the encodes must be back before the frames are taken.
    f.settle();
    // The frame of the tick that confirmed the rectangle is already the crop, as a keyframe.
    const auto atFraming = f.takeFrames();
    ASSERT_FALSE(atFraming.empty());
    // The last frame is the one to check, since sources that stream before their rectangle is
    // confirmed may have produced an earlier frame of the whole surface.
    EXPECT_TRUE(atFraming.back().key);
    EXPECT_EQ(atFraming.back().width, c.encodedWidth);
    // Drops the pictures coded so far, so that the count further down covers the next tick's
    // encode.
    f.takeCoded();

    // The next encode is the crop alone: a keyframe of the picture's own size, every pixel
    // the picture's colour.
    f.tick(now += c.tickStep);
    f.settle();
    const auto frames = f.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, c.encodedWidth);
    EXPECT_EQ(frames[0].height, c.encodedHeight);
    if (c.framing) {
      // A frame carries the picture's own size next to the encoded one. They differ for the scaled
      // player: 2048 × 1152 is encoded as 1920 × 1080, a factor of 0.9375 on both sides.
      EXPECT_EQ(frames[0].pictureWidth, int(c.pictureSize.width));
      EXPECT_EQ(frames[0].pictureHeight, int(c.pictureSize.height));
    } else {
      EXPECT_FALSE(frames[0].pictureWidth.has_value());
      EXPECT_TRUE(f.onQueue([&] { return f.framings.empty(); }));
    }
    // (A picture of the encoder that the crop replaced may still reach its codec late.)
    int cropped = 0;
    for (const CodedPicture& picture : f.takeCoded()) {
      if (picture.width != c.encodedWidth || picture.height != c.encodedHeight) continue;
      ++cropped;
      // Minimum and maximum together cover every pixel. A strip of Premiere's black bars left
      // inside the crop would pull the minimum from 129 towards 16, even if it were a single
      // column.
      EXPECT_NEAR(picture.minLuma, kPictureLuma, 2);
      EXPECT_NEAR(picture.maxLuma, kPictureLuma, 2);
    }
    EXPECT_EQ(cropped, 1);

    // A stable picture is not reported again.
    for (int i = 0; i < 4; ++i) f.tick(now += c.tickStep);
    // Still the one report from the confirming tick, or none for Resolve.
    EXPECT_EQ(f.onQueue([&] { return f.framings.size(); }), c.framing ? 1u : 0u);
    // Comparing the whole list also proves that the format line is printed once, not once per
    // tick.
    if (c.formatLine) {
      EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{c.formatLine});
    } else {
      // (Resolve's picture-size observer may say that Resolve's tool is not installed.)
      for (const std::string& line : diagnostics.lines())
        EXPECT_EQ(line.rfind("VORNE_PICTURE_HELPER ", 0), 0u) << line;
    }
  }
}

// Calls the size and format functions directly, without a capture. A crop is a fraction of the
// buffer: 1000.5 / 1920 of 1920 is 1000.5 and rounds up to 1001, and 0.4995 rounds down to 0. With
// a width of 0.8 - 1e-12 the product lies just below 1536, where cutting off the fraction would
// give 1535.
TEST(CaptureSources, FramedPictureSizesAreWholePixelsRoundedHalfAway) {
  struct Case {
    Rect crop;
    int width, height;  // of the buffer
    Size picture;
    const char* formatLine;
  };
  const Case cases[] = {
      {Rect(0.1, 0.1, 0.8, 0.8), 1920, 1080, Size{1536, 864}, "VORNE_FCP_FORMAT picture=1536x864"},
      {Rect(0, 0.05, 1, 0.9), 1600, 1000, Size{1600, 900}, "VORNE_FCP_FORMAT picture=1600x900"},
      // A detected edge a hair inside a pixel boundary still makes the whole pixel.
      {Rect(0.1, 0.1, 0.8 - 1e-12, 0.8 - 1e-12), 1920, 1080, Size{1536, 864},
       "VORNE_FCP_FORMAT picture=1536x864"},
      {Rect(0, 0, 1000.5 / 1920, 0.4995 / 1080), 1920, 1080, Size{1001, 0},
       "VORNE_FCP_FORMAT picture=1001x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formatLine);
    const Size picture = framedPictureSize(c.crop, c.width, c.height);
    EXPECT_EQ(picture, c.picture);
    EXPECT_EQ(finalCutFormatLine(picture), c.formatLine);
  }
}

// Once a rectangle is confirmed, a different guess must stop the stream until it has been seen
// twice. Otherwise the new picture would go out under the old crop.
TEST(CaptureSources, FinalCutHoldsBackFramesWhileTheNewestGuessDiffers) {
  DiagnosticCapture diagnostics;
  Fixture f;
  const Scene scene = makeScene(f, Kind::finalCut);
  ASSERT_EQ(f.start(scene.source), std::nullopt);
  f.capture->setStreaming(true, true);
  auto stream = f.desktop.lastStream();
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.frameAvailable == 1; }));
  // Two ticks confirm the 16:9 rectangle, which is the starting point the rest of the test needs.
  // Tick times are passed in by hand and are separate from the manual clock that stamps the input
  // frames.
  f.tick(10);
  f.tick(10.1);
  ASSERT_EQ(f.onQueue([&] { return f.framings.size(); }), 1u);

  // The project turns 4:3: a 1253 × 940 picture, a different rectangle not confirmed yet.
  const Rect fourThree(173.0 / 1600, 0.03, 1253.0 / 1600, 0.94);
  // 1253 / 940 is 4:3. The picture now has grey at its sides, 173 columns on the left and 174 on
  // the right, and spans rows 30 to 970. The old crop, rows 50 to 950 at full width, would cut off
  // 20 rows at either end and show the grey.
  f.desktop.setWindowPainter(scene.window, paintedPicture(grey(22), fourThree));
  f.clock.set(200);
  stream->deliverFrame();
  // The new clock value identifies the repainted frame: an input time of 200 cannot belong to the
  // first one, which arrived while the clock stood at 100.
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().lastInputTime == 200.0; }));
  f.settle();
  // Discards what the two confirming ticks encoded, so that any frame found after the next tick
  // was produced while the guess was open.
  f.takeFrames();
  f.tick(10.4);
  EXPECT_TRUE(f.state().finalCutAwaitingStableFraming);
  f.settle();
  // The tick had a fresh picture and streaming was on, so an empty list here means the frame was
  // held back and is not merely late.
  EXPECT_TRUE(f.takeFrames().empty());
  // Seen again: confirmed, and frames of the new picture follow.
  f.tick(10.7);
  const auto s = f.state();
  EXPECT_FALSE(s.finalCutAwaitingStableFraming);
  expectRect(s.crop, fourThree);
  EXPECT_EQ(s.pictureSize, (Size{1253, 940}));
  f.settle();
  const auto frames = f.takeFrames();
  // One frame for the confirming tick and none for the held one. It is a keyframe and already
  // carries the size of the new picture.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].pictureWidth, 1253);
  EXPECT_EQ(frames[0].pictureHeight, 940);
}

// A clean-feed display on which the application shows nothing yields transparent pictures. They
// must pause the source instead of being shown, the pause must be reported once however many
// arrive, and the first visible picture must lift it.
TEST(CaptureSources, CleanFeedWithoutVisibleContentPausesAndResumes) {
  Fixture f;
  f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
  const uint32_t display = f.desktop.addDisplay(Rect(1440, 0, 1920, 1080));
  const int32_t pid = f.desktop.addApplication("com.blackmagic-design.DaVinciResolve");
  // Resolve's own window sits on the main display: the clean-feed display shows nothing.
  f.desktop.addWindow(pid, "DaVinci Resolve", Rect(0, 0, 1440, 900));
  ASSERT_EQ(f.start(MonitorSource::cleanFeed(MonitorEditor::resolve, f.displayRecord(display),
                                             f.applicationRecords({pid}))),
            std::nullopt);
  auto stream = f.desktop.lastStream();
  f.clock.set(300);
  stream->deliverFrame();
  stream->deliverFrame();
  // Waits for both transparent samples, since the point is that the second one adds no further
  // pause to the list.
  ASSERT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered == 2; }));
  ASSERT_TRUE(f.waitUntil([&] { return f.paused == std::vector<bool>{true}; }));
  // The result is dropped: this pass through the capture queue lets work queued ahead of it finish
  // before the state that is checked is read.
  f.state();
  auto s = f.state();
  EXPECT_TRUE(s.sourcePaused);
  EXPECT_FALSE(s.hasCurrent);  // a transparent picture is never shown
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 0);

  // The output appears on the display: one resume, and the picture is used.
  const uint32_t output = f.desktop.addWindow(pid, std::nullopt, Rect(1440, 0, 1920, 1080));
  // The window covers the clean-feed display exactly, so the next frame has visible content
  // although the stream and its filter are unchanged.
  f.desktop.setWindowPainter(output, sim::solidPainter(40, 120, 200));
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.paused.size() == 2; }));
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), (std::vector<bool>{true, false}));
  s = f.state();
  EXPECT_FALSE(s.sourcePaused);
  EXPECT_TRUE(s.hasCurrent);
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 1);

  // A blank status pauses it again; frameAvailable stays at one.
  stream->deliverFrame(FrameStatus::blank);
  // The list is now true, false, true: changes are reported, not the state of every frame.
  ASSERT_TRUE(f.waitUntil([&] { return f.paused.size() == 3; }));
  EXPECT_TRUE(f.state().sourcePaused);
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 1);
}

// Runs the same start with one property of the window or display varied at a time. A refused
// window must be turned down before a stream is made and must leave the snapshot as if nothing had
// been started.
TEST(CaptureSources, FinalCutViewerChecksRefuseWindowsThatAreNotTheViewer) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    std::optional<std::string> title;
    // Compared with the route's display, which is 1600 × 1000 at x = 1440; the 800 wide window is
    // refused for covering half of it.
    Rect frame;
    bool onScreen;
    bool onOwnDisplay;  // the route's display is the host's virtual display
    bool accepted;
  };
  const Rect displayFrame(1440, 0, 1600, 1000);
  const Case cases[] = {
      {"the viewer", "com.apple.FinalCut", "Video: Project", displayFrame, true, false, true},
      {"the app store build", "com.apple.FinalCutApp", "视频：项目", displayFrame, true, false,
       true},
      {"another owner", "com.example.player", "Video: Project", displayFrame, true, false, false},
      {"no bundle identifier", std::nullopt, "Video: Project", displayFrame, true, false, false},
      {"off screen", "com.apple.FinalCut", "Video: Project", displayFrame, false, false, false},
      {"not a viewer title", "com.apple.FinalCut", "Browser", displayFrame, true, false, false},
      {"half the display", "com.apple.FinalCut", "Video: Project", Rect(1440, 0, 800, 1000), true,
       false, false},
      {"untitled on a real display", "com.apple.FinalCut", std::nullopt, displayFrame, true, false,
       false},
      {"untitled on the own display", "com.apple.FinalCut", std::nullopt, displayFrame, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const uint32_t display = f.desktop.addDisplay(displayFrame);
    const int32_t pid = f.desktop.addApplication(c.bundle);
    const uint32_t window = f.desktop.addWindow(pid, c.title, c.frame, c.onScreen);
    const FinalCutRoute::Display route{display, displayFrame, false, c.onOwnDisplay};
    // The off-screen window is still present in the shareable content, or windowRecord() would add
    // a failure; so it is the start that refuses it.
    const auto error = f.start(MonitorSource::finalCutViewer(f.windowRecord(window), route));
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt);
      // This follows the display, not the title: the titled viewers on a real display are accepted
      // with the flag off.
      EXPECT_EQ(f.state().finalCutAllowsUntitled, c.onOwnDisplay);
      continue;
    }
    EXPECT_EQ(error, kFinalCutViewerNotFound);
    EXPECT_EQ(f.desktop.counters().streamsMade, 0);
    const auto s = f.state();
    EXPECT_FALSE(s.hasStream);
    EXPECT_FALSE(s.cleanFeed);
    EXPECT_FALSE(s.finalCutWindowHeight.has_value());
  }
}

// Fails the start at three points: when the output is added, when the stream starts, and when the
// window no longer exists. The outcome must be the same each time: the error reaches the caller,
// and no stream or timer remains.
TEST(CaptureSources, FailedStartsLeaveNoStreamAndNoTimer) {
  enum class Failure { addOutput, startCapture, windowGone };
  for (Failure failure : {Failure::addOutput, Failure::startCapture, Failure::windowGone}) {
    // The trace prints the enumerator's number: 0 for addOutput, 1 for startCapture, 2 for
    // windowGone.
    SCOPED_TRACE(int(failure));
    Fixture f;
    // Replaces the fixture's capture, which was created with its tick timer off. The callbacks and
    // the recording encoder were set up on the replaced one, so the fixture's lists stay empty
    // here; the fixture's destructor stops the new capture.
    Capture::Options options;
    options.clock = f.clock.clock();
    // The real tick timer: a failed start must not leave one running.
    f.capture = Capture::create(f.desktop.platform(), options);
    const Scene scene = makeScene(f, Kind::jianying);
    std::string expected;
    switch (failure) {
      case Failure::addOutput:
        f.desktop.failNextAddOutput(PlatformError{"无法添加录屏输出", ""});
        expected = "无法添加录屏输出";
        break;
      case Failure::startCapture:
        f.desktop.failNextStreamStart(PlatformError{"录屏启动失败", ""});
        expected = "录屏启动失败";
        break;
      case Failure::windowGone:
        // Removed after the scene has taken its record, so the source refers to a window that
        // existed when it was chosen and is gone at the start.
        f.desktop.removeWindow(scene.window);
        expected = "找不到要采集的内容";
        break;
    }
    const auto error = f.start(scene.source);
    ASSERT_TRUE(error.has_value());
    // The two injected errors must come through with their text unchanged; the third text is the
    // capture's own.
    EXPECT_EQ(error->description, expected);
    const auto s = f.state();
    EXPECT_FALSE(s.hasStream);
    EXPECT_FALSE(s.hasTimer);
    // Nothing is running and nothing is left to stop.
    for (const auto& stream : f.desktop.streams()) EXPECT_FALSE(stream->isRunning());
    // Stopping after a failed start succeeds without asking any stream to stop, so a caller may
    // stop without tracking whether the start worked.
    EXPECT_EQ(f.stop(), std::nullopt);
    EXPECT_EQ(f.desktop.counters().captureStops, 0);
  }
}

namespace {

// The platform's capture, except that content lookups wait until the test lets them
// through: a stop can then come while a clean-feed start is looking its display up.
class HeldContentCapture final : public ScreenCapture {
 public:
  explicit HeldContentCapture(std::shared_ptr<ScreenCapture> inner) : inner_(std::move(inner)) {}
  void getShareableContent(ContentCompletion completion) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(completion));
  }
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    return inner_->makeStream(filter, configuration, std::move(stopped));
  }
  double pixelsPerPoint() const override { return inner_->pixelsPerPoint(); }

  std::size_t heldCount() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release() {
    std::vector<ContentCompletion> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& completion : held) inner_->getShareableContent(std::move(completion));
  }

 private:
  std::shared_ptr<ScreenCapture> inner_;
  std::mutex mutex_;
  std::vector<ContentCompletion> held_;
};

}  // namespace

// A capture is never started again once stopped: a clean-feed start still looking its
// display up when the stop came installs no stream and starts no timer.
TEST(CaptureSources, AStopDuringACleanFeedStartLeavesNothingRunning) {
  Fixture f;
  const ViewerScene scene = addCleanFeed(f, "com.adobe.PremierePro");
  const MonitorSource source = cleanFeedSource(f, MonitorEditor::premiere, scene);
  auto held = std::make_shared<HeldContentCapture>(f.desktop.platform().screenCapture);
  Capture::Options options;
  options.clock = f.clock.clock();
  auto capture = Capture::create(held, options);

  std::promise<std::optional<PlatformError>> started;
  capture->start(source, [&](std::optional<PlatformError> e) { started.set_value(e); });
  ASSERT_TRUE(eventually([&] { return held->heldCount() == 1; }));
  std::promise<void> stopped;
  capture->stop([&](std::optional<PlatformError>) { stopped.set_value(); });
  stopped.get_future().wait();
  held->release();

  auto result = started.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto error = result.get();
  ASSERT_TRUE(error.has_value()) << "a stopped capture reported a started stream";
  EXPECT_EQ(error->description, "监看已停止");
  const auto state = capture->queue().sync([&] { return capture->snapshot(); });
  EXPECT_FALSE(state.hasStream);
  EXPECT_FALSE(state.hasTimer);
}

// When the system ends the player's stream, the capture treats it as a signal to be recovered: it
// drops the stream, marks the window unavailable and pauses, and it reports a message instead of
// an error.
TEST(CaptureSources, SystemStopOfThePlayerPausesInsteadOfFailing) {
  DiagnosticCapture diagnostics;
  Fixture f;
  const Scene scene = makeScene(f, Kind::jianying);
  ASSERT_EQ(f.start(scene.source), std::nullopt);
  auto stream = f.desktop.lastStream();
  stream->stopBySystem(PlatformError{"窗口已关闭", ""});
  // The stop is handled on the capture queue at some later point, so the stream's disappearance is
  // awaited before anything else is read.
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->snapshot().hasStream; }));
  const auto s = f.state();
  EXPECT_TRUE(s.windowUnavailable);
  EXPECT_TRUE(s.sourcePaused);
  EXPECT_TRUE(f.onQueue([&] { return f.errors.empty(); }));
  EXPECT_EQ(f.onQueue([&] { return f.paused; }), std::vector<bool>{true});
  EXPECT_EQ(f.onQueue([&] { return f.messages; }),
            std::vector<std::optional<std::string>>{"正在恢复剪映监看信号"});
  // The text after "stream stopped: " is the description of the error passed to stopBySystem, so
  // the cause survives in the diagnostics although no error callback fires.
  EXPECT_EQ(
      diagnostics.linesTagged("VORNE_JIANYING_SOURCE"),
      std::vector<std::string>{"VORNE_JIANYING_SOURCE paused reason=stream stopped: 窗口已关闭"});
}
