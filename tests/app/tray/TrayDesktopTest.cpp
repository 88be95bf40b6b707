// The tray application on a real X server with a real tray host (trayer): the icon docks,
// a click opens the panel under it, the panel shows each main state (screenshots go to the
// build tree), the quit button and signals end the process only after the teardown, and a
// desktop without a tray gets the panel as a window.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/MonitorEditor.h"
#include "platform/ChildProcess.h"

using namespace vorne;

namespace {

using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centerX() const { return x + width / 2; }
  int centerY() const { return y + height / 2; }
};

Rect parseRect(const std::string& text) {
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
  std::optional<Rect> quit;
  int selections = 0;

  bool has(const std::string& text) const {
    for (const auto& t : texts)
      if (t == text) return true;
    return false;
  }
};

std::unique_ptr<ChildProcess> spawn(const std::string& executable,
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
  options.parentDeathSignal = SIGKILL;
  std::string error;
  auto process = ChildProcess::spawn(options, &error);
  EXPECT_TRUE(process) << error;
  return process;
}

// The test application, talked to line by line.
class TrayApp {
 public:
  TrayApp(const std::string& display, std::vector<std::string> environment = {}) {
    environment.push_back("DISPLAY=" + display);
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDirectory());
    // No session bus: the XEmbed tray is the one under test.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    process_ = spawn(VORNE_TRAY_TEST_APP, {}, std::move(environment), true);
  }
  ~TrayApp() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGKILL);
      process_->wait();
    }
  }

  static std::string runtimeDirectory() {
    const std::string dir = "/tmp/vorne-tray-test-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
  }

  // The next line on standard output, or nothing after `timeout` seconds.
  std::optional<std::string> readLine(double timeout = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[2] = {{process_->standardOutput(), POLLIN, 0},
                       {process_->standardError(), POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      if (fds[1].revents) {
        const ssize_t n = read(process_->standardError(), chunk, sizeof chunk);
        if (n > 0) errors.append(chunk, static_cast<size_t>(n));
        if (n <= 0) process_->closeStandardError();
      }
      if (fds[0].revents) {
        const ssize_t n = read(process_->standardOutput(), chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  std::optional<std::string> waitForLine(const std::string& prefix, double timeout = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (Clock::now() < end) {
      auto line = readLine(std::chrono::duration<double>(end - Clock::now()).count());
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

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

  Dump dump() {
    Dump d;
    for (const std::string& line : command("dump")) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "MODE") d.mode = rest;
      if (key == "PANEL") {
        d.shown = rest.rfind("shown", 0) == 0;
        d.panel = parseRect(rest.substr(rest.find(' ') + 1));
      }
      if (key == "SCALE") d.scale = std::stod(rest);
      if (key == "ICON") d.icon = parseRect(rest);
      if (key == "TOOLTIP") d.tooltip = rest;
      if (key == "VALUE") d.value = rest;
      if (key == "TEXT") d.texts.push_back(rest);
      if (key == "QUIT") d.quit = parseRect(rest);
      if (key == "SELECTIONS") d.selections = std::stoi(rest);
    }
    return d;
  }

  // Polls `dump` until `ready` holds.
  template <class Ready>
  Dump dumpUntil(Ready ready, double timeout = 10) {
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
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (Clock::now() < end) {
      if (auto status = process_->tryWait()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  ChildProcess& process() { return *process_; }
  std::vector<std::string> lines;
  std::string errors;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string buffer_;
};

void xdotool(const std::string& display, std::vector<std::string> arguments) {
  auto process = spawn("/usr/bin/xdotool", std::move(arguments), {"DISPLAY=" + display}, false);
  ASSERT_TRUE(process);
  const int status = process->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
}

void click(const std::string& display, int x, int y) {
  xdotool(display, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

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
    if (trayHost_) {
      trayHost_->sendSignal(SIGTERM);
      trayHost_->wait();
    }
    std::error_code ignored;
    std::filesystem::remove_all(TrayApp::runtimeDirectory(), ignored);
  }

  // A tray along the top edge of the screen.
  void startTrayHost() {
    trayHost_ = spawn("/usr/bin/trayer",
                      {"--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                       "24", "--SetDockType", "true", "--expand", "true"},
                      {"DISPLAY=" + display_}, false);
    ASSERT_TRUE(trayHost_);
  }

  // Starts the application and waits until its icon sits in the tray.
  std::unique_ptr<TrayApp> startDocked(std::vector<std::string> environment = {}) {
    auto app = std::make_unique<TrayApp>(display_, std::move(environment));
    EXPECT_TRUE(app->waitForLine("VORNE_BACKGROUND started version="));
    Dump d = app->dumpUntil([](const Dump& d) { return d.icon.width > 0; });
    EXPECT_EQ(d.mode, "tray") << app->errors;
    EXPECT_GT(d.icon.width, 0) << "the icon did not dock";
    return app;
  }

  Dump openByClick(TrayApp& app) {
    Dump d = app.dump();
    if (!d.shown) click(display_, d.icon.centerX(), d.icon.centerY());
    return app.dumpUntil([](const Dump& d) { return d.shown; });
  }

  std::string shotPath(const std::string& name) {
    mkdir(VORNE_TRAY_SHOT_DIR, 0755);
    return std::string(VORNE_TRAY_SHOT_DIR) + "/panel-" + name + ".png";
  }

  std::string display_;
  std::unique_ptr<ChildProcess> trayHost_;
};

TEST_F(TrayDesktop, TheIconDocksAndAClickOpensThePanelUnderItAndClosesIt) {
  startTrayHost();
  auto app = startDocked();
  Dump d = app->dump();
  EXPECT_FALSE(d.shown) << "nothing needs the user yet";
  EXPECT_EQ(d.tooltip, "VORNE Monitor 开发版\\n等待剪辑软件打开");
  EXPECT_EQ(d.value, "等待监看");

  d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  EXPECT_EQ(d.panel.width, 350);
  EXPECT_GE(d.panel.height, 260);
  EXPECT_GE(d.panel.y, d.icon.y + d.icon.height) << "below the icon";
  EXPECT_LE(d.panel.y, d.icon.y + d.icon.height + 10);
  EXPECT_LE(d.panel.x, d.icon.centerX());
  EXPECT_GE(d.panel.x + d.panel.width, d.icon.centerX());

  // A second click on the icon closes the transient panel and does not reopen it.
  click(display_, d.icon.centerX(), d.icon.centerY());
  d = app->dumpUntil([](const Dump& d) { return !d.shown; });
  EXPECT_FALSE(d.shown);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(app->dump().shown);

  // A click elsewhere closes it too.
  d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  click(display_, 1000, 700);
  EXPECT_FALSE(app->dumpUntil([](const Dump& d) { return !d.shown; }).shown);
}

TEST_F(TrayDesktop, EachMainStateShowsItsTextsAndIsPhotographed) {
  startTrayHost();
  auto app = startDocked();
  struct Case {
    std::string state;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"waiting",
       {"VORNE 监看", "开发版", "等待剪辑软件打开", "iPad 自动发现并连接", "退出"},
       {"剪辑软件", "打开录屏权限"}},
      {"two-editors",
       {"剪辑软件", "[请选择|达芬奇|剪映]", "=请选择", "检测到多个剪辑软件，请选择监看来源"},
       {"打开录屏权限"}},
      {"monitoring",
       {"达芬奇", "正在监看 · Studio iPad", "影片源 1920 × 1080"},
       {"剪辑软件", "打开录屏权限"}},
      {"permission", {"请允许录屏权限，授权后自动连接", "打开录屏权限"}, {"剪辑软件"}},
      {"preparing",
       {"剪映", "正在识别剪映影片画幅", "正在切换监看来源",
        std::string(MonitorEditor(MonitorEditor::jianying).hint())},
       {"打开录屏权限"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_EQ(app->command("state " + c.state), std::vector<std::string>{"OK"});
    Dump d = openByClick(*app);
    ASSERT_TRUE(d.shown);
    for (const auto& text : c.present) EXPECT_TRUE(d.has(text)) << "missing " << text;
    for (const auto& text : c.absent) EXPECT_FALSE(d.has(text)) << "unexpected " << text;
    const auto shot = app->command("shot " + shotPath(c.state));
    ASSERT_EQ(shot.size(), 1u);
    EXPECT_EQ(shot[0], "SHOT 350x" + std::to_string(d.panel.height));
    if (c.state == "monitoring") {
      EXPECT_EQ(d.value, "正在监看");
    }
    xdotool(display_, {"key", "Escape"});
    ASSERT_FALSE(app->dumpUntil([](const Dump& d) { return !d.shown; }).shown);
  }
}

TEST_F(TrayDesktop, AtScaleTwoThePanelKeepsItsLayoutInTwiceThePixels) {
  startTrayHost();
  auto app = startDocked({"QT_SCALE_FACTOR=2"});
  ASSERT_EQ(app->command("state monitoring"), std::vector<std::string>{"OK"});
  Dump d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  EXPECT_EQ(d.scale, 2.0);
  EXPECT_EQ(d.panel.width, 350);  // device-independent
  EXPECT_TRUE(d.has("影片源 1920 × 1080"));
  const auto shot = app->command("shot " + shotPath("monitoring-scale2"));
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_EQ(shot[0], "SHOT 700x" + std::to_string(d.panel.height * 2));
}

TEST_F(TrayDesktop, PickingAnEditorSelectsItAndClosesThePanel) {
  startTrayHost();
  auto app = startDocked();
  ASSERT_EQ(app->command("state two-editors"), std::vector<std::string>{"OK"});
  // needsAttention opens the panel by itself.
  Dump d = app->dumpUntil([](const Dump& d) { return d.shown; });
  ASSERT_TRUE(d.shown);
  app->command("pick 0");  // "请选择"
  d = app->dump();
  EXPECT_TRUE(d.shown);
  EXPECT_EQ(d.selections, 0);
  app->command("pick 2");
  d = app->dumpUntil([](const Dump& d) { return !d.shown; });
  EXPECT_FALSE(d.shown);
  EXPECT_EQ(d.selections, 1);
  d = openByClick(*app);
  EXPECT_TRUE(d.has("=剪映"));
}

TEST_F(TrayDesktop, TheQuitButtonEndsTheProcessOnlyAfterTheTeardown) {
  startTrayHost();
  auto app = startDocked();
  Dump d = openByClick(*app);
  ASSERT_TRUE(d.quit);
  click(display_, d.quit->centerX(), d.quit->centerY());
  ASSERT_TRUE(app->waitForLine("TEARDOWN finished", 10));
  ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
  const auto status = app->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(TrayDesktop, ASecondSignalDuringTheTeardownChangesNothing) {
  startTrayHost();
  auto app = startDocked();
  app->process().sendSignal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app->process().sendSignal(SIGINT);  // the teardown takes 300 ms
  ASSERT_TRUE(app->waitForLine("TEARDOWN finished", 10));
  ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
  const auto status = app->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  int teardowns = 0;
  for (const auto& line : app->lines) teardowns += line == "TEARDOWN finished";
  EXPECT_EQ(teardowns, 1);
}

TEST_F(TrayDesktop, TheSessionManagersQuitEndsInTheSameShutdown) {
  startTrayHost();
  auto app = startDocked();
  ASSERT_EQ(app->command("session-quit"), std::vector<std::string>{"OK"});
  ASSERT_TRUE(app->waitForLine("TEARDOWN finished", 10));
  ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
  const auto status = app->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(TrayDesktop, StartingItAgainShowsThePanelOfTheRunningOne) {
  startTrayHost();
  auto app = startDocked();
  ASSERT_FALSE(app->dump().shown);
  TrayApp again(display_);
  EXPECT_FALSE(again.waitForLine("VORNE_BACKGROUND", 5)) << "a second host started";
  const auto status = again.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(again.errors.find("already running"), std::string::npos) << again.errors;
  EXPECT_TRUE(app->dumpUntil([](const Dump& d) { return d.shown; }).shown);
}

TEST_F(TrayDesktop, WithoutATrayThePanelOpensAsAWindowAndSaysWhy) {
  TrayApp app(display_);
  ASSERT_TRUE(app.waitForLine("VORNE_BACKGROUND started version="));
  Dump d = app.dumpUntil([](const Dump& d) { return d.shown; });
  EXPECT_EQ(d.mode, "window");
  EXPECT_TRUE(d.shown) << "the program must not run invisibly";
  EXPECT_TRUE(d.has("等待剪辑软件打开"));
  EXPECT_NE(app.errors.find("no system tray"), std::string::npos) << app.errors;
  const auto shot = app.command("shot " + shotPath("window"));
  ASSERT_EQ(shot.size(), 1u);
  app.process().sendSignal(SIGTERM);
  ASSERT_TRUE(app.waitForLine("EXIT 0", 10));
}

}  // namespace
