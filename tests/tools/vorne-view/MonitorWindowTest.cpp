// vorne-view's window on the test environment's Xvfb: what it draws (read back from the
// X server), the host's note during a source switch, the figures overlay, the picker, a
// busy host, and reconnecting after the host was killed and started again.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "MonitorModel.h"
#include "common/PngWriter.h"
#include "encoding/H264Bitstream.h"
#include "platform/ChildProcess.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/Rgb.h"
#include "transport/StreamServer.h"

using namespace vorne;
using namespace vorne::view;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using vorne::testing::Rgb;
using vorne::testing::rgbAt;

namespace {

const char* xvfb() { return std::getenv("VORNE_TEST_XVFB_DISPLAY"); }

// A child whose standard output is read line by line on a thread of its own.
class Program {
 public:
  Program(const std::string& executable, std::vector<std::string> arguments, bool withDisplay) {
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    if (withDisplay) options.extraEnvironment = {std::string("DISPLAY=") + xvfb()};
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGKILL;
    std::string error;
    child_ = ChildProcess::spawn(options, &error);
    EXPECT_TRUE(child_) << error;
    if (!child_) return;
    const int fd = child_->takeStandardOutput();
    reader_ = std::thread([this, fd] {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, n);
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
          arrived_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~Program() {
    stop(SIGTERM);
    if (reader_.joinable()) reader_.join();
  }
  void stop(int signal) {
    if (!child_ || child_->hasEnded()) return;
    child_->sendSignal(signal);
    child_->wait();
  }
  // The exit status once the child ended by itself, and all of its output read.
  int finish() {
    const int status = child_ ? child_->wait() : -1;
    if (reader_.joinable()) reader_.join();
    return status;
  }

  // The first line from `from` on that starts with `prefix`; its index is kept so a later
  // wait can look past it. Nothing on timeout.
  std::optional<std::string> waitFor(const std::string& prefix, double seconds,
                                     std::size_t* at = nullptr, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t i = from;;) {
      for (; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) {
          if (at) *at = i;
          return lines_[i];
        }
      if (arrived_.wait_until(lock, until) == std::cv_status::timeout && i == lines_.size())
        return std::nullopt;
    }
  }
  std::size_t lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string transcript() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
};

std::unique_ptr<Program> viewer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--size", "960x540", "--name", "Window Test"});
  return std::make_unique<Program>(VORNE_VIEW_EXECUTABLE, std::move(arguments), true);
}

// What the X server holds in the window, as BGRA.
PixelBufferRef grab(uint32_t window) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(xvfb(), &screen);
  if (xcb_connection_has_error(connection)) return nullptr;
  PixelBufferRef picture;
  auto* geometry =
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  if (geometry) {
    auto* image = xcb_get_image_reply(connection,
                                      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                                    0, 0, geometry->width, geometry->height, ~0u),
                                      nullptr);
    // Xvfb's 24-bit visual keeps 4 bytes a pixel, blue first: BGRA with a junk alpha.
    if (image && xcb_get_image_data_length(image) == int(geometry->width) * geometry->height * 4) {
      picture = PixelBuffer::make(geometry->width, geometry->height);
      const uint8_t* data = xcb_get_image_data(image);
      for (int i = 0; i < geometry->width * geometry->height; ++i) {
        std::copy_n(data + i * 4, 3, picture->mutableBytes() + i * 4);
        picture->mutableBytes()[i * 4 + 3] = 255;
      }
    }
    free(image);
    free(geometry);
  }
  xcb_disconnect(connection);
  return picture;
}

// Text is white; the pictures under it here have no white.
int whitePixels(const PixelBuffer& picture, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const Rgb c = rgbAt(picture, x, y);
      if (c.r > 200 && c.g > 200 && c.b > 200) ++count;
    }
  return count;
}

uint32_t windowId(Program& program) {
  const auto line = program.waitFor("window=", 10);
  EXPECT_TRUE(line) << program.transcript();
  return line ? static_cast<uint32_t>(std::stoul(line->substr(7), nullptr, 16)) : 0;
}

void saveShot(const PixelBuffer& picture, const std::string& name) {
  std::string error;
  EXPECT_TRUE(writePng(name, picture, &error)) << error;
}

// Presses keys in the window through XTEST, as a user would.
// xdotool, on the test's X server.
void run(std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.executable = "/usr/bin/xdotool";
  options.arguments = std::move(arguments);
  options.extraEnvironment = {std::string("DISPLAY=") + xvfb()};
  options.standardError = ChildProcessOptions::Stream::inherit;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void press(uint32_t window, std::vector<std::string> keys) {
  std::vector<std::string> arguments = {"windowfocus", "--sync",  std::to_string(window),
                                        "key",         "--delay", "50"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  run(arguments);
}

std::unique_ptr<Program> headlessHost(uint16_t port, const std::string& name) {
  return std::make_unique<Program>(
      VORNE_MONITOR_EXECUTABLE,
      std::vector<std::string>{"--headless", "--test-pattern", "--port", std::to_string(port),
                               "--name", name},
      false);
}

// A scripted host: the real StreamServer fed at 30 frames a second from a short clip,
// under source generations the test switches.
class ClipHost {
 public:
  explicit ClipHost(std::string advertisedName = {}) {
    const std::string clip = ::testing::TempDir() + "vorne-view-window-clip.h264";
    // A flat colour: no white anywhere, so white on screen is the window's own text.
    ChildProcessOptions options;
    options.executable = "/usr/bin/ffmpeg";
    options.arguments = {"-hide_banner",
                         "-loglevel",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "color=c=0x2050a0:size=640x360:rate=30",
                         "-t",
                         "2",
                         "-c:v",
                         "libx264",
                         "-g",
                         "15",
                         "-bf",
                         "0",
                         "-pix_fmt",
                         "yuv420p",
                         "-f",
                         "h264",
                         clip};
    auto ffmpeg = ChildProcess::spawn(options);
    EXPECT_TRUE(ffmpeg && ffmpeg->wait() == 0) << "ffmpeg could not make the clip";
    std::ifstream file(clip, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    clip_ = h264::accessUnitsFromAnnexB(stream);
    EXPECT_FALSE(clip_.empty());
    StreamServerOptions serverOptions;
    if (advertisedName.empty()) serverOptions.makeAdvertiser = nullptr;
    server_ = std::make_unique<StreamServer>([](StreamQuality) {}, [](StreamServer::Status) {},
                                             serverOptions);
    server_->start(advertisedName.empty() ? "Clip Host" : advertisedName, 0);
    EXPECT_TRUE(vorne::testing::eventually([&] { return server_->listeningPort() != 0; }));
    server_->beginSource(generation_, std::nullopt);
    feeder_ = std::thread([this] {
      std::size_t position = 0;
      while (running_) {
        std::this_thread::sleep_for(33ms);
        if (paused_ || clip_.empty() || !server_->canEncodeFrame()) continue;
        EncodedFrame frame;
        frame.width = 640;
        frame.height = 360;
        frame.key = clip_[position].key;
        frame.data = clip_[position].data;
        frame.presentationTime = systemUptime();
        std::lock_guard lock(mutex_);
        server_->send(std::move(frame), generation_);
        position = (position + 1) % clip_.size();
      }
    });
  }
  ~ClipHost() {
    running_ = false;
    feeder_.join();
    server_->stop();
  }
  uint16_t port() const { return server_->listeningPort(); }
  StreamServer& server() { return *server_; }
  // As the host model binds a new source: the note goes out at once, and the old
  // source's pictures stop.
  void beginSource(const std::string& note) {
    std::lock_guard lock(mutex_);
    generation_ = Uuid::random();
    server_->beginSource(generation_, note);
  }
  void pause(bool paused) { paused_ = paused; }

 private:
  std::vector<h264::AccessUnit> clip_;
  std::unique_ptr<StreamServer> server_;
  std::mutex mutex_;
  Uuid generation_ = Uuid::random();
  std::atomic<bool> running_{true}, paused_{false};
  std::thread feeder_;
};

// The eight bars of the test pattern wherever the window put the picture. The tolerance
// is the encoder's on flat colour plus the window's scaling and conversion.
void expectBars(const PixelBuffer& shot) {
  const Rect fit = fitPicture(1920, 1080, shot.width(), shot.height());
  const Rgb bars[8] = {{255, 255, 255}, {255, 217, 0}, {0, 255, 255}, {0, 255, 0},
                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int bar = 0; bar < 8; ++bar) {
    const Rgb got =
        rgbAt(shot, fit.x + (bar * 240 + 120) * fit.width / 1920, fit.y + 400 * fit.height / 1080);
    EXPECT_NEAR(got.r, bars[bar].r, 12) << "bar " << bar << " in " << shot.width();
    EXPECT_NEAR(got.g, bars[bar].g, 12) << "bar " << bar << " in " << shot.width();
    EXPECT_NEAR(got.b, bars[bar].b, 12) << "bar " << bar << " in " << shot.width();
  }
}

// True once the daemon lists only services whose names start with `prefix`: a host that an
// earlier test ended may linger for a moment after its goodbye.
bool onlyServicesNamed(const std::string& prefix, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string escaped;
  for (char c : prefix) escaped += c == ' ' ? std::string("\\032") : std::string(1, c);
  for (;;) {
    bool others = false;
    if (FILE* pipe = popen("avahi-browse -tpk _vornemonitor._tcp 2>/dev/null", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (text.rfind("+;", 0) == 0 && text.find(";" + escaped) == std::string::npos)
          others = true;
      }
      pclose(pipe);
    }
    if (!others) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

class MonitorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb()) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  }
};

}  // namespace

TEST_F(MonitorWindow, ShowsTheTestPatternBarsAndTheFiguresOverlay) {
  const uint16_t port = test::freePort();
  auto host = headlessHost(port, "Pattern Host");
  auto view = viewer({"--host", "127.0.0.1", "--port", std::to_string(port)});
  const uint32_t window = windowId(*view);
  ASSERT_TRUE(view->waitFor("picture 1920x1080", 15)) << view->transcript();
  std::this_thread::sleep_for(500ms);  // a few more pictures, past the first keyframe
  auto shot = grab(window);
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width(), 960);
  ASSERT_EQ(shot->height(), 540);
  saveShot(*shot, "vorne-view-bars.png");

  // 960 × 540 holds the 16:9 picture exactly; each bar is 120 pixels wide here.
  expectBars(*shot);
  // Nothing over the picture while streaming: no white over the coloured bars.
  EXPECT_EQ(whitePixels(*shot, 130, 10, 470, 220), 0);

  // Tab: the figures overlay, text on a dark box over the top-left of the picture.
  press(window, {"Tab"});
  ASSERT_TRUE(view->waitFor("overlay on", 5)) << view->transcript();
  std::this_thread::sleep_for(1300ms);  // the rates are figured once a second
  auto withFigures = grab(window);
  ASSERT_TRUE(withFigures);
  saveShot(*withFigures, "vorne-view-figures.png");
  EXPECT_GT(whitePixels(*withFigures, 130, 10, 470, 220), 300);
  const Rgb boxOverCyan = rgbAt(*withFigures, 250, 20);  // the panel's margin over the cyan bar
  EXPECT_LT(boxOverCyan.g, 140);

  // F: full screen (1920 × 1080 on this Xvfb), the bars scaled with it; a double-click
  // brings the window back.
  press(window, {"f"});
  ASSERT_TRUE(view->waitFor("fullscreen on", 5)) << view->transcript();
  std::this_thread::sleep_for(700ms);
  auto full = grab(window);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width(), 1920);
  EXPECT_EQ(full->height(), 1080);
  expectBars(*full);
  run({"mousemove", "--window", std::to_string(window), "900", "700", "click", "--repeat", "2",
       "--delay", "60", "1"});
  ASSERT_TRUE(view->waitFor("fullscreen off", 5)) << view->transcript();
  std::this_thread::sleep_for(500ms);
  auto back = grab(window);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 960);

  // 1: the quality request goes out and the host answers with a 1280 × 720 stream.
  press(window, {"1"});
  EXPECT_TRUE(view->waitFor("quality 1", 5)) << view->transcript();
  EXPECT_TRUE(view->waitFor("picture 1280x720", 10)) << view->transcript();
}

TEST_F(MonitorWindow, ShowsTheHostsNoteDuringASourceSwitch) {
  ClipHost host;
  auto view = viewer({"--host", "127.0.0.1", "--port", std::to_string(host.port())});
  const uint32_t window = windowId(*view);
  ASSERT_TRUE(view->waitFor("picture 640x360", 15)) << view->transcript();
  std::this_thread::sleep_for(300ms);
  auto before = grab(window);
  ASSERT_TRUE(before);
  // The note sits at the top centre; nothing white there before the switch.
  const int noteTop = 20, noteBottom = 100;
  EXPECT_EQ(whitePixels(*before, 240, noteTop, 720, noteBottom), 0);

  host.pause(true);
  host.beginSource("正在切换监看来源");
  std::size_t noteAt = 0;
  ASSERT_TRUE(view->waitFor("note 正在切换监看来源", 5, &noteAt)) << view->transcript();
  // Painted in the window's own time: looked at until it shows.
  PixelBufferRef during;
  EXPECT_TRUE(vorne::testing::eventually(
      [&] {
        during = grab(window);
        return during && whitePixels(*during, 240, noteTop, 720, noteBottom) > 200;
      },
      5, 100ms));
  ASSERT_TRUE(during);
  saveShot(*during, "vorne-view-note.png");
  // The old picture stays under the note.
  const Rgb middle = rgbAt(*during, 480, 400);
  EXPECT_GT(middle.b, 120);

  // The new source's first keyframe takes the note down.
  host.pause(false);
  ASSERT_TRUE(view->waitFor("note -", 5, nullptr, noteAt)) << view->transcript();
  EXPECT_TRUE(vorne::testing::eventually(
      [&] {
        auto after = grab(window);
        return after && whitePixels(*after, 240, noteTop, 720, noteBottom) == 0;
      },
      5, 100ms))
      << "the note stays over the picture";
}

TEST_F(MonitorWindow, ReconnectsWithinThreeSecondsAfterTheHostRestarts) {
  const uint16_t port = test::freePort();
  auto host = headlessHost(port, "Restart Host");
  auto view = viewer({"--host", "127.0.0.1", "--port", std::to_string(port)});
  const uint32_t window = windowId(*view);
  std::size_t firstAccepted = 0;
  ASSERT_TRUE(view->waitFor("accepted", 15, &firstAccepted)) << view->transcript();
  ASSERT_TRUE(view->waitFor("picture 1920x1080", 10)) << view->transcript();

  host->stop(SIGKILL);
  std::size_t lostAt = 0;
  ASSERT_TRUE(view->waitFor("disconnected", 5, &lostAt)) << view->transcript();
  // The banner may be printed just before the line about the loss.
  ASSERT_TRUE(view->waitFor("banner 与", 5, nullptr, firstAccepted)) << view->transcript();
  std::this_thread::sleep_for(300ms);
  auto lost = grab(window);
  ASSERT_TRUE(lost);
  saveShot(*lost, "vorne-view-lost.png");
  // Left alone for a while, it keeps trying (the back-off runs at its longest step).
  std::this_thread::sleep_for(2s);

  const auto restarted = SteadyClock::now();
  host = headlessHost(port, "Restart Host");
  ASSERT_TRUE(view->waitFor("accepted", 10, nullptr, lostAt)) << view->transcript();
  const double took = std::chrono::duration<double>(SteadyClock::now() - restarted).count();
  EXPECT_LT(took, 3.0) << view->transcript();
  RecordProperty("reconnectSeconds", std::to_string(took));
  EXPECT_TRUE(view->waitFor("banner -", 5, nullptr, lostAt)) << view->transcript();
}

TEST_F(MonitorWindow, ShowsABusyHostAndGetsInOnceItIsFree) {
  ClipHost host;
  test::WireClient other;
  ASSERT_TRUE(other.connectTo(host.port(), 5));
  other.hello("Another Tablet");
  ASSERT_TRUE(other.next());  // accepted
  auto view = viewer({"--host", "127.0.0.1", "--port", std::to_string(host.port())});
  const uint32_t window = windowId(*view);
  ASSERT_TRUE(view->waitFor("busy-retry", 10)) << view->transcript();
  ASSERT_TRUE(view->waitFor("banner 127.0.0.1 正在为另一台设备监看", 5)) << view->transcript();
  std::this_thread::sleep_for(300ms);
  auto busy = grab(window);
  ASSERT_TRUE(busy);
  EXPECT_GT(whitePixels(*busy, 0, 200, 960, 340), 200);  // the banner, centred
  other.disconnect();
  EXPECT_TRUE(view->waitFor("accepted", 10)) << view->transcript();
  EXPECT_TRUE(view->waitFor("picture 640x360", 10)) << view->transcript();
}

TEST_F(MonitorWindow, PicksAmongHostsFoundByMdnsAndFindsAMovedHostAgain) {
  if (!std::getenv("VORNE_TEST_AVAHI")) GTEST_SKIP() << "needs the test environment's avahi-daemon";
  auto first = std::make_unique<ClipHost>("Window Test Host A");
  ClipHost second("Window Test Host B");
  ASSERT_TRUE(onlyServicesNamed("Window Test Host", 10)) << "another test's host is still listed";
  auto view = viewer({"--browse-timeout", "10"});
  const uint32_t window = windowId(*view);
  ASSERT_TRUE(view->waitFor("picker Window Test Host A | Window Test Host B", 15))
      << view->transcript();
  std::this_thread::sleep_for(300ms);
  auto picker = grab(window);
  ASSERT_TRUE(picker);
  saveShot(*picker, "vorne-view-picker.png");
  EXPECT_GT(whitePixels(*picker, 0, 300, 960, 400), 300);  // two rows under the banner
  press(window, {"Down", "Up", "Return"});
  ASSERT_TRUE(view->waitFor("chose \"Window Test Host A\"", 5)) << view->transcript();
  ASSERT_TRUE(view->waitFor("picture 640x360", 15)) << view->transcript();
  EXPECT_FALSE(second.server().figures().admitted);

  // Host A goes and comes back on another port: mDNS says where.
  const uint16_t oldPort = first->port();
  first.reset();
  std::size_t lostAt = 0;
  ASSERT_TRUE(view->waitFor("disconnected", 10, &lostAt)) << view->transcript();
  first = std::make_unique<ClipHost>("Window Test Host A");
  ASSERT_NE(first->port(), oldPort);
  std::size_t foundAt = 0;
  ASSERT_TRUE(view->waitFor("found \"Window Test Host A\"", 10, &foundAt, lostAt))
      << view->transcript();
  EXPECT_TRUE(view->waitFor("accepted", 10, nullptr, foundAt)) << view->transcript();
  EXPECT_FALSE(second.server().figures().admitted);
}

TEST(VorneViewCommandLine, AnswersHelpAndVersionAndRefusesBadOptions) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string starts;
  } cases[] = {
      {{"--help"}, 0, "Usage: vorne-view"},     {{"--version"}, 0, "vorne-view "},
      {{"--window", "--no-window"}, 2, ""},     {{"--size", "12x9"}, 2, ""},
      {{"--no-window", "--fullscreen"}, 2, ""},
  };
  for (const auto& c : cases) {
    Program program(VORNE_VIEW_EXECUTABLE, c.arguments, false);
    const int status = program.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.arguments[0];
    if (!c.starts.empty()) {
      EXPECT_TRUE(program.waitFor(c.starts, 0)) << program.transcript();
    }
  }
}
