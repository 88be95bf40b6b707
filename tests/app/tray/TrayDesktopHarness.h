// Runs the tray application on the test environment's X server with a real tray host
// (trayer): the test application talked to line by line (TrayTestApp.cpp), pointer clicks
// and keys through xdotool.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "common/PngWriter.h"
#include "platform/ChildProcess.h"
#include "platform/PixelBuffer.h"
#include "tests/support/Eventually.h"

namespace vorne::test {

using Clock = std::chrono::steady_clock;

// Members start at zero, so a width of 0 stands for "not reported"; startDocked relies on that for
// the icon. The centres round down: x = 10 with width = 25 gives 10 + 12 = 22.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centerX() const { return x + width / 2; }
  int centerY() const { return y + height / 2; }
};

// Expects four integers separated by spaces, as in "4 0 24 24". Text that does not parse raises no
// error: the numbers from the failing one on stay 0.
inline Rect parseRect(const std::string& text) {
  Rect r;
  std::istringstream(text) >> r.x >> r.y >> r.width >> r.height;
  return r;
}

// What `dump` reports.
struct Dump {
  std::string mode;
  bool shown = false;
  Rect panel;
  double scale = 0;
  Rect icon;
  std::string tooltip;
  std::string value;
  std::vector<std::string> texts;
  // Empty when the dump had no such line, so a test must check it before clicking its centre.
  std::optional<Rect> quit;
  std::optional<Rect> picker;
  bool pickerListShown = false;
  std::optional<Rect> permission;

  // Compares whole strings, so a text that merely contains the wanted words does not count.
  bool has(const std::string& text) const {
    for (const auto& t : texts)
      if (t == text) return true;
    return false;
  }
};

// A failed start is recorded as a non-fatal test failure and the null pointer is still returned,
// because a fatal gtest assertion cannot be used in a function that returns a value.
inline std::unique_ptr<ChildProcess> spawn(const std::string& executable,
                                           std::vector<std::string> arguments,
                                           std::vector<std::string> environment, bool pipes) {
  ChildProcessOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.extraEnvironment = std::move(environment);
  if (pipes) {
    options.standardInput = ChildProcessOptions::Stream::pipe;
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::pipe;
  }
  // Asks for the child to be killed when the test process dies, since a crashed test never reaches
  // the destructor or TearDown that would stop it.
  options.parentDeathSignal = SIGKILL;
  std::string error;
  auto process = ChildProcess::spawn(options, &error);
  EXPECT_TRUE(process) << error;
  return process;
}

// A runtime directory of the test's own, so that the instance channel is the test's.
inline std::string trayRuntimeDirectory() {
  // The process id keeps test processes running side by side apart, while every TrayApp of one
  // process gets the same directory, which is how a second copy meets the first.
  const std::string dir = "/tmp/vorne-tray-test-" + std::to_string(getpid());
  // Fails harmlessly when the directory exists already, as it does from the second call on.
  mkdir(dir.c_str(), 0700);
  return dir;
}

#ifdef VORNE_TRAY_TEST_APP
// The test application, talked to line by line.
class TrayApp {
 public:
  // Returns without waiting for the application to be ready; callers first wait for its "started"
  // line.
  TrayApp(const std::string& display, std::vector<std::string> environment = {}) {
    environment.push_back("DISPLAY=" + display);
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDirectory());
    // No session bus: the XEmbed tray is the one under test.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    process_ = spawn(VORNE_TRAY_TEST_APP, {}, std::move(environment), true);
  }
  // SIGKILL also ends a copy that a test left stopped with SIGSTOP, and the wait reaps it. A
  // process already seen to have ended is left alone.
  ~TrayApp() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGKILL);
      process_->wait();
    }
  }

  static std::string runtimeDirectory() { return trayRuntimeDirectory(); }

  // The next line on standard output, or nothing after `timeout` seconds.
  std::optional<std::string> readLine(double timeout = 10) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      // Lines already buffered are served before the clock is looked at, so one read may supply
      // several calls and a buffered line is returned even when no time is left.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        // Keeps lines that waitForLine skips or command takes into an answer, so a test can still
        // search for them later.
        lines.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Standard error is drained along with standard output; otherwise the application could
      // block on a full pipe while the test waits for its next line.
      pollfd fds[2] = {{process_->standardOutput(), POLLIN, 0},
                       {process_->standardError(), POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      // Any event counts, including a hang-up, so that read can report the end of the stream. At
      // that point standard error is closed, because its hang-up would otherwise wake every
      // further poll at once.
      if (fds[1].revents) {
        const ssize_t n = read(process_->standardError(), chunk, sizeof chunk);
        if (n > 0) errors.append(chunk, static_cast<size_t>(n));
        if (n <= 0) process_->closeStandardError();
      }
      if (fds[0].revents) {
        const ssize_t n = read(process_->standardOutput(), chunk, sizeof chunk);
        // End of output returns nothing before the timeout, which lets a test notice early that a
        // copy gave up. An unfinished last line is dropped.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  // Consumes everything up to the match, so waits must follow the order of the output: after
  // waiting for "EXIT 0", an earlier "TEARDOWN finished" is no longer found.
  std::optional<std::string> waitForLine(const std::string& prefix, double timeout = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (Clock::now() < end) {
      auto line = readLine(std::chrono::duration<double>(end - Clock::now()).count());
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // Collects lines up to "END". Event lines printed in between land in the answer too, and the 10
  // seconds apply to each line, not to the whole. On a timeout or end of output the lines so far
  // are returned without any sign that they are incomplete.
  std::vector<std::string> command(const std::string& line) {
    const std::string text = line + "\n";
    process_->writeStandardInput(text.data(), text.size());
    std::vector<std::string> answer;
    while (auto reply = readLine()) {
      if (*reply == "END") break;
      answer.push_back(*reply);
    }
    return answer;
  }

  // Each line is a key, a space and a value; TEXT may repeat, and unknown keys are ignored, so a
  // stray event line does no harm. A line without a space is all key with an empty value.
  Dump dump() {
    Dump d;
    for (const std::string& line : command("dump")) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "MODE") d.mode = rest;
      if (key == "PANEL") {
        // For "shown 10 30 350 260" the flag is set and the rectangle is read from "10 30 350
        // 260".
        d.shown = rest.rfind("shown", 0) == 0;
        d.panel = parseRect(rest.substr(rest.find(' ') + 1));
      }
      if (key == "SCALE") d.scale = std::stod(rest);
      if (key == "ICON") d.icon = parseRect(rest);
      if (key == "TOOLTIP") d.tooltip = rest;
      if (key == "VALUE") d.value = rest;
      if (key == "TEXT") d.texts.push_back(rest);
      if (key == "QUIT") d.quit = parseRect(rest);
      if (key == "PICKER") d.picker = parseRect(rest);
      if (key == "LIST") d.pickerListShown = rest == "shown";
      if (key == "PERMISSION") d.permission = parseRect(rest);
    }
    return d;
  }

  // Polls `dump` until `ready` holds.
  template <class Ready>
  Dump dumpUntil(Ready ready, double timeout = 10) {
    // Dumps at least once and returns the last dump even if the time ran out, so callers must
    // check the condition again on the result.
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    Dump d = dump();
    while (!ready(d) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      d = dump();
    }
    return d;
  }

  // The exit status once the process has ended, or nothing after `timeout` seconds.
  std::optional<int> waitForExit(double timeout = 10) {
    // Holds the raw wait status, not the exit code; callers decode it with WIFEXITED and
    // WEXITSTATUS.
    std::optional<int> status;
    vorne::testing::eventually([&] { return (status = process_->tryWait()).has_value(); }, timeout,
                               std::chrono::milliseconds(20));
    return status;
  }

  ChildProcess& process() { return *process_; }
  std::vector<std::string> lines;
  // Grows only while readLine waits for output, so text still in the pipe is missing until the
  // next such read.
  std::string errors;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string buffer_;
};
#endif

// Waits for xdotool to finish, but not for the application to react, so tests poll the dump
// afterwards. A failed assertion returns from this helper only; the calling test runs on, marked
// as failed.
inline void xdotool(const std::string& display, std::vector<std::string> arguments) {
  auto process = spawn("/usr/bin/xdotool", std::move(arguments), {"DISPLAY=" + display}, false);
  ASSERT_TRUE(process);
  const int status = process->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
}

inline void click(const std::string& display, int x, int y) {
  xdotool(display, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// {"Down", "Return"} becomes "xdotool key Down Return". No window is named, so the keys go to
// whichever one has the focus.
inline void pressKeys(const std::string& display, std::vector<std::string> keys) {
  keys.insert(keys.begin(), "key");
  xdotool(display, std::move(keys));
}

// A test starts the tray host and then the application, or the application alone to see it without
// a tray. Applications held as locals of the test body are destroyed before TearDown stops the
// tray and removes their runtime directory.
class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
    if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
    display_ = display;
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool missing (scripts/deps/tray.txt)";
    ASSERT_EQ(access("/usr/bin/trayer", X_OK), 0) << "trayer missing (scripts/deps/tray.txt)";
  }
  void TearDown() override {
    // Null when the test was skipped, never started a tray, or stopped it itself.
    if (trayHost_) {
      trayHost_->sendSignal(SIGTERM);
      trayHost_->wait();
    }
    std::error_code ignored;
    std::filesystem::remove_all(trayRuntimeDirectory(), ignored);
  }

  // A tray along the top edge of the screen; `tint` (0xRRGGBB) paints it in that colour.
  void startTrayHost(const std::string& tint = "") {
    std::vector<std::string> arguments = {"--edge",        "top",     "--align",  "left",
                                          "--widthtype",   "request", "--height", "24",
                                          "--SetDockType", "true",    "--expand", "true"};
    if (!tint.empty())
      arguments.insert(arguments.end(), {"--transparent", "true", "--alpha", "0", "--tint", tint,
                                         "--widthtype", "pixel", "--width", "160"});
    trayHost_ = spawn("/usr/bin/trayer", arguments, {"DISPLAY=" + display_}, false);
    ASSERT_TRUE(trayHost_);
    // An application started before the tray owns its selection rightly opens as a window;
    // on a loaded machine trayer can take a while to get there.
    ASSERT_TRUE(waitForTrayManager()) << "trayer never took the system tray selection";
  }

  bool waitForTrayManager() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display_.c_str(), &screen);
    // xcb_connect returns a connection object even on failure, and it still has to be disconnected
    // to be freed.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    // The system tray protocol has one selection per screen, owned by the tray: screen 0 gives
    // _NET_SYSTEM_TRAY_S0.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    bool owned = false;
    if (atom) {
      owned = vorne::testing::eventually(
          [&] {
            // Asks the server anew on each poll. The reply is allocated by xcb and must be freed
            // each time; it is null on an error, which counts as not owned yet.
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            const bool has = owner && owner->owner != XCB_NONE;
            std::free(owner);
            return has;
          },
          30, std::chrono::milliseconds(20));
      std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
  }

#ifdef VORNE_TRAY_TEST_APP
  // Starts the application and waits until its icon sits in the tray.
  std::unique_ptr<TrayApp> startDocked(std::vector<std::string> environment = {}) {
    auto app = std::make_unique<TrayApp>(display_, std::move(environment));
    EXPECT_TRUE(app->waitForLine("VORNE_BACKGROUND started version="));
    Dump d = app->dumpUntil([](const Dump& d) { return d.icon.width > 0; });
    EXPECT_EQ(d.mode, "tray") << app->errors;
    EXPECT_GT(d.icon.width, 0) << "the icon did not dock";
    return app;
  }

  // Clicks only when the panel is hidden, because a click on the icon of an open panel closes it.
  // The returned dump may still say hidden if the click had no effect.
  Dump openByClick(TrayApp& app) {
    Dump d = app.dump();
    if (!d.shown) click(display_, d.icon.centerX(), d.icon.centerY());
    return app.dumpUntil([](const Dump& d) { return d.shown; });
  }
#endif

  // Photographs the part of the screen that is not the bare (black) root, with a margin,
  // as a PNG at `path`; false when nothing could be read or written.
  bool photographScreen(const std::string& path, int margin = 12) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display_.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    auto* image = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0,
                                                    0, uint16_t(width), uint16_t(height), ~0u),
                                      nullptr);
    bool written = false;
    // The loops below assume four bytes per pixel and no row padding; an image of another size is
    // not read and the result is false.
    if (image && xcb_get_image_data_length(image) == width * height * 4) {
      const uint8_t* data = xcb_get_image_data(image);
      // The bounds start inside out, so the first lit pixel sets all four, and right stays -1 on
      // an entirely black screen.
      int left = width, top = height, right = -1, bottom = -1;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const uint8_t* p = data + (y * width + x) * 4;
          if (p[0] | p[1] | p[2]) {
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
          }
        }
      if (right >= 0) {
        // The margin is cut at the screen edges: with width 1024 and margin 12, left = 5 becomes 0
        // and right = 1020 becomes 1023. Both ends are inclusive, hence the + 1 in the picture's
        // size.
        left = std::max(0, left - margin), top = std::max(0, top - margin);
        right = std::min(width - 1, right + margin), bottom = std::min(height - 1, bottom + margin);
        auto picture = PixelBuffer::make(right - left + 1, bottom - top + 1);
        for (int y = top; y <= bottom; ++y)
          for (int x = left; x <= right; ++x) {
            const uint8_t* from = data + (y * width + x) * 4;
            uint8_t* to =
                picture->mutableBytes() + (y - top) * picture->bytesPerRow() + (x - left) * 4;
            std::copy_n(from, 3, to);
            // The fourth byte of a screen pixel carries no opacity, so it is set to opaque instead
            // of copied.
            to[3] = 255;
          }
        mkdir(VORNE_TRAY_SHOT_DIR, 0755);
        written = writePng(path, *picture);
      }
    }
    std::free(image);
    xcb_disconnect(c);
    return written;
  }

  // Creates the directory because the path is also handed to the application's own "shot" command.
  // Only the last level is made; its parent must exist.
  std::string shotPath(const std::string& name) {
    mkdir(VORNE_TRAY_SHOT_DIR, 0755);
    return std::string(VORNE_TRAY_SHOT_DIR) + "/panel-" + name + ".png";
  }

  std::string display_;
  std::unique_ptr<ChildProcess> trayHost_;
};

}  // namespace vorne::test
