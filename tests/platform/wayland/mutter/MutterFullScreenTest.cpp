// Where mutter puts an editor's full-screen clean feed once the "VORNE Clean Feed" RandR
// monitor lies over the new output inside Xwayland: on that output, not on the user's
// screen. The demo editor does what the editors do (a position on the monitor, in
// WM_NORMAL_HINTS too, and _NET_WM_STATE_FULLSCREEN).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/wayland/mutter/MutterOutputProvider.h"
#include "tests/platform/wayland/mutter/MutterTestSupport.h"
#include "tests/support/DemoEditorProcess.h"
#include "tests/support/Eventually.h"

namespace vorne::wayland {
namespace {

using testing::eventually;

// The window's rectangle on the root, frame or not.
std::optional<OutputArea> windowOnRoot(const testing::MutterSession& mutter, uint32_t window) {
  ::setenv("XAUTHORITY", mutter.xAuthority.c_str(), 1);
  // libxcb looks up its credentials through XAUTHORITY, so the variable has to be set before this
  // call. xcb_connect returns a connection object even when it fails, which is why the error is
  // checked separately and the disconnect runs in both cases.
  xcb_connection_t* c = xcb_connect(mutter.xDisplay.c_str(), nullptr);
  std::optional<OutputArea> area;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A window's own geometry is relative to its parent, which may be a window manager's frame.
    // Only the size is taken from it; the position comes from translating the window's 0,0 to the
    // root.
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* origin = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    // Either reply is null if its request failed, for example because the window is gone; the
    // result is then empty and the caller can try again.
    if (geometry && origin)
      area = OutputArea{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    free(geometry);
    free(origin);
  }
  xcb_disconnect(c);
  return area;
}

// Returns true only if xrandr could be started and exited with 0.
bool runXrandr(const testing::MutterSession& mutter, std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.executable = "/usr/bin/xrandr";
  options.arguments = std::move(arguments);
  options.extraEnvironment = {"DISPLAY=" + mutter.xDisplay, "XAUTHORITY=" + mutter.xAuthority};
  options.standardError = ChildProcessOptions::Stream::inherit;
  auto process = ChildProcess::spawn(options);
  return process && process->wait() == 0;
}

TEST(MutterFullScreen, TheCleanFeedLandsOnTheNewOutput) {
  const auto mutter = testing::MutterSession::fromEnvironment();
  if (!mutter) GTEST_SKIP() << "no headless mutter (scripts/with-test-env.sh starts one)";
  DisplayError error;
  auto output = makeMutterOutputProvider(mutter->providerOptions())->create(error);
  ASSERT_TRUE(output) << error.errorDescription;
  const OutputArea area = output->area();

  std::string xOutput;
  ASSERT_TRUE(eventually(
      [&] {
        // The output's name inside Xwayland is found by comparing rectangles with the area the
        // provider reported. This is retried because Xwayland may learn of the new output a little
        // later.
        for (const auto& [name, rect] : mutter->xOutputs())
          if (rect == area) xOutput = name;
        return !xOutput.empty();
      },
      5, std::chrono::milliseconds(50)));
  // xrandr wants pixels/millimetres for each side, then the offset: an output at 1920,0 gives
  // "1920/531x1080/299+1920+0".
  const std::string geometry =
      "1920/531x1080/299+" + std::to_string(area.x) + "+" + std::to_string(area.y);
  ASSERT_TRUE(runXrandr(*mutter, {"--setmonitor", "VORNE Clean Feed", geometry, xOutput}));

  testing::DemoEditorProcess editor(
      {VORNE_DEMO_EDITOR,
       {"premiere"},
       {"DISPLAY=" + mutter->xDisplay, "XAUTHORITY=" + mutter->xAuthority}});
  ASSERT_TRUE(editor.started()) << editor.error();
  const auto picture = editor.nextPicture(10);
  ASSERT_TRUE(picture) << "the demo editor reported no picture";
  std::optional<OutputArea> placed;
  // The window may first appear elsewhere, so its place is polled. Each reading is kept in placed,
  // so the last rectangle seen can be printed even when the wait fails.
  const bool onOutput = eventually(
      [&] { return (placed = windowOnRoot(*mutter, picture->window)) && *placed == area; }, 5,
      std::chrono::milliseconds(50));
  if (placed)
    std::printf("clean feed window at %d,%d %dx%d, output %s at %d,%d\n", placed->x, placed->y,
                placed->width, placed->height, xOutput.c_str(), area.x, area.y);
  // An EXPECT rather than an ASSERT, so that a misplaced window still lets the cleanup below run.
  EXPECT_TRUE(onOutput) << "mutter put the full-screen window elsewhere";

  editor.quit();
  // The RandR monitor belongs to the X server, not to the xrandr process that made it, so it has
  // to be deleted by name or it would stay for later tests.
  runXrandr(*mutter, {"--delmonitor", "VORNE Clean Feed"});
}

}  // namespace
}  // namespace vorne::wayland
