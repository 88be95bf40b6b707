// The sway provider against the headless sway of scripts/env/sway.sh (HEADLESS-1 at
// 1920x1080, Xwayland). Skipped when that session is not there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/wayland/sway/RememberedOutput.h"
#include "platform/wayland/sway/SwayIpcClient.h"
#include "platform/wayland/sway/SwayOutputProvider.h"
#include "platform/wayland/sway/SwayOutputs.h"
#include "tests/support/DemoEditorProcess.h"
#include "tests/support/Eventually.h"

namespace vorne::wayland {
namespace {

using sway::IpcType;
using sway::SwayIpcClient;
using sway::SwayOutput;
using vorne::testing::eventually;

// The tests make virtual outputs in a running headless sway and check them from outside the
// provider, through a separate sway IPC connection and through Xwayland's RandR state and X11
// windows. The fixture finds the session through two environment variables, gives each test its
// own state directory, and records HEADLESS-1 so that a test can show it was left alone. The sway
// session outlives a test, so output counts are compared with a count taken earlier in the same
// test. Where a window has to move, the test calls serviceEvents() itself while it polls sway's
// tree.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// XCB hands out replies allocated with malloc, so they must go back through free rather than
// delete. unique_ptr does not call the deleter for null, so a failed request needs no extra care.
template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, Freed<T>>;

class SwaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = environment("VORNE_TEST_SWAY_SOCK");
    xDisplay_ = environment("VORNE_TEST_SWAY_XDISPLAY");
    // Skipping or failing here leaves root_ empty. TearDown still runs then, which is why it tests
    // root_ before removing anything.
    if (socket_.empty() || xDisplay_.empty())
      GTEST_SKIP() << "no headless sway (run inside scripts/with-test-env.sh)";
    std::string error;
    ipc_ = SwayIpcClient::connect(socket_, 2.0, &error);
    ASSERT_TRUE(ipc_) << error;
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. The
    // new directory means no remembered output carries over from another test.
    char pattern[] = "/tmp/vorne-sway-test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    options_.socketPath = socket_;
    options_.stateDirectory = root_ + "/state";
    options_.xDisplay = xDisplay_;
    options_.placementInterval = 0.1;
    // The baseline for expectUserOutputInPlace(), taken before the test makes any output.
    userOutput_ = output("HEADLESS-1");
    ASSERT_TRUE(userOutput_ && userOutput_->active);
  }
  void TearDown() override {
    // Outputs held by locals of the test body are already destroyed at this point, so the state
    // directory still existed while they were given back.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // An empty list also stands for a failed request or a reply that does not parse. output() then
  // finds nothing, and the callers' ASSERT_TRUE reports it.
  std::vector<SwayOutput> outputs() {
    const auto reply = ipc_->request(IpcType::getOutputs, "");
    if (!reply) return {};
    return sway::parseOutputs(*reply).value_or(std::vector<SwayOutput>{});
  }
  std::optional<SwayOutput> output(const std::string& name) {
    for (const SwayOutput& o : outputs())
      if (o.name == name) return o;
    return std::nullopt;
  }
  std::unique_ptr<VirtualOutput> create() {
    DisplayError error;
    // The provider is a temporary that ends with this statement; the tests go on with the output
    // alone. A failure is recorded with the provider's description and null is returned, so
    // callers assert on the result before using it.
    auto made = makeSwayOutputProvider(options_)->create(error);
    EXPECT_TRUE(made) << error.errorDescription;
    return made;
  }
  // The user's output is where it was before the test.
  void expectUserOutputInPlace() {
    const auto now = output("HEADLESS-1");
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->active);
    EXPECT_EQ(now->rect, userOutput_->rect);
  }

  std::string socket_, xDisplay_, root_;
  SwayProviderOptions options_;
  std::unique_ptr<SwayIpcClient> ipc_;
  std::optional<SwayOutput> userOutput_;
};

// The rectangles of Xwayland's active RandR CRTCs.
std::vector<OutputArea> randrRectangles(const std::string& display) {
  // Each call opens its own connection and asks afresh, which suits polling. An empty result means
  // either that no CRTC is active or that the display could not be reached.
  std::vector<OutputArea> areas;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when it fails, and that object still has to be released.
    xcb_disconnect(c);
    return areas;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  XReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (resources) {
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < count; ++i) {
      XReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
          c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr));
      // A CRTC that is switched off is still listed, but with no mode and no outputs, so it is
      // left out.
      if (info && info->num_outputs > 0 && info->mode != XCB_NONE)
        areas.push_back({info->x, info->y, info->width, info->height});
    }
  }
  xcb_disconnect(c);
  return areas;
}

TEST_F(SwaySession, MakesAFullHdOutputRightOfTheUsersThatXwaylandShows) {
  const auto before = outputs();
  auto made = create();
  ASSERT_TRUE(made);
  const std::string name = made->name();
  EXPECT_NE(name, "HEADLESS-1");
  const OutputArea area = made->area();
  // The list is read after the output was made and so contains it; passing the name keeps its own
  // width out of the edge. If the only other output covers x 0 to 1919, the expected area is
  // {1920, 0, 1920, 1080}.
  EXPECT_EQ(area, (OutputArea{sway::rightOfOthers(outputs(), name), 0, 1920, 1080}));
  EXPECT_GE(area.x, userOutput_->rect.x + userOutput_->rect.width);
  const auto now = output(name);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->active);
  EXPECT_EQ(now->rect, area);
  EXPECT_EQ(outputs().size(), before.size() + 1);  // a fresh state: a new output
  expectUserOutputInPlace();

  // Inside Xwayland the output is one more RandR output with exactly that rectangle.
  std::vector<OutputArea> rectangles;
  // Xwayland follows sway's layout with a delay, so the rectangle is polled for. The list lives
  // outside the lambda so that the failure message can describe the last attempt.
  EXPECT_TRUE(eventually(
      [&] {
        rectangles = randrRectangles(xDisplay_);
        return std::find(rectangles.begin(), rectangles.end(), area) != rectangles.end();
      },
      10, std::chrono::milliseconds(50)))
      << rectangles.size() << " RandR rectangles, none at " << area.x << "," << area.y;
  EXPECT_GE(made->eventFileDescriptor(), 0);
  EXPECT_TRUE(made->serviceEvents());
}

TEST_F(SwaySession, GivingBackSwitchesTheOutputOffAndTheNextHelperReusesIt) {
  auto made = create();
  ASSERT_TRUE(made);
  const std::string name = made->name();
  made.reset();
  // Switched off, or, where the compositor cannot switch a made output off (wlroots 0.15),
  // parked at a few pixels beside the layout.
  const auto off = output(name);
  ASSERT_TRUE(off);
  if (off->active) {
    EXPECT_EQ(off->rect.width, sway::kParkedOutputSize);
    EXPECT_EQ(off->rect.height, sway::kParkedOutputSize);
    EXPECT_EQ(off->rect.x, sway::rightOfOthers(outputs(), name));
  }
  expectUserOutputInPlace();

  // Counted after the output was given back, while sway still lists it. An unchanged count after
  // the next create() therefore shows reuse, not a second output.
  const auto count = outputs().size();
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name(), name);
  EXPECT_EQ(outputs().size(), count);
  EXPECT_EQ(again->area().width, 1920);
  EXPECT_EQ(again->area().height, 1080);
  const auto on = output(name);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->active);
  EXPECT_EQ(on->rect, again->area());
  expectUserOutputInPlace();
}

TEST_F(SwaySession, TheOutputOfAKilledHelperIsTakenOver) {
  // The child reports its output's name through this pipe, which also tells the parent that the
  // output exists before the kill.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    DisplayError error;
    auto held = makeSwayOutputProvider(options_)->create(error);
    // The newline marks the end of the name, because the child keeps its end of the pipe open and
    // the reader would otherwise wait for more. A lone "-" reports that no output was made.
    const std::string line = (held ? held->name() : "-") + "\n";
    if (::write(pipeFds[1], line.data(), line.size()) < 0) ::_exit(2);
    // The child must not return into the test runner. It holds the output until SIGKILL, which
    // runs no destructor, so nothing gives the output back.
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  std::string name;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') name += c;
  ::close(pipeFds[0]);
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure the holder is really gone before the test tries to take its
  // output over.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(name.empty() || name == "-") << "the child made no output";

  // Left on by the killed helper.
  const auto left = output(name);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->active);
  EXPECT_EQ(left->rect.width, 1920);

  const auto count = outputs().size();
  auto taken = create();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name(), name);
  EXPECT_EQ(outputs().size(), count);
  expectUserOutputInPlace();
}

TEST_F(SwaySession, AnotherSwaysRecordNeverClaimsTheUsersOutput) {
  // A record for this socket with HEADLESS-1, left by an earlier sway on the same path.
  std::string error;
  {
    auto file = sway::RememberedOutputFile::open(options_.stateDirectory, &error);
    ASSERT_TRUE(file) << error;
    // A provider that trusted the socket path and the name alone would adopt HEADLESS-1 here; the
    // different name and the extra output checked below rule that out.
    ASSERT_TRUE(file->store({{{socket_, 1, 1}, "HEADLESS-1"}}, &error)) << error;
  }
  const auto count = outputs().size();
  auto made = create();
  ASSERT_TRUE(made);
  EXPECT_NE(made->name(), "HEADLESS-1");
  EXPECT_EQ(outputs().size(), count + 1);
  expectUserOutputInPlace();
}

// A plain X11 window on Xwayland that sets what an editor's full-screen output sets. It has
// a background, so that Xwayland gives its surface a buffer and sway maps it.
class XWindow {
 public:
  XWindow(const std::string& display, bool fullScreen, std::optional<OutputArea> position) {
    c_ = xcb_connect(display.c_str(), nullptr);
    // The id stays 0 when there is no connection, which a test can check through id(). The
    // destructor still releases the connection object.
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // Without a position the window still needs some geometry to be created, but it gets no size
    // hints, so it asks for no particular place.
    const OutputArea at = position.value_or(OutputArea{0, 0, 640, 480});
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(at.x), int16_t(at.y),
                      uint16_t(at.width), uint16_t(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &screen->black_pixel);
    const uint32_t pid = uint32_t(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    if (position) {
      // WM_SIZE_HINTS is 18 32-bit values. The first holds the flags for user and program position
      // and size, 1 + 2 + 4 + 8 = 15; the next four are x, y, width and height, and the rest stay
      // zero.
      uint32_t hints[18] = {1 | 2 | 4 | 8, uint32_t(at.x), uint32_t(at.y), uint32_t(at.width),
                            uint32_t(at.height)};
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                          XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    }
    // A client may write _NET_WM_STATE itself only before the window is mapped; afterwards it has
    // to ask the window manager by message. This must therefore stay ahead of the map request.
    if (fullScreen) {
      const xcb_atom_t state = atom("_NET_WM_STATE_FULLSCREEN");
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                          32, 1, &state);
    }
    xcb_map_window(c_, window_);
    // XCB buffers requests, and nothing after this would send the map request.
    xcb_flush(c_);
  }
  ~XWindow() {
    // Closing the connection also makes the X server destroy the window.
    if (c_) xcb_disconnect(c_);
  }
  uint32_t id() const { return window_; }

 private:
  xcb_atom_t atom(const char* name) {
    XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_NONE);
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

struct ViewInTree {
  std::string output;
  int fullscreenMode = 0;
};

// Where sway's tree has the X11 window, read independently of the provider's parser.
std::optional<ViewInTree> findWindow(SwayIpcClient& ipc, uint32_t window) {
  const auto reply = ipc.request(IpcType::getTree, "");
  if (!reply) return std::nullopt;
  std::optional<ViewInTree> found;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const nlohmann::json&, const std::string&)> walk =
      [&](const nlohmann::json& node, const std::string& output) {
        // An output node hands its name down to everything below it, so a view inside a workspace
        // of HEADLESS-1 is found with output "HEADLESS-1". Nodes above any output carry an empty
        // name.
        const std::string here =
            node.value("type", "") == "output" ? node.value("name", "") : output;
        // The key can be present with a null value, as for native Wayland views, so the type is
        // checked before the number is read.
        if (node.contains("window") && node["window"].is_number() &&
            node["window"].get<uint32_t>() == window)
          found = ViewInTree{here, node.value("fullscreen_mode", 0)};
        // Sway keeps floating windows in a list apart from the tiled ones, and the window may be
        // in either.
        for (const char* list : {"nodes", "floating_nodes"})
          if (node.contains(list))
            for (const auto& child : node[list]) walk(child, here);
      };
  walk(nlohmann::json::parse(*reply), "");
  return found;
}

TEST_F(SwaySession, AWindowAskingForTheAreaFullScreenIsMovedThereAndOnlyThatOne) {
  auto made = create();
  ASSERT_TRUE(made);
  const std::string name = made->name();
  const OutputArea area = made->area();

  // Sway puts it on the focused (the user's) output first, full screen.
  XWindow asks(xDisplay_, true, area);
  ASSERT_NE(asks.id(), 0u);
  std::optional<ViewInTree> view;
  EXPECT_TRUE(eventually(
      [&] {
        // The output handles its events when the test calls this, so each poll first lets it act
        // and then looks at the tree. A false return counts as not there yet, and the poll goes
        // on.
        if (!made->serviceEvents()) return false;
        view = findWindow(*ipc_, asks.id());
        return view && view->output == name && view->fullscreenMode == 1;
      },
      10, std::chrono::milliseconds(20)))
      << "the window is on " << (view ? view->output : "nothing");

  // Windows that ask for the user's output, for no place, or not to be full screen stay
  // where sway put them (the user's output: the focus stayed there).
  XWindow fullScreenOnUser(xDisplay_, true, userOutput_->rect);
  // Lies wholly inside the new output's area, so that its missing full-screen state is what sets
  // it apart from the first window.
  XWindow notFullScreen(xDisplay_, false, OutputArea{area.x + 100, 100, 640, 480});
  XWindow noPosition(xDisplay_, true, std::nullopt);
  ASSERT_TRUE(eventually([&] {
    for (uint32_t id : {fullScreenOnUser.id(), notFullScreen.id(), noPosition.id()})
      if (!findWindow(*ipc_, id)) return false;
    return true;
  }));
  // Ten rounds with 20 ms pauses give the output repeated chances to move a window wrongly before
  // the positions are read.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(made->serviceEvents());
    ::usleep(20000);
  }
  for (uint32_t id : {fullScreenOnUser.id(), notFullScreen.id(), noPosition.id()}) {
    const auto other = findWindow(*ipc_, id);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->output, "HEADLESS-1") << id;
  }
  // Handling the other three windows must not have moved the first one away again.
  view = findWindow(*ipc_, asks.id());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->output, name);
  expectUserOutputInPlace();
}

// The RandR output Xwayland shows for a rectangle, by name ("XWAYLAND1").
std::string randrOutputAt(const std::string& display, const OutputArea& area) {
  // The search starts from outputs rather than CRTCs because the name belongs to the output, while
  // the rectangle comes from its CRTC. The result stays empty when nothing matches or the display
  // cannot be reached.
  std::string name;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return name;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  XReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  // A count of zero for a missing reply keeps the loop from touching the null resources.
  const int count =
      resources ? xcb_randr_get_screen_resources_current_outputs_length(resources.get()) : 0;
  for (int i = 0; i < count && name.empty(); ++i) {
    const xcb_randr_output_t output =
        xcb_randr_get_screen_resources_current_outputs(resources.get())[i];
    XReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, resources->config_timestamp), nullptr));
    // An output without a CRTC shows nothing and has no rectangle to compare.
    if (!info || info->crtc == XCB_NONE) continue;
    XReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
    // The name in the reply has no terminating zero, so its length is passed along.
    if (crtc && OutputArea{crtc->x, crtc->y, crtc->width, crtc->height} == area)
      name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                  std::size_t(xcb_randr_get_output_info_name_length(info.get())));
  }
  xcb_disconnect(c);
  return name;
}

TEST_F(SwaySession, TheDemoEditorsCleanFeedFollowsTheMonitorOntoTheOutput) {
  auto made = create();
  ASSERT_TRUE(made);
  const OutputArea area = made->area();
  // What the helper does on Wayland: the clean-feed monitor over the output's rectangle.
  std::string randrOutput;
  // The monitor can be attached only once Xwayland shows the output, so the loop also collects the
  // RandR name for the command below.
  ASSERT_TRUE(eventually([&] { return !(randrOutput = randrOutputAt(xDisplay_, area)).empty(); },
                         10, std::chrono::milliseconds(50)));
  // The form is width/mm x height/mm + x + y. With the output at x 1920 this gives
  // "1920/531x1080/299+1920+0".
  const std::string geometry = "1920/531x1080/299+" + std::to_string(area.x) + "+0";
  ASSERT_EQ(std::system(("xrandr --display " + xDisplay_ + " --setmonitor 'VORNE Clean Feed' " +
                         geometry + " " + randrOutput)
                            .c_str()),
            0);

  vorne::testing::DemoEditorProcess editor(
      {VORNE_DEMO_EDITOR, {"resolve", "--display", xDisplay_, "--fps", "5"}, {}, false});
  ASSERT_TRUE(editor.started()) << editor.error();
  const auto announced = editor.nextLineStartingWith("window=0x", 10);
  ASSERT_TRUE(announced);
  // Skips the seven characters of "window=" and leaves the 0x prefix, which stoul accepts in base
  // 16: "window=0x400007" gives 0x400007.
  const uint32_t window = uint32_t(std::stoul(announced->substr(7), nullptr, 16));
  std::optional<ViewInTree> view;
  EXPECT_TRUE(eventually(
      [&] {
        if (!made->serviceEvents()) return false;
        view = findWindow(*ipc_, window);
        return view && view->output == made->name() && view->fullscreenMode == 1;
      },
      10, std::chrono::milliseconds(20)))
      << "the editor's window is on " << (view ? view->output : "nothing");
  editor.quit();
  // The monitor belongs to the Xwayland session, not to this test, and would stay there for later
  // ones.
  std::system(("xrandr --display " + xDisplay_ + " --delmonitor 'VORNE Clean Feed'").c_str());
  expectUserOutputInPlace();
}

}  // namespace
}  // namespace vorne::wayland
