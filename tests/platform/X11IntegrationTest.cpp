// The X11 backend on real X servers with vorne-demo-editor windows. No window manager runs
// on the test servers; nothing here depends on one.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "DemoPicture.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/x11/X11Platform.h"
#include "platform/x11/X11Protocol.h"
#include "tests/platform/CaptureTestSupport.h"
#include "tests/support/DemoEditorProcess.h"

namespace vorne::testing {
namespace {

// A std::string must not be built from the null pointer getenv returns for an unset variable.
// Unset and empty thus look the same, and the tests skip on both.
std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A running vorne-demo-editor and its window id.
struct DemoEditor {
  explicit DemoEditor(const DemoEditorProcess::Options& options) : process(options) {}
  DemoEditorProcess process;
  // Stays 0 until startDemo has read the id from the program's first line of output.
  uint32_t window = 0;
};

// Starts the program on the given display and waits until it has announced its window. On failure
// it records why and returns null without ending the test, so callers assert the result before
// using it.
std::unique_ptr<DemoEditor> startDemo(const std::string& display,
                                      std::vector<std::string> arguments) {
  arguments.push_back("--display");
  arguments.push_back(display);
  auto demo = std::make_unique<DemoEditor>(
      DemoEditorProcess::Options{VORNE_DEMO_EDITOR, std::move(arguments)});
  if (!demo->process.started()) {
    ADD_FAILURE() << demo->process.error();
    return nullptr;
  }
  // The predicate accepts whatever line comes first, so any output ahead of the window id counts
  // as a failure.
  const auto line = demo->process.nextLine([](const std::string&) { return true; }, 5);
  if (!line || line->rfind("window=0x", 0) != 0) {
    ADD_FAILURE() << "demo editor said: " << line.value_or("");
    return nullptr;
  }
  // Skips the nine characters of "window=0x" and reads the rest as hexadecimal: "window=0x40000a"
  // gives 0x40000a.
  demo->window = uint32_t(std::stoul(line->substr(9), nullptr, 16));
  return demo;
}

// Works with two clients of one X server: platform_ is the backend under test, connection_ is the
// test's own client for creating, painting and unmapping windows. Windows made on connection_
// vanish when TearDown disconnects, so they do not reach the next test.
class X11IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = envOrEmpty("VORNE_TEST_XVFB_DISPLAY");
    if (display_.empty())
      GTEST_SKIP() << "VORNE_TEST_XVFB_DISPLAY is not set (run inside scripts/with-test-env.sh)";
    platform_ = x11::makeX11Platform(display_);
    // xcb_connect does not return null on failure, so the error has to be asked for, and even a
    // failed connection has to be disconnected.
    connection_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection_));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no connection has been made.
    if (connection_) xcb_disconnect(connection_);
  }

  // An opaque window of this test process, on top of everything mapped before it.
  uint32_t coveringWindow(Rect frame, uint32_t rgb) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t id = xcb_generate_id(connection_);
    // The server paints this background when the window is mapped or cleared, so a plain window
    // needs no drawing code and no answer to expose events.
    const uint32_t values[] = {rgb};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen->root, int16_t(frame.minX()),
                      int16_t(frame.minY()), uint16_t(frame.width()), uint16_t(frame.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    // The process id ties the window to an owning application, which the display filters in these
    // tests need. It is set before mapping, so the window carries it from the moment it is
    // visible.
    const uint32_t pid = uint32_t(getpid());
    const xcb_atom_t wmPid =
        x11::takeAtom(connection_, x11::requestAtom(connection_, "_NET_WM_PID"));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, wmPid, XCB_ATOM_CARDINAL,
                        x11::kFormat32, 1, &pid);
    xcb_map_window(connection_, id);
    // The window must exist on the server before the backend, a different client, is asked to list
    // it.
    xcb_aux_sync();
    return id;
  }
  // A green window whose left half is one-pixel columns of red and blue.
  uint32_t columnsWindow(Rect frame) {
    const uint32_t id = coveringWindow(frame, 0x00FF00);
    const int width = int(frame.width()) / 2, height = int(frame.height());
    std::vector<uint32_t> columns(std::size_t(width) * std::size_t(height));
    // Colours alternate along the whole buffer, so straight columns need an even width: with 320
    // pixels a row, each row starts on red again. An odd width would shift every second row and
    // give a checkerboard.
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i % 2 ? 0x0000FF : 0xFF0000;
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, id, 0, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // In bands: a request is at most 256 KiB without BIG-REQUESTS.
    for (int y = 0; y < height; y += 32) {
      // The last band may be shorter: a height of 360 gives eleven bands of 32 rows and one of 8.
      // At 960 pixels a row, a full band is 960 × 32 × 4 = 122880 bytes, well under the limit.
      const int rows = std::min(32, height - y);
      // Four bytes a pixel, so this relies on a root depth stored in 32 bits. The columns are
      // drawn once and are not part of the background: clearing the window would leave plain
      // green.
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, id, gc, uint16_t(width), uint16_t(rows),
                    0, int16_t(y), 0, screen->root_depth, uint32_t(width * rows * 4),
                    reinterpret_cast<const uint8_t*>(columns.data() + std::size_t(y) * width));
    }
    xcb_free_gc(connection_, gc);
    xcb_aux_sync();
    return id;
  }
  // The input focus request is used because it has a reply. The server handles a client's requests
  // in order, so once the reply is here, everything sent earlier on this connection has taken
  // effect; a flush would only send it.
  void xcb_aux_sync() {
    x11::takeReply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), nullptr);
  }

  // A started stream of window `id` at width × height that has given a complete picture;
  // null, after a failure that says why, otherwise.
  CaptureStreamRef startWindowStream(uint32_t id, int width, int height,
                                     SampleCollector& collector) {
    // Takes a fresh listing, because the window was usually made after any earlier one.
    auto window = findWindow(content(), id);
    if (!window) {
      ADD_FAILURE() << "window " << id << " is not listed";
      return nullptr;
    }
    auto stream =
        startCollecting(*platform_.screenCapture, ContentFilter::desktopIndependentWindow(window),
                        configured(width, height), collector);
    // Waiting for the first picture gives tests a known start: later idle or blank samples then
    // follow a delivered picture. Callers declare the collector before the stream, so that it is
    // destroyed after the stream that feeds it.
    if (stream && !collector.waitFor(isComplete)) {
      ADD_FAILURE() << "no complete picture of window " << id;
      return nullptr;
    }
    return stream;
  }
  static bool isComplete(const CaptureSample& s) { return s.status == FrameStatus::complete; }

  // A failed listing is recorded and replaced by an empty one, so a lookup in it finds nothing and
  // the caller's own assertion ends the test.
  ShareableContent content() {
    auto c = fetchContent(*platform_.screenCapture);
    EXPECT_TRUE(c);
    return c.value_or(ShareableContent{});
  }

  std::string display_;
  Platform platform_;
  xcb_connection_t* connection_ = nullptr;
};

TEST_F(X11IntegrationTest, DemoEditorWindowsAppearWithTheirIdentity) {
  struct Row {
    std::vector<std::string> arguments;
    std::string title;
    Rect frame;
    std::string bundleIdentifier;
  };
  // The first two rows differ in title but share a bundle identifier, so the identity cannot come
  // from the title. The --primary rows expect the window to fill a 1920 × 1080 screen at the
  // origin.
  const Row rows[] = {
      {{"jianying", "--size", "800x450", "--position", "50,60"},
       "Player",
       Rect(50, 60, 800, 450),
       "com.lemon.lvpro"},
      {{"jianying", "--title", "JianyingPro", "--size", "400x300", "--position", "900,60"},
       "JianyingPro",
       Rect(900, 60, 400, 300),
       "com.lemon.lvpro"},
      {{"finalcut", "--primary"}, "Video: Project 1", Rect(0, 0, 1920, 1080), "com.apple.FinalCut"},
      {{"resolve", "--primary"},
       "DaVinci Resolve",
       Rect(0, 0, 1920, 1080),
       "com.blackmagic-design.DaVinciResolve"},
      {{"premiere", "--portrait", "--primary"},
       "Adobe Premiere Pro",
       Rect(0, 0, 1920, 1080),
       "com.adobe.PremierePro"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    auto demo = startDemo(display_, row.arguments);
    ASSERT_TRUE(demo);
    const ShareableContent c = content();
    auto window = findWindow(c, demo->window);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, row.title);
    EXPECT_EQ(window->frame, row.frame);
    EXPECT_TRUE(window->isOnScreen);
    ASSERT_TRUE(window->owningApplication);
    // The backend's process id is held against that of the child actually started, not against
    // something the window says in its title.
    EXPECT_EQ(window->owningApplication->processID, demo->process.pid());
    EXPECT_EQ(window->owningApplication->bundleIdentifier, row.bundleIdentifier);
    // The same window is looked up through the second service as well, so the capture listing and
    // the window server must agree on owner and frame.
    auto entry = platform_.windowServer->windowInfo(demo->window);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ownerPID, demo->process.pid());
    EXPECT_EQ(entry->bounds, row.frame);
  }
}

TEST_F(X11IntegrationTest, CoveredWindowStillCapturesItsOwnPixels) {
  auto demo = startDemo(display_, {"jianying", "--size", "1280x720", "--position", "0,0"});
  ASSERT_TRUE(demo);
  // Mapped after the demo window and over the same frame, it hides the demo completely. A capture
  // that read the screen instead of the window would give magenta throughout.
  coveringWindow(Rect(0, 0, 1280, 720), 0xFF00FF);
  auto window = findWindow(content(), demo->window);
  ASSERT_TRUE(window);
  SampleCollector collector;
  auto stream =
      startCollecting(*platform_.screenCapture, ContentFilter::desktopIndependentWindow(window),
                      configured(1280, 720), collector);
  ASSERT_TRUE(stream);
  // The picture: 16:9 as high as the player area between its 72-pixel bands (1020 × 574).
  const int pictureX = (1280 - 1020) / 2, pictureWidth = 1020;
  // Middle of one of seven equal bars, in whole pixels: bar 0 is at 130 + 1020 × 1 / 14 = 202, bar
  // 6 at 130 + 1020 × 13 / 14 = 1077.
  auto barCentre = [&](int i) { return pictureX + pictureWidth * (2 * i + 1) / 14; };
  auto bgra = [](uint32_t argb) {
    // Pixel lists blue first, so the lowest byte leads: 0xFF0000 becomes {0, 0, 255, 255}.
    return Pixel{uint8_t(argb), uint8_t(argb >> 8), uint8_t(argb >> 16), 255};
  };
  // The first complete picture may show the window before the demo has painted it, so the wait
  // goes on until bar 0 has its colour.
  auto sample = collector.waitFor([&](const CaptureSample& s) {
    return s.status == FrameStatus::complete && s.pixelBuffer &&
           near(pixelAt(*s.pixelBuffer, barCentre(0), 200), bgra(demo::kBarColors[0]));
  });
  ASSERT_TRUE(sample) << "never saw the demo's own bars";
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(near(pixelAt(*sample->pixelBuffer, barCentre(i), 200), bgra(demo::kBarColors[i])))
        << "bar " << i;
  }
  // This point is left of the picture, which starts at x = 130, and inside the lower band, which
  // starts at y = 648.
  EXPECT_TRUE(near(pixelAt(*sample->pixelBuffer, 5, 700), Pixel{38, 38, 38, 255})) << "player grey";
}

TEST_F(X11IntegrationTest, DisplayCaptureIsTransparentWhereTheApplicationDrawsNothing) {
  auto demo = startDemo(display_, {"jianying", "--size", "640x360", "--position", "100,100"});
  ASSERT_TRUE(demo);
  // Spans 1000 to 1400 by 600 to 900, clear of the demo window, which ends at (740, 460). The
  // point (1200, 750) tested below is its centre.
  coveringWindow(Rect(1000, 600, 400, 300), 0x00FF00);  // another application's window
  const ShareableContent c = content();
  auto window = findWindow(c, demo->window);
  ASSERT_TRUE(window && window->owningApplication);
  ASSERT_FALSE(c.displays.empty());
  SampleCollector collector;
  auto stream =
      startCollecting(*platform_.screenCapture,
                      ContentFilter::display(c.displays.front(), {window->owningApplication}),
                      configured(1920, 1080, CaptureBackground::transparent), collector);
  ASSERT_TRUE(stream);
  // Alpha turns 255 at (110, 110), ten pixels inside the demo window, once that window is in the
  // picture; before that the transparent points below would prove nothing.
  auto sample = collector.waitFor([](const CaptureSample& s) {
    return s.status == FrameStatus::complete && s.pixelBuffer &&
           pixelAt(*s.pixelBuffer, 110, 110).a == 255;
  });
  ASSERT_TRUE(sample);
  EXPECT_EQ(pixelAt(*sample->pixelBuffer, 1200, 750).a, 0) << "the other application is left out";
  EXPECT_EQ(pixelAt(*sample->pixelBuffer, 1800, 50).a, 0) << "nothing drawn there";
  // The point (420, 440) is 20 pixels above the window's lower edge, so the picture must reach
  // nearly to its full height.
  EXPECT_EQ(pixelAt(*sample->pixelBuffer, 100 + 320, 100 + 340).a, 255) << "inside the demo window";
}

TEST_F(X11IntegrationTest, ClosingOrUnmappingTheWindowIsReported) {
  auto demo = startDemo(display_, {"jianying", "--size", "400x300", "--position", "10,10"});
  ASSERT_TRUE(demo);
  SampleCollector collector;
  auto stream = startWindowStream(demo->window, 400, 300, collector);
  ASSERT_TRUE(stream);

  // X lets one client unmap another's window, so the demo is hidden without its cooperation.
  xcb_unmap_window(connection_, demo->window);
  xcb_aux_sync();
  EXPECT_TRUE(
      collector.waitFor([](const CaptureSample& s) { return s.status == FrameStatus::blank; }));
  // An unmapped window keeps its entry and is merely marked off screen; the entry is dereferenced
  // on that ground.
  EXPECT_EQ(platform_.windowServer->windowInfo(demo->window)->isOnScreen, false);

  xcb_map_window(connection_, demo->window);
  xcb_aux_sync();
  // Drops the pictures from before the unmapping, which would otherwise satisfy the wait for a new
  // one.
  collector.clear();
  EXPECT_TRUE(collector.waitFor(isComplete));

  // Here the window is destroyed, not just hidden: blank samples leave the stream running, while
  // this must end it with an error.
  demo->process.quit();
  auto stop = collector.waitForStop();
  ASSERT_TRUE(stop);
  // Compared word for word; the message says that the monitored window has been closed.
  EXPECT_EQ(stop->description, "监看的窗口已关闭");
  // (The window id itself may already name another client's window: X reuses id ranges.)
}

TEST_F(X11IntegrationTest, UnchangedWindowGivesIdleSamplesUntilItChanges) {
  const uint32_t id = coveringWindow(Rect(200, 200, 320, 240), 0x0000FF);
  SampleCollector collector;
  auto stream = startWindowStream(id, 320, 240, collector);
  ASSERT_TRUE(stream);
  auto idle =
      collector.waitFor([](const CaptureSample& s) { return s.status == FrameStatus::idle; });
  ASSERT_TRUE(idle);
  // An idle sample brings no pixels but still tells where the window is, so a consumer can follow
  // its position without a new picture.
  EXPECT_FALSE(idle->pixelBuffer);
  EXPECT_EQ(idle->screenRect, Rect(200, 200, 320, 240));

  const uint32_t red = 0xFF0000;
  // Setting the background repaints nothing by itself. The clear that follows, where width and
  // height 0 mean up to the window's far edges, puts the new colour on screen.
  xcb_change_window_attributes(connection_, id, XCB_CW_BACK_PIXEL, &red);
  xcb_clear_area(connection_, 0, id, 0, 0, 0, 0);
  xcb_aux_sync();
  auto changed = collector.waitFor([](const CaptureSample& s) {
    return s.status == FrameStatus::complete && s.pixelBuffer &&
           near(pixelAt(*s.pixelBuffer, 160, 120), {0, 0, 255, 255});
  });
  EXPECT_TRUE(changed) << "a change of the window brings a new picture";
}

// Editors repaint a paused picture on every frame: a repaint with the same pixels is as good
// as no change, while the last picture is still held.
TEST_F(X11IntegrationTest, RepaintWithTheSamePixelsGivesIdleSamples) {
  const uint32_t id = coveringWindow(Rect(200, 200, 320, 240), 0x0000FF);
  SampleCollector collector;
  auto stream = startWindowStream(id, 320, 240, collector);
  ASSERT_TRUE(stream);
  // Clears to the unchanged background: the server paints again, yet the pixels stay the same.
  const auto repaint = [&] {
    xcb_clear_area(connection_, 0, id, 0, 0, 0, 0);
    xcb_aux_sync();
  };
  const auto idle = collector.waitFor(
      [](const CaptureSample& s) { return s.status == FrameStatus::idle; }, 10.0, repaint);
  ASSERT_TRUE(idle) << "repainted, the window still says idle";
  // The consumer keeps its newest picture, as the capture does.
  PixelBufferRef held;
  // Used as a walk over the samples, not as a wait: the predicate always returns false and the
  // time is 0, so held ends up with the last complete picture seen.
  collector.waitFor(
      [&](const CaptureSample& s) {
        if (s.status == FrameStatus::complete) held = s.pixelBuffer;
        return false;
      },
      0.0);
  ASSERT_TRUE(held);
  // Empties the collector while held still keeps the newest picture, the condition under which a
  // repaint must count as no change.
  collector.clear();
  // Passes by running out its full second without a complete sample.
  EXPECT_FALSE(collector.waitFor(isComplete, 1.0, repaint)) << "no new picture of the same pixels";

  const uint32_t red = 0xFF0000;
  xcb_change_window_attributes(connection_, id, XCB_CW_BACK_PIXEL, &red);
  repaint();
  EXPECT_TRUE(collector.waitFor([](const CaptureSample& s) {
    return s.status == FrameStatus::complete && s.pixelBuffer &&
           near(pixelAt(*s.pixelBuffer, 160, 120), {0, 0, 255, 255});
  })) << "a change after the repaints brings a new picture";
}

// A window larger than the buffer is shrunk by the server straight into it: 2:1 averages
// each 2 × 2 block, the letterbox takes the background, and a window that cannot be read
// gives no picture rather than the last one again.
TEST_F(X11IntegrationTest, AShrunkWindowIsAveragedIntoTheBufferAndLetterboxed) {
  // Fitting 640 × 360 into 320 × 320 halves both sides to 320 × 180 and leaves (320 - 180) / 2 =
  // 70 rows above and below, so the content covers rows 70 to 249.
  const uint32_t id = columnsWindow(Rect(0, 0, 640, 360));
  for (const auto background : {CaptureBackground::transparent, CaptureBackground::opaqueBlack}) {
    SCOPED_TRACE(background == CaptureBackground::transparent ? "transparent" : "black");
    SampleCollector collector;
    auto window = findWindow(content(), id);
    ASSERT_TRUE(window);
    auto stream =
        startCollecting(*platform_.screenCapture, ContentFilter::desktopIndependentWindow(window),
                        configured(320, 320, background), collector);
    ASSERT_TRUE(stream);
    const auto sample = collector.waitFor(isComplete);
    ASSERT_TRUE(sample && sample->pixelBuffer);
    const PixelBuffer& buffer = *sample->pixelBuffer;
    ASSERT_EQ(buffer.width(), 320);
    ASSERT_EQ(buffer.height(), 320);
    // Content: 320 × 180 from row 70.
    EXPECT_TRUE(near(pixelAt(buffer, 40, 160), {128, 0, 128, 255}, 3));
    // First content pixel, at the corner next to the letterbox. Each block holds two red and two
    // blue pixels, so both channels average 127.5; a background mixed in at the edge would darken
    // this one.
    EXPECT_TRUE(near(pixelAt(buffer, 0, 70), {128, 0, 128, 255}, 3))
        << "the edge blends in nothing";
    // Last content row, in the green half. Averaging equal pixels changes nothing, so the match is
    // exact, and rows 69 and 250 must already be pure background.
    EXPECT_EQ(pixelAt(buffer, 240, 249), (Pixel{0, 255, 0, 255}));
    const uint8_t alpha = background == CaptureBackground::opaqueBlack ? 255 : 0;
    EXPECT_EQ(pixelAt(buffer, 160, 69), (Pixel{0, 0, 0, alpha}));
    EXPECT_EQ(pixelAt(buffer, 160, 250), (Pixel{0, 0, 0, alpha}));

    // Done in the last pass only: the columns were drawn once, and a window mapped again gets its
    // green background, not the columns.
    if (background == CaptureBackground::opaqueBlack) {
      xcb_unmap_window(connection_, id);
      xcb_aux_sync();
      EXPECT_TRUE(
          collector.waitFor([](const CaptureSample& s) { return s.status == FrameStatus::blank; }));
      // Without this the picture checked above would count as one given after the unmapping.
      collector.clear();
      EXPECT_FALSE(collector.waitFor(isComplete, 0.5)) << "an unmapped window gave a picture";
      xcb_map_window(connection_, id);
      xcb_aux_sync();
    }
    // Ends this stream, without an error, before the next pass starts one on the same window.
    EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt);
  }
}

// The clean feed of a display larger than the buffer: its one full-screen window is shrunk
// by the server as a window stream's is.
TEST_F(X11IntegrationTest, AFullScreenWindowOnALargerDisplayIsShrunkIntoTheBuffer) {
  const ShareableContent before = content();
  ASSERT_FALSE(before.displays.empty());
  // The size is taken from the server, so the test does not depend on one screen resolution.
  const ShareableDisplayRef display = before.displays.front();
  const int width = int(display->width), height = int(display->height);
  const uint32_t id = columnsWindow(Rect(0, 0, width, height));
  // Needs a second listing, as the one above was taken before the window existed.
  auto window = findWindow(content(), id);
  ASSERT_TRUE(window && window->owningApplication);
  SampleCollector collector;
  auto stream = startCollecting(*platform_.screenCapture,
                                ContentFilter::display(display, {window->owningApplication}),
                                configured(width / 2, height / 2), collector);
  ASSERT_TRUE(stream);
  const auto sample = collector.waitFor(isComplete);
  ASSERT_TRUE(sample && sample->pixelBuffer);
  // Buffer positions are half the window's: width / 8 lies at a quarter of the window, among the
  // columns, and width × 3 / 8 at three quarters, in the green. On 1920 pixels that is 240 for 480
  // and 720 for 1440.
  EXPECT_TRUE(near(pixelAt(*sample->pixelBuffer, width / 8, height / 4), {128, 0, 128, 255}, 3));
  EXPECT_EQ(pixelAt(*sample->pixelBuffer, width * 3 / 8, height / 4), (Pixel{0, 255, 0, 255}));
  xcb_destroy_window(connection_, id);
  xcb_aux_sync();
}

TEST_F(X11IntegrationTest, AlignedReadsLandJustBeforeTheTicks) {
  // Drawing at 60 pictures a second, the demo has something new at each tick, so reads come back
  // as complete pictures rather than idle.
  auto demo =
      startDemo(display_, {"jianying", "--size", "320x240", "--position", "0,0", "--fps", "60"});
  ASSERT_TRUE(demo);
  auto window = findWindow(content(), demo->window);
  ASSERT_TRUE(window);
  SampleCollector collector;
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 240;
  configuration.minimumFrameInterval = 1.0 / 60.0;
  configuration.queueDepth = 10;  // the collector keeps every picture it is given
  auto stream = platform_.screenCapture->makeStream(ContentFilter::desktopIndependentWindow(window),
                                                    configuration, collector.stopHandler());
  ASSERT_FALSE(stream->addOutput(collector.queue(), collector.handler()));
  ASSERT_EQ(await([&](auto done) { stream->startCapture(done); }), std::nullopt);
  ASSERT_TRUE(collector.waitFor(isComplete));

  // Ticks five times a second, well apart from the stream's own 60 Hz clock.
  const ReadSchedule ticks{systemUptime() + 0.3, 0.2};
  stream->alignReads(ticks);
  std::vector<double> times;
  collector.clear();
  ASSERT_TRUE(collector.waitFor(
      [&](const CaptureSample& s) {
        // Leaves out pictures read before the schedule takes hold: the limit is half an interval
        // ahead of the first tick, where a read for that tick can first count as early.
        if (s.status == FrameStatus::complete && s.presentationTime >= ticks.firstTick - 0.1)
          times.push_back(s.presentationTime);
        return times.size() == 6;
      },
      30.0));
  // One picture per tick: six of them span at least five intervals (late reads only make
  // the span longer).
  EXPECT_GE(times.back() - times.front(), 5 * ticks.interval - 0.1);
  // Each read ends shortly before its tick; a loaded machine may make a few late.
  int early = 0;
  for (double t : times) {
    // Time since the latest tick. The ten added intervals keep the dividend positive, as fmod
    // keeps its sign: a read 0.02 before the first tick gives 1.98 mod 0.2 = 0.18, in the later
    // half and so early; one 0.01 after gives 0.01.
    const double sinceTick = std::fmod(t - ticks.firstTick + 10 * ticks.interval, ticks.interval);
    if (sinceTick >= ticks.interval / 2) ++early;
  }
  // Half of the six reads must be early, which leaves room for a slow machine.
  EXPECT_GE(early, 3);
}

// Read on change with the ticks' schedule, as content pacing does, of a window drawn at 25
// pictures a second against 30 ticks: each drawn picture is delivered, and the ticks make
// no reads of their own while the drawing goes on (one would come back unchanged between
// two pictures, or land on a picture being drawn). Once the drawing stops they read again,
// and catch what no damage reports: here the window's unmapping.
TEST_F(X11IntegrationTest, ReadingOnChangeDeliversEachPictureAndTicksReadOnlyWhenStill) {
  const uint32_t id = coveringWindow(Rect(200, 200, 320, 240), 0x000000);
  auto window = findWindow(content(), id);
  ASSERT_TRUE(window);
  struct Seen {
    FrameStatus status;
    // Colour of the centre pixel, empty for samples that carry no picture.
    std::optional<uint32_t> rgb;
    double at;
  };
  // Guards seen, which the sample handler fills on the queue while the test thread searches it.
  std::mutex mutex;
  std::vector<Seen> seen;
  DispatchQueue queue("test.samples");
  auto stream = platform_.screenCapture->makeStream(ContentFilter::desktopIndependentWindow(window),
                                                    configured(320, 240), nullptr);
  // Both settings are made before the capture starts, so no read runs under another rule.
  stream->alignReads(ReadSchedule{systemUptime(), 1.0 / 30.0});
  stream->readOnChange();
  // The pictures are not kept: each read of a new colour is a picture, never "unchanged".
  ASSERT_FALSE(stream->addOutput(queue, [&](const CaptureStream&, const CaptureSample& s) {
    if (!s.status) return;
    std::optional<uint32_t> rgb;
    if (s.pixelBuffer) {
      const Pixel p = pixelAt(*s.pixelBuffer, 160, 120);
      rgb = uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b;
    }
    std::lock_guard lock(mutex);
    seen.push_back({*s.status, rgb, systemUptime()});
  }));
  ASSERT_EQ(await([&](auto done) { stream->startCapture(done); }), std::nullopt);
  const auto count = [&](auto predicate) {
    std::lock_guard lock(mutex);
    return std::count_if(seen.begin(), seen.end(), predicate);
  };
  // Polls every 5 milliseconds and looks through everything seen so far, so a sample that arrived
  // before the call counts too.
  const auto waitUntil = [&](auto predicate, double seconds) {
    for (const double until = systemUptime() + seconds; systemUptime() < until;) {
      if (count(predicate) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(waitUntil([](const Seen& s) { return s.status == FrameStatus::complete; }, 5.0));

  constexpr int kDrawn = 50;
  // Green rises by 4 each time and reaches 200 at i = 50, so it never carries into red and no two
  // colours are equal: i = 50 gives 0x20C840. Blue stays at 0x40, which sets them all apart from
  // the black start.
  const auto colour = [](int i) { return uint32_t(0x100000 * (i % 16) + 0x0400 * i + 0x40); };
  const double drawingFrom = systemUptime();
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= kDrawn; ++i) {
    const uint32_t rgb = colour(i);
    xcb_change_window_attributes(connection_, id, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(connection_, 0, id, 0, 0, 0, 0);
    xcb_flush(connection_);
    // Each deadline is counted from the last deadline, not from the time of waking, so delays do
    // not add up and 50 drawings take about two seconds.
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  const double drawingUntil = systemUptime();
  // Longer than one tick of 33 milliseconds, which gives the last drawing time to be read and
  // delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    int delivered = 0;
    for (int i = 1; i <= kDrawn; ++i) {
      // Adds one for a colour seen at least once, however many samples show it; the centre pixel
      // must match exactly.
      delivered +=
          std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.rgb == colour(i); });
    }
    // A loaded machine may let two drawings meet before one read, rarely.
    EXPECT_GE(delivered, kDrawn - 2) << "of " << kDrawn << " pictures drawn";
    // Idle samples before and after the drawing are expected, since ticks do read a still window,
    // so only those within the drawing count.
    const auto idle = std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.status == FrameStatus::idle && s.at > drawingFrom && s.at < drawingUntil;
    });
    EXPECT_EQ(idle, 0) << "reads that found nothing new while the window was drawn";
  }

  xcb_unmap_window(connection_, id);
  xcb_aux_sync();
  EXPECT_TRUE(waitUntil([](const Seen& s) { return s.status == FrameStatus::blank; }, 2.0))
      << "the unmapping, which no damage reports, is seen";
  // The handler refers to local variables. Once the stream is gone, the empty task waits for
  // samples already queued, so that none runs after those variables are destroyed.
  stream.reset();
  queue.sync([] {});
}

TEST_F(X11IntegrationTest, PermissionAndHostServices) {
  EXPECT_TRUE(platform_.systemServices->preflightScreenCaptureAccess());
  EXPECT_TRUE(platform_.systemServices->requestScreenCaptureAccess());
  EXPECT_FALSE(platform_.systemServices->localizedHostName().empty());
  EXPECT_TRUE(platform_.systemServices->beginActivity("serving"));

  // No server answers on this display. The platform is created all the same, and each service has
  // to report the failure in its own way: no access, an error, or an empty list.
  Platform nowhere = x11::makeX11Platform(":9999");
  EXPECT_FALSE(nowhere.systemServices->preflightScreenCaptureAccess());
  std::optional<PlatformError> error;
  EXPECT_FALSE(fetchContent(*nowhere.screenCapture, &error));
  ASSERT_TRUE(error);
  // The text says that the X display server cannot be reached.
  EXPECT_EQ(error->description, "无法连接 X 显示服务器");
  EXPECT_TRUE(nowhere.windowServer->screens().empty());
}

// RandR 1.5 monitors need the Xorg server with the dummy driver.
TEST(X11MonitorTest, MonitorAddedWithXrandrAppearsAmongTheDisplays) {
  // Uses a different server from the fixture's, so this is a plain test that makes its own
  // platform.
  const std::string display = envOrEmpty("VORNE_TEST_XORG_DISPLAY");
  if (display.empty())
    GTEST_SKIP() << "VORNE_TEST_XORG_DISPLAY is not set (run inside scripts/with-test-env.sh)";
  Platform platform = x11::makeX11Platform(display);
  // An assertion in here leaves the lambda, not the test, so a failing xrandr is recorded and the
  // code after the call still runs.
  auto xrandr = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-display", display});
    ChildProcessOptions options;
    options.executable = "/usr/bin/xrandr";
    options.arguments = arguments;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    const int status = child->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xrandr failed";
  };
  // (The host's own "VORNE Clean Feed" monitor is left to the display helper's tests, which
  // share this server; the simulated desktop covers the name rule.)
  const std::string names[] = {"VORNE-TEST-" + std::to_string(getpid())};
  // Reads as 800 pixels over 200 mm by 600 pixels over 150 mm at (100, 200), the frame expected
  // below; "none" attaches no output.
  xrandr({"--setmonitor", names[0], "800/200x600/150+100+200", "none"});
  const auto screens = platform.windowServer->screens();

  // The Final Cut look covers the monitor it is given; that monitor is a capture target.
  auto viewer = startDemo(display, {"finalcut", "--monitor", names[0]});
  std::optional<CaptureSample> picture;
  Rect viewerFrame;
  // Plain conditions instead of assertions from here on: leaving the test early would skip the
  // removal and leave the monitor on a shared server. The results are kept and judged after it.
  if (viewer) {
    auto content = fetchContent(*platform.screenCapture);
    ShareableDisplayRef monitor;
    ShareableWindowRef window;
    if (content) {
      window = findWindow(*content, viewer->window);
      for (const auto& d : content->displays) {
        // The capture listing is searched by frame, so the monitor must be found there with its
        // exact position and size.
        if (d->frame == Rect(100, 200, 800, 600)) monitor = d;
      }
    }
    if (window && monitor && window->owningApplication) {
      viewerFrame = window->frame;
      SampleCollector collector;
      if (auto stream = startCollecting(
              *platform.screenCapture, ContentFilter::display(monitor, {window->owningApplication}),
              configured(800, 600, CaptureBackground::transparent), collector)) {
        picture = collector.waitFor([](const CaptureSample& sample) {
          return sample.status == FrameStatus::complete && sample.pixelBuffer;
        });
      }
    }
  }
  // Runs whether or not a picture came, ahead of the assertions that may end the test.
  for (const auto& name : names) xrandr({"--delmonitor", name});
  EXPECT_EQ(viewerFrame, Rect(100, 200, 800, 600));
  ASSERT_TRUE(picture) << "no picture of the monitor";
  EXPECT_TRUE(near(pixelAt(*picture->pixelBuffer, 5, 5), Pixel{22, 22, 22, 255})) << "viewer grey";
  EXPECT_EQ(picture->screenRect, Rect(100, 200, 800, 600));

  // Points into screens, the list taken while the monitor existed, so it stays valid after the
  // removal.
  const Screen* added = nullptr;
  for (const auto& screen : screens) {
    if (screen.name == names[0]) added = &screen;
  }
  ASSERT_TRUE(added);
  EXPECT_EQ(added->bounds, Rect(100, 200, 800, 600));
  EXPECT_FALSE(added->isOwnVirtualDisplay);
  EXPECT_NE(added->displayID, 0u);
  // Adding a monitor must leave exactly one primary screen, neither none nor two.
  EXPECT_EQ(
      std::count_if(screens.begin(), screens.end(), [](const Screen& s) { return s.isPrimary; }),
      1);

  // Asks the same platform object again, so a list remembered from the first call would fail here.
  const auto after = platform.windowServer->screens();
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const Screen& s) {
    return s.name == names[0];
  })) << "a removed monitor is gone from the displays";
}

}  // namespace
}  // namespace vorne::testing
