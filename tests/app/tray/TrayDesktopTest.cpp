// The tray application on a real X server with a real tray host (trayer), on the host
// model of the simulated desktop: the icon docks, a click opens the panel under it, each
// main state shows its texts (screenshots go to the build tree), the picker takes the
// user's pick, and the quit button ends the process only after the teardown. A scripted
// model covers what the simulated desktop does not reach: a source note, the scale-2
// layout, a slow teardown under repeated quit requests, a second start (also beside a
// stopped copy, two at once and during a slow quit), and a desktop without a tray.
#include <algorithm>
#include <fstream>

#include "editors/MonitorEditor.h"
#include "tests/app/StatusTexts.h"
#include "tests/app/WireTestClient.h"
#include "tests/app/tray/TrayDesktopHarness.h"

using namespace vorne;
using namespace vorne::test;

namespace {

constexpr const char* kPermissionButton = "打开录屏权限";
constexpr const char* kAllGone = "TEARDOWN finished cleanFeeds=0 activities=0 runningStreams=0";

bool saw(const TrayApp& app, const std::string& line) {
  for (const auto& l : app.lines)
    if (l == line) return true;
  return false;
}

// The real host model on the simulated desktop.
class SimTrayDesktop : public TrayDesktop {
 protected:
  std::unique_ptr<TrayApp> startSimDocked() { return startDocked({"VORNE_TRAY_TEST_MODEL=sim"}); }

  // Checks a shown panel's texts and photographs it.
  void expectPanel(TrayApp& app, const Dump& d, const std::vector<std::string>& present,
                   const std::vector<std::string>& absent, const std::string& shot) {
    ASSERT_TRUE(d.shown);
    for (const auto& text : present) EXPECT_TRUE(d.has(text)) << "missing " << text;
    for (const auto& text : absent) EXPECT_FALSE(d.has(text)) << "unexpected " << text;
    const auto answer = app.command("shot " + shotPath(shot));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], "SHOT 350x" + std::to_string(d.panel.height));
  }

  // The server's port once it listens (it may still be opening when the status says ready).
  uint16_t serverPort(TrayApp& app, double seconds = 10) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (const auto& line : app.command("report"))
        if (line.rfind("PORT ", 0) == 0 && line != "PORT 0")
          return static_cast<uint16_t>(std::stoi(line.substr(5)));
      if (Clock::now() > until) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

auto showing(const std::string& text) {
  return [text](const Dump& d) { return d.has(text); };
}

}  // namespace

TEST_F(SimTrayDesktop, TheIconDocksAndAClickOpensThePanelUnderItAndClosesIt) {
  startTrayHost();
  auto app = startSimDocked();
  const std::string tooltip = std::string("VORNE Monitor 开发版\\n") + kWaitingForEditor;
  Dump d = app->dumpUntil([&](const Dump& d) { return d.tooltip == tooltip; }, 20);
  EXPECT_FALSE(d.shown) << "nothing needs the user yet";
  EXPECT_EQ(d.tooltip, tooltip);
  EXPECT_EQ(d.value, "等待监看");

  d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  EXPECT_EQ(d.panel.width, 350);
  EXPECT_GE(d.panel.height, 260);
  EXPECT_GE(d.panel.y, d.icon.y + d.icon.height) << "below the icon";
  EXPECT_LE(d.panel.y, d.icon.y + d.icon.height + 10);
  EXPECT_LE(d.panel.x, d.icon.centerX());
  EXPECT_GE(d.panel.x + d.panel.width, d.icon.centerX());
  expectPanel(*app, d, {"VORNE 监看", "开发版", kWaitingForEditor, "iPad 自动发现并连接", "退出"},
              {"剪辑软件", kPermissionButton}, "waiting");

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

TEST_F(SimTrayDesktop, TwoEditorsOpenThePickerAndTheUsersPickIsMonitored) {
  startTrayHost();
  auto app = startSimDocked();
  ASSERT_EQ(app->command("run jianying"), std::vector<std::string>{"OK"});
  ASSERT_EQ(app->command("run premiere"), std::vector<std::string>{"OK"});
  // The model needs the user's choice: the panel opens by itself.
  Dump d = app->dumpUntil([](const Dump& d) { return d.shown && d.has(kChooseEditor); }, 20);
  expectPanel(*app, d, {"剪辑软件", "[请选择|剪映|Premiere Pro]", "=请选择", kChooseEditor},
              {kPermissionButton}, "two-editors");
  ASSERT_TRUE(d.picker);

  // The user opens the list and picks a row with the keys.
  auto pick = [&](std::vector<std::string> keys) {
    click(display_, d.picker->centerX(), d.picker->centerY());
    ASSERT_TRUE(app->dumpUntil([](const Dump& d) { return d.pickerListShown; }).pickerListShown);
    pressKeys(display_, std::move(keys));
    // The pick is handled when the list closes.
    d = app->dumpUntil([](const Dump& d) { return !d.pickerListShown; });
  };
  // "请选择" again changes nothing and keeps the panel open.
  pick({"Return"});
  EXPECT_TRUE(d.shown);
  EXPECT_TRUE(d.has("=请选择"));
  EXPECT_TRUE(d.has(kChooseEditor));

  // Jianying, one row down: the model takes it and the panel closes.
  pick({"Down", "Return"});
  d = app->dumpUntil([](const Dump& d) { return !d.shown; });
  EXPECT_FALSE(d.shown) << "choosing an editor closes the panel";
  d = app->dumpUntil(showing("等待剪映独立播放器，拖出后自动监看"), 20);
  d = openByClick(*app);
  EXPECT_TRUE(d.has("=剪映"));
  EXPECT_TRUE(d.has("等待剪映独立播放器，拖出后自动监看"));
  EXPECT_TRUE(d.has(std::string(MonitorEditor(MonitorEditor::jianying).hint())));

  // Premiere quits: Jianying alone, the check label instead of the picker.
  ASSERT_EQ(app->command("close premiere"), std::vector<std::string>{"OK"});
  d = app->dumpUntil([](const Dump& d) { return !d.picker && d.has("剪映"); }, 20);
  EXPECT_FALSE(d.has("剪辑软件"));
  EXPECT_TRUE(d.has("剪映"));
}

TEST_F(SimTrayDesktop, MonitoringWithAClientShowsItAndTheQuitButtonTearsItAllDown) {
  startTrayHost();
  auto app = startSimDocked();
  // Premiere shows its output on the clean-feed display as soon as the host has made it.
  ASSERT_EQ(app->command("run premiere"), std::vector<std::string>{"OK"});
  Dump d = app->dumpUntil(showing(kReady), 60);
  ASSERT_TRUE(d.has(kReady)) << "Premiere's clean feed was never bound";
  const uint16_t port = serverPort(*app);
  ASSERT_NE(port, 0);

  WireClient client;
  ASSERT_TRUE(client.connectTo(port, 10));
  client.hello("Studio iPad");
  auto accepted = client.next(10);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind, Wire::Kind::accepted);
  d = app->dumpUntil(
      [](const Dump& d) { return d.has("正在监看 · Studio iPad") && d.value == "正在监看"; }, 20);
  EXPECT_EQ(d.value, "正在监看");
  EXPECT_EQ(d.tooltip, "VORNE Monitor 开发版\\n正在监看 · Studio iPad");
  d = app->dumpUntil(showing("影片源 1920 × 1080"), 20);
  d = openByClick(*app);
  expectPanel(
      *app, d, {"Premiere Pro", "正在监看 · Studio iPad", "影片源 1920 × 1080", "退出"},
      {"剪辑软件", kPermissionButton, std::string(MonitorEditor(MonitorEditor::premiere).hint())},
      "monitoring");
  EXPECT_TRUE(client.nextMedia(20)) << "the picture streams to the client";

  // Quit: the process ends only after the server, the capture and the clean feed are gone.
  ASSERT_TRUE(d.quit);
  click(display_, d.quit->centerX(), d.quit->centerY());
  const auto teardown = app->waitForLine("TEARDOWN finished", 20);
  ASSERT_TRUE(teardown);
  EXPECT_EQ(*teardown, kAllGone);
  ASSERT_TRUE(app->waitForLine("EXIT 0", 20));
  const auto status = app->waitForExit(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  while (client.next(5)) {
  }
  EXPECT_TRUE(client.closed()) << "the client's connection is closed";
}

TEST_F(SimTrayDesktop, MissingPermissionOpensThePanelWithTheSettingsButton) {
  startTrayHost();
  auto app = startSimDocked();
  app->dumpUntil(showing(kWaitingForEditor), 20);
  ASSERT_EQ(app->command("permission off"), std::vector<std::string>{"OK"});
  Dump d = app->dumpUntil([](const Dump& d) { return d.shown && d.has(kPermission); }, 20);
  expectPanel(*app, d, {kPermission, kPermissionButton}, {"剪辑软件"}, "permission");
  ASSERT_TRUE(d.permission);

  click(display_, d.permission->centerX(), d.permission->centerY());
  d = app->dumpUntil([&](const Dump&) { return saw(*app, "SETTINGS opened"); });
  EXPECT_TRUE(saw(*app, "SETTINGS opened"));
  const auto report = app->command("report");
  EXPECT_NE(std::find(report.begin(), report.end(), "SETTINGS 1"), report.end());

  // Granted: the model notices by itself and the button goes.
  ASSERT_EQ(app->command("permission on"), std::vector<std::string>{"OK"});
  d = app->dumpUntil(showing(kWaitingForEditor), 20);
  EXPECT_TRUE(d.has(kWaitingForEditor));
  EXPECT_FALSE(d.has(kPermissionButton));
}

// --- On a scripted model -----------------------------------------------------------------

TEST_F(TrayDesktop, ASourceNoteShowsWithTheEditorsHint) {
  startTrayHost();
  auto app = startDocked();
  ASSERT_EQ(app->command("state preparing"), std::vector<std::string>{"OK"});
  Dump d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  for (const std::string& text :
       {std::string("剪映"), std::string("正在识别剪映影片画幅"), std::string("正在切换监看来源"),
        std::string(MonitorEditor(MonitorEditor::jianying).hint())})
    EXPECT_TRUE(d.has(text)) << "missing " << text;
  EXPECT_FALSE(d.has("打开录屏权限"));
  const auto shot = app->command("shot " + shotPath("preparing"));
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_EQ(shot[0], "SHOT 350x" + std::to_string(d.panel.height));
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

// The single-instance channel when the running copy cannot answer, when two copies start
// at once, and when a copy starts while the running one quits.
TEST_F(TrayDesktop, AStartBesideAStoppedCopyGivesUpWithoutTakingItsChannel) {
  startTrayHost();
  auto app = startDocked();
  app->process().sendSignal(SIGSTOP);
  TrayApp again(display_);
  const bool ran = again.waitForLine("VORNE_BACKGROUND", 30).has_value();
  const auto status = again.waitForExit(5);
  app->process().sendSignal(SIGCONT);
  EXPECT_FALSE(ran) << "a second copy started beside the stopped one";
  ASSERT_TRUE(status) << "the new start still waits on the stopped copy";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(again.errors.find("does not answer"), std::string::npos) << again.errors;
  EXPECT_NE(again.errors.find("pid " + std::to_string(app->process().pid())), std::string::npos)
      << again.errors;

  // Woken, the copy still owns its channel: the next start hands over to it.
  TrayApp third(display_);
  EXPECT_FALSE(third.waitForLine("VORNE_BACKGROUND", 10)) << "a second host started";
  const auto handedOver = third.waitForExit();
  ASSERT_TRUE(handedOver);
  EXPECT_TRUE(WIFEXITED(*handedOver) && WEXITSTATUS(*handedOver) == 0);
  EXPECT_NE(third.errors.find("already running"), std::string::npos) << third.errors;
  EXPECT_TRUE(app->dumpUntil([](const Dump& d) { return d.shown; }).shown);
}

TEST_F(TrayDesktop, TwoCopiesStartedTogetherLeaveExactlyOneRunning) {
  startTrayHost();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TrayApp>> apps;
    apps.push_back(std::make_unique<TrayApp>(display_));
    apps.push_back(std::make_unique<TrayApp>(display_));
    std::vector<TrayApp*> running, ended;
    for (auto& app : apps)
      (app->waitForLine("VORNE_BACKGROUND started", 20) ? running : ended).push_back(app.get());
    ASSERT_EQ(running.size(), 1u) << "copies running";
    const auto status = ended.front()->waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(ended.front()->errors.find("already running"), std::string::npos)
        << ended.front()->errors;
    EXPECT_TRUE(running.front()->dumpUntil([](const Dump& d) { return d.shown; }).shown)
        << "the running copy shows its panel for the other start";
    running.front()->process().sendSignal(SIGTERM);
    ASSERT_TRUE(running.front()->waitForLine("EXIT 0", 10));
    ASSERT_TRUE(running.front()->waitForExit());
  }
}

TEST_F(TrayDesktop, AStartDuringASlowQuitWaitsForItAndThenRuns) {
  startTrayHost();
  auto app = startDocked({"VORNE_TRAY_TEST_TEARDOWN_SECONDS=3"});
  app->process().sendSignal(SIGTERM);
  ASSERT_TRUE(app->waitForLine("TEARDOWN started", 10));
  TrayApp next(display_);
  ASSERT_TRUE(next.waitForLine("VORNE_BACKGROUND started", 30))
      << "the start during the quit did not run: " << next.errors;
  EXPECT_NE(next.errors.find("is quitting"), std::string::npos) << next.errors;
  ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
  const auto status = app->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // The new copy owns the channel now.
  TrayApp third(display_);
  EXPECT_FALSE(third.waitForLine("VORNE_BACKGROUND", 10)) << "a second host started";
  const auto handedOver = third.waitForExit();
  ASSERT_TRUE(handedOver);
  EXPECT_TRUE(WIFEXITED(*handedOver) && WEXITSTATUS(*handedOver) == 0);
  EXPECT_TRUE(next.dumpUntil([](const Dump& d) { return d.shown; }).shown);
  next.process().sendSignal(SIGTERM);
  EXPECT_TRUE(next.waitForLine("EXIT 0", 10));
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

// Autostart racing the desktop's panel at login: started before any tray exists, the
// program opens its window, and docks as soon as a tray appears; the window goes, and the
// icon opens the panel as usual.
TEST_F(TrayDesktop, StartedBeforeTheTrayItDocksOnceATrayAppears) {
  TrayApp app(display_);
  ASSERT_TRUE(app.waitForLine("VORNE_BACKGROUND started version="));
  Dump d = app.dumpUntil([](const Dump& d) { return d.shown; });
  ASSERT_EQ(d.mode, "window");

  startTrayHost();
  d = app.dumpUntil([](const Dump& d) { return d.mode == "tray" && d.icon.width > 0; }, 15);
  EXPECT_EQ(d.mode, "tray") << app.errors;
  ASSERT_GT(d.icon.width, 0) << "the icon did not dock";
  EXPECT_FALSE(d.shown) << "the stand-in window stayed";
  EXPECT_NE(app.errors.find("a system tray appeared"), std::string::npos) << app.errors;

  d = openByClick(app);
  ASSERT_TRUE(d.shown);
  EXPECT_TRUE(d.has("等待剪辑软件打开"));
  EXPECT_GE(d.panel.y, d.icon.y + d.icon.height) << "the popup opens under the icon";
  app.process().sendSignal(SIGTERM);
  ASSERT_TRUE(app.waitForLine("EXIT 0", 10));
}

// The icon and its panel on a light and on a dark tray, photographed for the docs: the
// icon must stand out from both (its edge and its colours), whatever state it shows.
TEST_F(SimTrayDesktop, TheIconAndPanelShowOnALightAndADarkTray) {
  struct Case {
    const char* name;
    const char* tint;
  } cases[] = {{"light", "0xf2f2f2"}, {"dark", "0x202022"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startTrayHost(c.tint);
    auto app = startSimDocked();
    Dump d = openByClick(*app);
    ASSERT_TRUE(d.shown);
    // Rendered at least once after opening.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(photographScreen(shotPath(std::string("tray-") + c.name)));
    app->process().sendSignal(SIGTERM);
    ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
    trayHost_->sendSignal(SIGTERM);
    trayHost_->wait();
    trayHost_.reset();
  }
}

// Without a font that has Chinese glyphs the panel's texts are empty boxes: the program
// says so on standard error and in a dialog that names the packages, and runs on.
TEST_F(TrayDesktop, WithoutAChineseFontItSaysWhichPackagesToInstall) {
  const std::string dir = TrayApp::runtimeDirectory() + "-fonts";
  std::filesystem::create_directories(dir);
  {
    std::ofstream config(dir + "/fonts.conf");
    config << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
              "<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>"
              "<cachedir>"
           << dir << "/cache</cachedir></fontconfig>\n";
  }
  TrayApp app(display_, {"FONTCONFIG_FILE=" + dir + "/fonts.conf"});
  ASSERT_TRUE(app.waitForLine("VORNE_BACKGROUND started version="));
  Dump d = app.dumpUntil([](const Dump& d) { return d.shown; });
  EXPECT_TRUE(d.shown) << "the program runs on";
  EXPECT_NE(app.errors.find("no font with Chinese glyphs"), std::string::npos) << app.errors;
  EXPECT_NE(app.errors.find("fonts-noto-cjk or fonts-wqy-microhei"), std::string::npos)
      << app.errors;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the dialog drawn
  EXPECT_TRUE(photographScreen(shotPath("no-chinese-font")));
  app.process().sendSignal(SIGTERM);
  ASSERT_TRUE(app.waitForLine("EXIT 0", 10));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// In a locale of another language the panel's own texts are English; the status, which is
// the host's and travels to the tablet, stays as it is.
TEST_F(TrayDesktop, InAnotherLanguagesLocaleThePanelIsInEnglish) {
  for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
    SCOPED_TRACE(locale);
    const bool english = std::string(locale).rfind("en", 0) == 0;
    TrayApp app(display_, {std::string("LC_ALL=") + locale});
    ASSERT_TRUE(app.waitForLine("VORNE_BACKGROUND started version="));
    Dump d = app.dumpUntil([](const Dump& d) { return d.shown; });
    ASSERT_TRUE(d.shown);
    EXPECT_EQ(d.has("Quit"), english);
    EXPECT_EQ(d.has("退出"), !english);
    EXPECT_EQ(d.has("The iPad finds and connects by itself"), english);
    EXPECT_TRUE(d.has("等待剪辑软件打开")) << "the status is not the panel's to translate";
    app.process().sendSignal(SIGTERM);
    ASSERT_TRUE(app.waitForLine("EXIT 0", 10));
  }
}

// The same desktop under a real window manager (openbox): it manages trayer and the
// stand-in window and decides focus, but the icon must still dock, the popup open under it
// and close again, and the stand-in window give way to the icon once a tray appears.
class OpenboxTrayDesktop : public SimTrayDesktop {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VORNE_TEST_OPENBOX_DISPLAY");
    if (!display) GTEST_SKIP() << "needs VORNE_TEST_OPENBOX_DISPLAY (scripts/with-test-env.sh)";
    SimTrayDesktop::SetUp();
    display_ = display;
  }
};

TEST_F(OpenboxTrayDesktop, TheIconDocksAndItsPanelOpensUnderItAndCloses) {
  startTrayHost();
  auto app = startSimDocked();
  Dump d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  EXPECT_GE(d.panel.y, d.icon.y + d.icon.height) << "below the icon";
  EXPECT_LE(d.panel.y, d.icon.y + d.icon.height + 10);
  EXPECT_TRUE(d.has(kWaitingForEditor));
  click(display_, d.icon.centerX(), d.icon.centerY());
  EXPECT_FALSE(app->dumpUntil([](const Dump& d) { return !d.shown; }).shown);
  d = openByClick(*app);
  ASSERT_TRUE(d.shown);
  click(display_, 1000, 700);
  EXPECT_FALSE(app->dumpUntil([](const Dump& d) { return !d.shown; }).shown);
  app->process().sendSignal(SIGTERM);
  ASSERT_TRUE(app->waitForLine("EXIT 0", 10));
}

TEST_F(OpenboxTrayDesktop, StartedBeforeTheTrayItDocksOnceATrayAppears) {
  TrayApp app(display_);
  ASSERT_TRUE(app.waitForLine("VORNE_BACKGROUND started version="));
  ASSERT_EQ(app.dumpUntil([](const Dump& d) { return d.shown; }).mode, "window");
  startTrayHost();
  Dump d = app.dumpUntil([](const Dump& d) { return d.mode == "tray" && d.icon.width > 0; }, 15);
  ASSERT_GT(d.icon.width, 0) << app.errors;
  EXPECT_FALSE(d.shown) << "the stand-in window stayed";
  EXPECT_TRUE(openByClick(app).shown);
  app.process().sendSignal(SIGTERM);
  ASSERT_TRUE(app.waitForLine("EXIT 0", 10));
}
