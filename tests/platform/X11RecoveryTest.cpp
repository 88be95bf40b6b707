// The X11 backend where the desktop misbehaves: window ids that X hands out again, a
// consumer that holds every buffer, and an X server that stops answering.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/ChildProcess.h"
#include "platform/x11/X11FrameGrabber.h"
#include "platform/x11/X11Platform.h"
#include "platform/x11/X11Protocol.h"
#include "tests/platform/CaptureTestSupport.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This test process's own windows on one X server.
class TestClient {
 public:
  explicit TestClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~TestClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* raw() const { return c_; }

  // An opaque window owned by this process (_NET_WM_PID), mapped when this returns; `id`
  // 0 takes a new one.
  xcb_window_t open(Rect frame, uint32_t rgb, xcb_window_t id = 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (id == 0) id = xcb_generate_id(c_);
    const uint32_t values[] = {rgb};  // TrueColor 24-bit: the pixel is the colour
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen->root, int16_t(frame.minX()),
                      int16_t(frame.minY()), uint16_t(frame.width()), uint16_t(frame.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    xcb_map_window(c_, id);
    sync();
    return id;
  }
  void repaint(xcb_window_t id, uint32_t rgb) {
    xcb_change_window_attributes(c_, id, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, id, 0, 0, 0, 0);
    sync();
  }
  void destroy(xcb_window_t id) {
    xcb_destroy_window(c_, id);
    sync();
  }
  void sync() {
    x11::takeReply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), nullptr);
  }

 private:
  xcb_atom_t atom(const char* name) { return x11::takeAtom(c_, x11::requestAtom(c_, name)); }
  xcb_connection_t* c_;
};

ShareableApplicationRef ownApplication(const ShareableContent& content) {
  for (const auto& app : content.applications) {
    if (app->processID == getpid()) return app;
  }
  return nullptr;
}

class X11RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
    if (!display || !*display)
      GTEST_SKIP() << "VORNE_TEST_XVFB_DISPLAY is not set (run inside scripts/with-test-env.sh)";
    display_ = display;
    client_ = std::make_unique<TestClient>(display_);
    ASSERT_TRUE(client_->ok());
  }

  std::string display_;
  std::unique_ptr<TestClient> client_;
};

// X gives a destroyed window's id to the next window; a display stream that still took the
// id for redirected would never redirect the new window, and its picture would be missing.
TEST_F(X11RecoveryTest, DisplayStreamRedirectsAWindowThatReusesADestroyedId) {
  const Rect frame(100, 100, 400, 300);
  const xcb_window_t id = client_->open(frame, 0xFF0000);
  Platform platform = x11::makeX11Platform(display_);
  auto content = fetchContent(*platform.screenCapture);
  ASSERT_TRUE(content);
  ASSERT_FALSE(content->displays.empty());
  const auto display = content->displays.front();
  const auto app = ownApplication(*content);
  ASSERT_TRUE(app);

  SampleCollector collector;
  // 1:1, so buffer pixels are screen pixels.
  auto configuration =
      configured(int(display->width), int(display->height), CaptureBackground::transparent);
  configuration.minimumFrameInterval = 0.02;
  auto stream = startCollecting(*platform.screenCapture, ContentFilter::display(display, {app}),
                                configuration, collector);
  ASSERT_TRUE(stream);
  const auto showing = [&](Pixel colour) {
    return [colour](const CaptureSample& s) {
      return s.status == FrameStatus::complete && s.pixelBuffer &&
             near(pixelAt(*s.pixelBuffer, 300, 250), colour);
    };
  };
  ASSERT_TRUE(collector.waitFor(showing({0, 0, 255, 255}))) << "red window";

  client_->destroy(id);
  client_->open(frame, 0x00FF00, id);  // the same id, as a restarted editor may get
  EXPECT_TRUE(collector.waitFor(showing({0, 255, 0, 255})))
      << "the new window behind the old id is read";

  EXPECT_EQ(await([&](auto done) { stream->stopCapture(done); }), std::nullopt);
  client_->destroy(id);
}

// With every buffer of the pool held, an unchanged window must not cost the picture that
// still waits for the output queue, and a change seen while no buffer was free must be
// read once one is.
TEST_F(X11RecoveryTest, ExhaustedPoolKeepsTheWaitingPictureAndTheChange) {
  const xcb_window_t id = client_->open(Rect(40, 40, 320, 240), 0x0000FF);
  std::string error;
  auto x = x11::XcbConnection::open(display_, &error);
  ASSERT_TRUE(x) << error;
  x11::X11FrameGrabber grabber(x);
  const auto filter = ContentFilter::desktopIndependentWindow(std::make_shared<ShareableWindow>(
      ShareableWindow{id, std::nullopt, Rect(40, 40, 320, 240), true, nullptr}));
  StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 240;
  configuration.queueDepth = 1;

  using Kind = x11::X11FrameGrabber::Result::Kind;
  std::optional<CaptureSample> waiting;  // the picture not yet taken by the output queue
  int roomMade = 0;
  const auto makeRoom = [&] {
    ++roomMade;
    if (waiting && waiting->pixelBuffer) waiting.reset();
  };
  // Redirecting the window on the first read damages it once more: settle first.
  for (int i = 0; i < 5; ++i) {
    if (grabber.grab(filter, configuration, makeRoom).kind != Kind::picture) break;
  }
  client_->repaint(id, 0xFF0000);
  ASSERT_TRUE(x->awaitReplies()) << "the damage notification is in";
  auto first = grabber.grab(filter, configuration, makeRoom);
  ASSERT_EQ(first.kind, Kind::picture);
  waiting = std::move(first.sample);
  roomMade = 0;

  auto unchanged = grabber.grab(filter, configuration, makeRoom);
  EXPECT_EQ(unchanged.kind, Kind::status);
  EXPECT_EQ(unchanged.sample.status, FrameStatus::idle);
  EXPECT_TRUE(waiting && waiting->pixelBuffer) << "the waiting picture survives an idle tick";
  EXPECT_EQ(roomMade, 0);

  // The consumer now holds the only buffer and nothing can be dropped for room.
  PixelBufferRef held = std::move(waiting->pixelBuffer);
  waiting.reset();
  client_->repaint(id, 0x00FF00);
  ASSERT_TRUE(x->awaitReplies()) << "the damage notification is in";
  EXPECT_EQ(grabber.grab(filter, configuration, makeRoom).kind, Kind::skipped);
  held.reset();
  auto after = grabber.grab(filter, configuration, makeRoom);
  ASSERT_EQ(after.kind, Kind::picture) << "the change seen without a buffer is read now";
  EXPECT_TRUE(near(pixelAt(*after.sample.pixelBuffer, 160, 120), {0, 255, 0, 255}));

  grabber.reset();
  client_->destroy(id);
}

// An X server of this test's own, so that stopping it disturbs no other test.
struct PrivateXServer {
  std::unique_ptr<ChildProcess> process;
  std::string display;

  static std::unique_ptr<PrivateXServer> start() {
    ChildProcessOptions options;
    options.executable = "/usr/bin/Xvfb";
    options.arguments = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.parentDeathSignal = SIGKILL;
    auto server = std::make_unique<PrivateXServer>();
    std::string error;
    server->process = ChildProcess::spawn(options, &error);
    if (!server->process) return nullptr;
    std::string line;
    pollfd fd{server->process->standardOutput(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0) {
      char chunk[32];
      const ssize_t n = read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, std::size_t(n));
    }
    if (line.empty() || line.find('\n') == std::string::npos) return nullptr;
    server->display = ":" + line.substr(0, line.find('\n'));
    return server;
  }
  ~PrivateXServer() {
    if (!process) return;
    process->sendSignal(SIGCONT);
    process->sendSignal(SIGTERM);
    process->wait();
  }
};

TEST(X11StoppedServerTest, FetchesAndStreamsFailWithinTheBound) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  auto server = PrivateXServer::start();
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto client = std::make_unique<TestClient>(server->display);
  ASSERT_TRUE(client->ok());
  const xcb_window_t id = client->open(Rect(10, 10, 200, 100), 0x336699);

  Platform platform = x11::makeX11Platform(server->display);
  EXPECT_TRUE(platform.systemServices->preflightScreenCaptureAccess());
  auto content = fetchContent(*platform.screenCapture);
  ASSERT_TRUE(content);
  auto window = findWindow(*content, id);
  ASSERT_TRUE(window);
  SampleCollector collector;
  auto stream = startCollecting(*platform.screenCapture,
                                ContentFilter::desktopIndependentWindow(window), {}, collector);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(collector.waitFor([](const CaptureSample& s) { return bool(s.pixelBuffer); }));

  ASSERT_TRUE(server->process->sendSignal(SIGSTOP));
  // The bound plus room for a loaded machine; without a bound these never return.
  const double limit = x11::kReplyTimeout + 4.0;
  auto started = Clock::now();
  auto stop = collector.waitForStop(limit + 2);
  ASSERT_TRUE(stop) << "the running stream stops";
  EXPECT_LT(secondsSince(started), limit);
  EXPECT_EQ(stop->description, "与 X 显示服务器的连接已断开");

  started = Clock::now();
  std::optional<PlatformError> error;
  EXPECT_FALSE(fetchContent(*platform.screenCapture, &error));
  EXPECT_LT(secondsSince(started), limit);
  ASSERT_TRUE(error) << "the fetch fails instead of hanging";
  EXPECT_EQ(error->description, "无法连接 X 显示服务器");

  started = Clock::now();
  EXPECT_FALSE(platform.systemServices->preflightScreenCaptureAccess());
  auto again =
      platform.screenCapture->makeStream(ContentFilter::desktopIndependentWindow(window), {}, {});
  EXPECT_TRUE(await([&](auto done) { again->startCapture(done); }).has_value());
  EXPECT_LT(secondsSince(started), 2 * limit) << "reconnecting is bounded too";

  // Answering again, the server is reached through a new connection.
  server->process->sendSignal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return platform.systemServices->preflightScreenCaptureAccess(); },
                         15, std::chrono::milliseconds(200)));
  client.reset();
}

}  // namespace
}  // namespace vorne::testing
