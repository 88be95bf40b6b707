// The shipped program as a newcomer meets it: `vorne-monitor` without arguments on the X11
// platform, a real tray host (trayer) and two demo editors on the test X server. The icon
// docks, a click opens the panel, the picker chooses an editor with the keyboard, the
// chosen one is monitored by a client over loopback, and the panel's quit button ends the
// process only after the teardown.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <xcb/xcb.h>

#include "tests/app/ModelHostHarness.h"
#include "tests/app/WireTestClient.h"
#include "tests/app/tray/TrayDesktopHarness.h"
#include "tools/common/PngWriter.h"

using namespace vorne;
using namespace vorne::test;

namespace {

// What xdotool prints.
std::string xdotoolOutput(const std::string& display, std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.executable = "/usr/bin/xdotool";
  options.arguments = std::move(arguments);
  options.extraEnvironment = {"DISPLAY=" + display};
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.parentDeathSignal = SIGKILL;
  auto child = ChildProcess::spawn(options);
  if (!child) return {};
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(child->standardOutput(), chunk, sizeof chunk)) > 0) text.append(chunk, n);
  child->wait();
  return text;
}

// The program's mapped windows: the tray icon and, while it is open, the panel.
std::vector<Rect> programWindows(const std::string& display) {
  std::vector<Rect> windows;
  std::istringstream ids(
      xdotoolOutput(display, {"search", "--onlyvisible", "--class", "^vorne-monitor$"}));
  std::string id;
  while (ids >> id) {
    std::istringstream shell(xdotoolOutput(display, {"getwindowgeometry", "--shell", id}));
    Rect r;
    std::string line;
    while (std::getline(shell, line)) {
      std::sscanf(line.c_str(), "X=%d", &r.x);
      std::sscanf(line.c_str(), "Y=%d", &r.y);
      std::sscanf(line.c_str(), "WIDTH=%d", &r.width);
      std::sscanf(line.c_str(), "HEIGHT=%d", &r.height);
    }
    if (r.width > 0) windows.push_back(r);
  }
  return windows;
}

std::optional<Rect> iconWindow(const std::string& display) {
  for (const Rect& r : programWindows(display))
    if (r.width <= 64 && r.height <= 64) return r;
  return std::nullopt;
}
std::optional<Rect> panelWindow(const std::string& display) {
  for (const Rect& r : programWindows(display))
    if (r.width == 350) return r;
  return std::nullopt;
}

// The conditions ask the X server or /proc: every 100 ms is often enough.
template <class Condition>
bool eventually(Condition condition, double seconds) {
  return vorne::testing::eventually(condition, seconds, std::chrono::milliseconds(100));
}

// What the X server shows in `area` of the screen, as BGRA.
PixelBufferRef grabScreen(const std::string& display, const Rect& area) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(area.x),
                    int16_t(area.y), uint16_t(area.width), uint16_t(area.height), ~0u),
      nullptr);
  PixelBufferRef picture;
  // A 24-bit TrueColor screen: 32 bits per pixel, BGRX in memory.
  if (reply && reply->depth == 24 &&
      xcb_get_image_data_length(reply) == area.width * area.height * 4) {
    picture = PixelBuffer::make(area.width, area.height, std::size_t(area.width) * 4);
    std::memcpy(picture->mutableBytes(), xcb_get_image_data(reply), picture->byteCount());
    for (std::size_t i = 3; i < picture->byteCount(); i += 4) picture->mutableBytes()[i] = 255;
  }
  std::free(reply);
  xcb_disconnect(connection);
  return picture;
}

// The icon's symbol is white while monitoring and grey otherwise: its brightest pixel.
int brightestPixel(const PixelBuffer& picture) {
  auto lock = picture.lockReadOnly();
  int brightest = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const uint8_t* p = lock.row(y) + x * 4;
      brightest = std::max(brightest, std::min({int(p[0]), int(p[1]), int(p[2])}));
    }
  return brightest;
}

// Where the quit button is in a picture of the panel: the lowest control at the panel's
// right edge, 18 px in (the divider above it is one pixel high).
std::optional<Rect> quitButtonIn(const PixelBuffer& panel) {
  auto lock = panel.lockReadOnly();
  const int x = panel.width() - 18 - 4;
  const uint8_t* corner = lock.row(2) + 2 * 4;  // the panel's own background
  auto isBackground = [&](int y) {
    const uint8_t* p = lock.row(y) + x * 4;
    return std::abs(p[0] - corner[0]) + std::abs(p[1] - corner[1]) + std::abs(p[2] - corner[2]) <
           12;
  };
  for (int bottom = panel.height() - 2; bottom > 0; --bottom) {
    if (isBackground(bottom)) continue;
    int top = bottom;
    while (top > 0 && !isBackground(top - 1)) --top;
    if (bottom - top + 1 >= 16) return Rect{x - 40, top, 40, bottom - top + 1};
    bottom = top;
  }
  return std::nullopt;
}

class TrayProgram : public TrayDesktop {
 protected:
  void TearDown() override {
    if (host_ && !host_->hasEnded()) {
      host_->sendSignal(SIGKILL);
      host_->wait();
    }
    TrayDesktop::TearDown();
  }

  // The program as the desktop's menu starts it: no arguments.
  void startProgram() {
    ChildProcessOptions options;
    options.executable = VORNE_MONITOR_EXECUTABLE;
    options.extraEnvironment = {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + trayRuntimeDirectory(),
                                // No session bus: the XEmbed tray is the one under test.
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::pipe;
    options.parentDeathSignal = SIGKILL;
    std::string error;
    host_ = ChildProcess::spawn(options, &error);
    ASSERT_TRUE(host_) << error;
    diagnostics_ = std::make_unique<LineCollector>(host_->standardOutput(), false);
    errors_ = std::make_unique<LineCollector>(host_->standardError(), true);
  }

  bool waitForDiagnostic(const std::string& prefix, double seconds) {
    return diagnostics_
        ->waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, seconds)
        .has_value();
  }

  // The host's own child processes (the clean-feed helper), from /proc.
  std::vector<pid_t> hostChildren() const { return vorne::testing::livingChildrenOf(host_->pid()); }

  void photograph(const Rect& area, const std::string& name) {
    const PixelBufferRef picture = grabScreen(display_, area);
    ASSERT_TRUE(picture) << "cannot read the screen";
    std::string error;
    EXPECT_TRUE(writePng(shotPath(name), *picture, &error)) << error;
  }

  bool hasCleanFeedMonitor() const {
    const auto monitors = monitorNames(display_);
    return std::find(monitors.begin(), monitors.end(), "VORNE Clean Feed") != monitors.end();
  }

  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<LineCollector> diagnostics_;
  std::unique_ptr<LineCollector> errors_;
};

// Which editor the newcomer picks, and on which X server: Premiere needs the clean-feed
// display, which needs the Xorg server's RandR monitors.
struct Pick {
  const char* editor;
  const char* displayVariable;
  std::vector<std::string> keys;  // from the open panel: to the picker, then the row
  bool cleanFeed;
  // The line after which the panel shows the picture's size ("影片源 …"), for the photo.
  const char* sizeKnown;
};

void PrintTo(const Pick& p, std::ostream* out) { *out << p.editor; }

class TrayProgramPick : public TrayProgram, public ::testing::WithParamInterface<Pick> {};

TEST_P(TrayProgramPick, ANewcomerPicksOneOfTwoEditorsWatchesItAndQuitsFromThePanel) {
  const Pick& pick = GetParam();
  const char* display = std::getenv(pick.displayVariable);
  if (!display) GTEST_SKIP() << "needs " << pick.displayVariable << " (scripts/with-test-env.sh)";
  display_ = display;
  const std::string name = std::string("program-") + pick.editor;
  ASSERT_FALSE(hasCleanFeedMonitor()) << "a clean feed left by an earlier test";

  startTrayHost();
  DemoEditor jianying(VORNE_DEMO_EDITOR_EXECUTABLE, display_,
                      {"jianying", "--size", "960x600", "--position", "400,120"});
  ASSERT_FALSE(jianying.window().empty()) << "the demo editor printed no window id";
  // Premiere shows its output once the host has made the clean feed.
  DemoEditor premiere(VORNE_DEMO_EDITOR_EXECUTABLE, display_, {"premiere"}, false);

  startProgram();
  ASSERT_TRUE(waitForDiagnostic("VORNE_BACKGROUND started version=", 20));
  std::optional<Rect> icon;
  ASSERT_TRUE(eventually([&] { return (icon = iconWindow(display_)).has_value(); }, 20))
      << "the icon did not dock";
  EXPECT_LE(icon->y + icon->height, 24) << "the icon sits in the tray along the top edge";

  // Two editors need the user's choice: the panel opens by itself. Escape closes it, and a
  // click on the icon opens it again, under the icon.
  ASSERT_TRUE(eventually([&] { return panelWindow(display_).has_value(); }, 20))
      << "the panel did not open for the choice";
  const PixelBufferRef waitingIcon = grabScreen(display_, *icon);
  ASSERT_TRUE(waitingIcon);
  pressKeys(display_, {"Escape"});
  ASSERT_TRUE(eventually([&] { return !panelWindow(display_); }, 10));
  click(display_, icon->centerX(), icon->centerY());
  std::optional<Rect> panel;
  ASSERT_TRUE(eventually([&] { return (panel = panelWindow(display_)).has_value(); }, 10))
      << "a click on the icon did not open the panel";
  EXPECT_GE(panel->y, icon->y + icon->height);
  EXPECT_LE(panel->x, icon->centerX());
  EXPECT_GE(panel->x + panel->width, icon->centerX());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint for the photo
  photograph(*panel, name + "-two-editors");

  // The keyboard reaches the picker first; its rows follow the editors' order ("请选择",
  // 剪映, Premiere Pro). The pick closes the panel.
  pressKeys(display_, pick.keys);
  EXPECT_TRUE(eventually([&] { return !panelWindow(display_); }, 10))
      << "picking an editor did not close the panel";
  ASSERT_TRUE(waitForDiagnostic(std::string("VORNE_AUTO bound editor=") + pick.editor, 60))
      << "the chosen editor was not monitored";
  const std::vector<pid_t> helpers = hostChildren();
  EXPECT_EQ(helpers.size(), pick.cleanFeed ? 1u : 0u) << "one clean-feed helper for Premiere";
  EXPECT_EQ(hasCleanFeedMonitor(), pick.cleanFeed);

  // A client connects over loopback and gets the picture; the icon turns white.
  WireClient client;
  ASSERT_TRUE(client.connectTo(Wire::port, 10));
  client.hello("Newcomer iPad");
  auto accepted = client.next(10);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind, Wire::Kind::accepted);
  EXPECT_TRUE(client.nextMedia(20)) << "no picture reached the client";
  EXPECT_TRUE(eventually(
      [&] {
        const PixelBufferRef now = grabScreen(display_, *icon);
        return now && brightestPixel(*now) >= 250;
      },
      10))
      << "the icon did not turn white while monitoring (it was " << brightestPixel(*waitingIcon)
      << " at most before)";
  EXPECT_LT(brightestPixel(*waitingIcon), 250) << "the waiting icon is grey";

  ASSERT_TRUE(waitForDiagnostic(pick.sizeKnown, 30));

  // Quit from the panel: the process ends with 0 only after the teardown: the client's
  // connection closed, the helper ended and its monitor removed.
  click(display_, icon->centerX(), icon->centerY());
  ASSERT_TRUE(eventually([&] { return (panel = panelWindow(display_)).has_value(); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  photograph(*panel, name + "-monitoring");
  const PixelBufferRef shown = grabScreen(display_, *panel);
  ASSERT_TRUE(shown);
  const auto quit = quitButtonIn(*shown);
  ASSERT_TRUE(quit) << "no quit button in the panel's picture";
  click(display_, panel->x + quit->centerX(), panel->y + quit->centerY());
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = host_->tryWait()).has_value(); }, 30))
      << "the program did not end after its quit button";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(hasCleanFeedMonitor());
  for (pid_t helper : helpers)
    EXPECT_NE(::kill(helper, 0), 0) << "the clean-feed helper outlived the program";
  while (client.next(5)) {
  }
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(jianying.running()) << "quitting the monitor leaves the editors alone";
}

INSTANTIATE_TEST_SUITE_P(
    Editors, TrayProgramPick,
    ::testing::Values(
        Pick{"jianying",
             "VORNE_TEST_XVFB_DISPLAY",
             {"Tab", "Down"},
             false,
             "VORNE_AUTO bound editor=jianying"},
        Pick{"premiere", "VORNE_TEST_XORG_DISPLAY", {"Tab", "End"}, true, "VORNE_PREMIERE_FORMAT"}),
    [](const ::testing::TestParamInfo<Pick>& info) { return std::string(info.param.editor); });

}  // namespace
