/*
 * Tests the tray delegate, and the plain functions that turn state or arguments into panel
 * content, a status item or a command, without a desktop or real time. A Fixture joins the
 * delegate to a scripted model, a shell that records what it is told and a scheduler whose clock
 * moves only by hand. Changes enter through the model's set() or the shell's stored callbacks, the
 * delegate queues work or arms timers, and a test must turn the scheduler before it checks
 * deferred results. The PanelContent and TrayCommandLine tests need none of this and call their
 * functions directly.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray/HostApplicationDelegate.h"
#include "app/tray/PanelContent.h"
#include "app/tray/TrayCommandLine.h"
#include "platform/Diagnostics.h"
#include "tests/app/tray/PanelStates.h"
#include "tests/app/tray/ScriptedTrayModel.h"

using namespace vorne;
using vorne::test::ScriptedTrayModel;

namespace {

// The main queue with a hand-turned clock: async work runs on runUntilIdle(), timers once
// the clock reaches them.
class ManualScheduler : public MainScheduler {
 public:
  void async(std::function<void()> work) override { queue_.push_back(std::move(work)); }

  // The caller owns the timer and the scheduler keeps only a raw pointer for advance() to search.
  // The timer's destructor takes that pointer out again, so the scheduler must outlive its timers.
  std::unique_ptr<MainTimer> makeTimer(std::function<void()> handler) override {
    auto timer = std::make_unique<Timer>(*this, std::move(handler));
    timers_.push_back(timer.get());
    return timer;
  }

  // Work queued by running work is run in the same call, in order. Work that always queues more
  // would keep this from returning.
  void runUntilIdle() {
    while (!queue_.empty()) {
      // Taken out of the queue before it runs, because the work may call async() and make the
      // vector move its elements.
      auto work = std::move(queue_.front());
      queue_.erase(queue_.begin());
      work();
    }
  }

  // Steps from deadline to deadline instead of jumping to the end, so a handler sees the time it
  // was due at. A timer due at 0.15 that is started again for 0.05 by its own handler fires next
  // at 0.20, within the same call if that is long enough.
  void advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
      // Queued work goes first in each round, since it may arm or cancel a timer that falls within
      // this advance.
      runUntilIdle();
      Timer* next = nullptr;
      // Finds the earliest deadline up to and including the end. The comparison is strict, so of
      // two equal deadlines the timer made first fires first.
      for (Timer* timer : timers_)
        if (timer->deadline && *timer->deadline <= end &&
            (!next || *timer->deadline < *next->deadline))
          next = timer;
      if (!next) break;
      now_ = *next->deadline;
      // Cleared before the handler runs: clearing it afterwards would wipe out a deadline the
      // handler has just set, and leaving it would fire the same timer again without end.
      next->deadline.reset();
      next->handler();
    }
    now_ = end;
    runUntilIdle();
  }

 private:
  struct Timer : MainTimer {
    Timer(ManualScheduler& s, std::function<void()> h) : scheduler(s), handler(std::move(h)) {}
    ~Timer() override { std::erase(scheduler.timers_, this); }
    // Starting a running timer replaces its deadline, which is what lets a later change postpone a
    // refresh.
    void start(double seconds) override { deadline = scheduler.now_ + seconds; }
    void cancel() override { deadline.reset(); }
    ManualScheduler& scheduler;
    std::function<void()> handler;
    std::optional<double> deadline;
  };

  double now_ = 0;
  std::vector<std::function<void()>> queue_;
  std::vector<Timer*> timers_;
};

// Setup steps and status item updates go into one ordered list, so a test can check their
// sequence. Shows, closes and renders are kept apart and do not appear in that list.
class RecordingShell : public TrayShell {
 public:
  bool createStatusItem() override {
    calls.push_back("createStatusItem");
    // Read at launch, so a test that wants no button must clear hasButton between building the
    // fixture and launching.
    return hasButton;
  }
  void configureStatusItemButton(const StatusItemButton& b, std::function<void()> click) override {
    calls.push_back("configureStatusItemButton");
    button = b;
    onClick = std::move(click);
  }
  void setPanelTransient() override { calls.push_back("setPanelTransient"); }
  void setPanelContent(PanelActions a) override {
    calls.push_back("setPanelContent");
    actions = std::move(a);
  }
  void setPanelSize(double w, double h) override {
    calls.push_back("setPanelSize " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  bool isPanelShown() const override { return shown; }
  // Counts each request, even when the panel is already open, so a superfluous opening shows up in
  // the count.
  void showPanel() override {
    ++shows;
    shown = true;
  }
  void closePanel(PanelClose reason) override {
    closes.push_back(reason);
    shown = false;
  }
  void updateStatusItem(const StatusItemAppearance& a) override {
    calls.push_back("updateStatusItem");
    appearances.push_back(a);
  }
  void renderPanel(const PanelContent& c) override { rendered.push_back(c); }

  bool hasButton = true;
  bool shown = false;
  int shows = 0;
  std::vector<std::string> calls;
  std::vector<PanelClose> closes;
  std::vector<StatusItemAppearance> appearances;
  std::vector<PanelContent> rendered;
  StatusItemButton button;
  std::function<void()> onClick;
  PanelActions actions;
};

// Builds the delegate but does not launch it, which leaves a test room to alter the shell or the
// model first.
struct Fixture {
  explicit Fixture(PanelState initial = test::waitingForEditorState(),
                   std::optional<std::string> version = std::string("1.4.2")) {
    // Set before the delegate exists, so no observer hears of it and the delegate meets it as the
    // state at launch, not as a change.
    model.set(initial);
    delegate = std::make_unique<HostApplicationDelegate>(
        HostApplicationDelegate::Dependencies{model, shell, scheduler, versionLabelFor(version),
                                              [this] {
                                                ++settingsOpened;
                                                return true;
                                              },
                                              [this] { ++terminated; }});
  }
  // Also runs the work queued by launching. A test that must tell immediate effects from queued
  // ones calls applicationDidFinishLaunching() itself.
  void launch() {
    delegate->applicationDidFinishLaunching();
    scheduler.runUntilIdle();
  }

  DiagnosticCapture lines;
  ScriptedTrayModel model;
  RecordingShell shell;
  ManualScheduler scheduler;
  int settingsOpened = 0;
  int terminated = 0;
  // Declared last so that it is destroyed first: a timer or observation released with it still
  // reaches into the scheduler or the model.
  std::unique_ptr<HostApplicationDelegate> delegate;
};

TEST(TrayDelegate, LaunchBuildsTheItemAndPanelThenStartsTheModelAndWritesTheLine) {
  Fixture f;
  // The queue is deliberately not run here, so all that is checked below has to happen within the
  // launch call itself.
  f.delegate->applicationDidFinishLaunching();
  const std::vector<std::string> expected = {"createStatusItem",     "configureStatusItemButton",
                                             "setPanelTransient",    "setPanelContent",
                                             "setPanelSize 350x260", "updateStatusItem"};
  EXPECT_EQ(f.shell.calls, expected);
  EXPECT_EQ(f.shell.button.imageDescription, "VORNE 监看");
  EXPECT_EQ(f.shell.button.accessibilityLabel, "VORNE Monitor v1.4.2");
  EXPECT_EQ(f.model.starts, 1);
  EXPECT_EQ(f.model.observerCount(), 1);
  EXPECT_EQ(f.lines.lines(), std::vector<std::string>{"VORNE_BACKGROUND started version=v1.4.2"});
  ASSERT_EQ(f.shell.rendered.size(), 1u);
  EXPECT_EQ(f.shell.rendered[0].status, "等待剪辑软件打开");
}

TEST(TrayDelegate, WithoutAVersionEveryTextSaysDevelopmentBuild) {
  Fixture f(test::waitingForEditorState(), std::nullopt);
  f.launch();
  EXPECT_EQ(f.lines.lines(), std::vector<std::string>{"VORNE_BACKGROUND started version=开发版"});
  EXPECT_EQ(f.shell.button.accessibilityLabel, "VORNE Monitor 开发版");
  EXPECT_EQ(f.shell.rendered.back().version, "开发版");
  EXPECT_EQ(f.shell.appearances.back().tooltip, "VORNE Monitor 开发版\n等待剪辑软件打开");
  EXPECT_EQ(versionLabelFor(std::string("")), "开发版");
}

TEST(TrayDelegate, WithoutAButtonTheItemIsNeverShownOrRefreshed) {
  // This state needs attention, which would open the panel at launch if there were a button to
  // attach it to.
  Fixture f(test::twoEditorsState());
  f.shell.hasButton = false;
  f.launch();
  f.delegate->togglePanel();
  // Well past the 50 ms delay, so a refresh that was merely postponed would be caught too.
  f.scheduler.advance(1);
  EXPECT_EQ(f.shell.shows, 0);
  EXPECT_TRUE(f.shell.appearances.empty());
  EXPECT_EQ(std::count(f.shell.calls.begin(), f.shell.calls.end(), "configureStatusItemButton"), 0);
  EXPECT_EQ(f.model.starts, 1);  // the model runs all the same
}

// Each change restarts the 50 ms wait. Changes at 0.1, 0.14, 0.18 and 0.22 put the deadline at
// 0.15, 0.19, 0.23 and at last 0.27, which gives one refresh. With changes at 0.1 and 0.12 the
// deadline is 0.17, so stopping at 0.169 gives none.
TEST(TrayDelegate, AStatusRefreshFollowsEachBurstOfChanges50msAfterItsLastChange) {
  struct Case {
    const char* name;
    std::vector<double> changesAt;  // seconds after launch
    double until;
    int refreshes;  // after the one at launch
  };
  const Case cases[] = {
      {"one change", {0.1}, 1.0, 1},
      {"four changes within 50 ms", {0.1, 0.11, 0.12, 0.149}, 1.0, 1},
      {"changes 40 ms apart keep postponing", {0.1, 0.14, 0.18, 0.22}, 1.0, 1},
      {"two bursts", {0.1, 0.12, 0.5, 0.52}, 1.0, 2},
      {"not yet 50 ms after the last change", {0.1, 0.12}, 0.169, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.launch();
    // The launch itself updates the item, so only what comes after this count belongs to the case.
    const size_t atLaunch = f.shell.appearances.size();
    double now = 0;
    int step = 0;
    for (double at : c.changesAt) {
      // The times in the table count from launch while advance() takes a step, hence the
      // difference from the previous change.
      f.scheduler.advance(at - now);
      now = at;
      PanelState next = f.model.state();
      // A different text each time, because set() notifies nobody when the state is unchanged.
      next.status = "status " + std::to_string(step++);
      f.model.set(next);
    }
    f.scheduler.advance(c.until - now);
    EXPECT_EQ(static_cast<int>(f.shell.appearances.size() - atLaunch), c.refreshes) << c.name;
    if (c.refreshes > 0) {
      EXPECT_EQ(f.shell.appearances.back().tooltip,
                "VORNE Monitor v1.4.2\nstatus " + std::to_string(step - 1))
          << c.name << ": the refresh reads the value after the change";
    }
  }
}

TEST(TrayDelegate, ThePanelRedrawsWithTheNewValueAfterEveryChange) {
  Fixture f;
  f.launch();
  PanelState next = f.model.state();
  next.status = "正在准备达芬奇监看";
  f.model.set(next);
  // The model notifies before it changes, so a redraw made at once would still show the old
  // status. The new one appears when the queued work runs.
  f.scheduler.runUntilIdle();
  ASSERT_GE(f.shell.rendered.size(), 2u);
  EXPECT_EQ(f.shell.rendered.back().status, "正在准备达芬奇监看");
}

// The model reports needsAttention only when its value differs from the current one. For true,
// false, true from a false start that is three reports, two of them true, so two openings. Four
// times true is one report and one opening.
TEST(TrayDelegate, ThePanelOpensOnEachDistinctTrueOfNeedsAttention) {
  struct Case {
    const char* name;
    bool initial;
    std::vector<bool> values;
    int shows;
  };
  const Case cases[] = {
      {"true, false, true", false, {true, false, true}, 2},
      {"staying true over many changes", false, {true, true, true, true}, 1},
      {"already true at launch", true, {}, 1},
      {"true at launch, then false", true, {false}, 1},
      {"false throughout", false, {false, false}, 0},
  };
  for (const Case& c : cases) {
    PanelState initial = test::waitingForEditorState();
    initial.needsAttention = c.initial;
    Fixture f(initial);
    f.launch();
    int step = 0;
    for (bool value : c.values) {
      PanelState next = f.model.state();
      next.needsAttention = value;
      next.status = "change " + std::to_string(step++);  // a change either way
      f.model.set(next);
      f.scheduler.runUntilIdle();
      // Set directly, without closePanel(). Were the panel left open, an unwanted second opening
      // could go unnoticed.
      f.shell.shown = false;  // the user closes it each time
    }
    EXPECT_EQ(f.shell.shows, c.shows) << c.name;
  }
}

TEST(TrayDelegate, TogglePanelOpensAndClosesIt) {
  Fixture f;
  f.launch();
  f.shell.onClick();
  EXPECT_TRUE(f.shell.shown);
  f.shell.onClick();
  EXPECT_FALSE(f.shell.shown);
  EXPECT_EQ(f.shell.closes, std::vector<PanelClose>{PanelClose::toggle});
  f.delegate->applicationShouldHandleReopen();
  EXPECT_TRUE(f.shell.shown);
}

// The scripted model holds back the completion callback until finishShutdown(), which gives the
// test a gap in which to ask again. The panel closes within the first request, before any queued
// work has run.
TEST(TrayDelegate, TheFirstQuitRequestShutsDownOnceAndTheProcessEndsOnlyWhenItIsDone) {
  Fixture f(test::monitoringState());
  f.launch();
  f.shell.onClick();
  ASSERT_TRUE(f.shell.shown);

  f.delegate->applicationShouldTerminate();
  EXPECT_TRUE(f.delegate->terminating());
  EXPECT_FALSE(f.shell.shown);
  EXPECT_EQ(f.shell.closes.back(), PanelClose::quitting);
  f.scheduler.runUntilIdle();
  EXPECT_EQ(f.model.shutdowns, 1);
  EXPECT_EQ(f.terminated, 0) << "teardown still running";

  // A second request (another signal, the button again) while the first is pending.
  f.delegate->applicationShouldTerminate();
  f.shell.actions.quit();
  f.scheduler.runUntilIdle();
  EXPECT_EQ(f.model.shutdowns, 1);
  EXPECT_EQ(f.terminated, 0);

  // Calls the stored callback directly, so the end of the process is requested without another
  // turn of the scheduler.
  f.model.finishShutdown();
  EXPECT_EQ(f.terminated, 1);
}

TEST(TrayDelegate, NothingShowsThePanelOnceQuittingHasBegun) {
  Fixture f;
  f.launch();
  f.delegate->applicationShouldTerminate();
  const int showsBefore = f.shell.shows;
  f.shell.onClick();                            // toggle with the panel closed
  f.delegate->applicationShouldHandleReopen();  // started again from the menu
  f.delegate->showPanel();
  PanelState next = f.model.state();
  next.needsAttention = true;  // permission lost during teardown
  f.model.set(next);
  // An opening could also be queued or timed, so the clock is moved on before the count is
  // compared.
  f.scheduler.advance(1);
  EXPECT_EQ(f.shell.shows, showsBefore);
}

// Row 0 is the prompt, so row n stands for running editor n - 1. With Resolve and Jianying
// running, row 2 is Jianying and the last valid row, and row 7 must be ignored.
TEST(TrayDelegate, PickingAnEditorSelectsItAndClosesThePanelButPleaseChooseDoesNothing) {
  Fixture f(test::twoEditorsState());
  f.launch();
  ASSERT_TRUE(f.shell.shown) << "needsAttention opened it";
  ASSERT_EQ(f.shell.rendered.back().editorRow, PanelContent::EditorRow::picker);

  f.shell.actions.choosePickerRow(0);  // "请选择"
  EXPECT_TRUE(f.model.selections.empty());
  EXPECT_TRUE(f.shell.shown);

  f.shell.actions.choosePickerRow(2);  // the second running editor
  EXPECT_EQ(f.model.selections, std::vector<MonitorEditor>{MonitorEditor::jianying});
  EXPECT_FALSE(f.shell.shown);
  EXPECT_EQ(f.shell.closes.back(), PanelClose::selection);
  // The selection changes the model at once, but the picker shows it only after the queued redraw.
  f.scheduler.runUntilIdle();
  EXPECT_EQ(f.shell.rendered.back().pickerIndex, 2);

  f.shell.actions.choosePickerRow(7);  // out of range
  EXPECT_EQ(f.model.selections.size(), 1u);
}

TEST(TrayDelegate, ThePermissionButtonOpensTheSettings) {
  Fixture f(test::permissionMissingState());
  f.launch();
  EXPECT_EQ(f.shell.rendered.back().action, PanelContent::Action::permissionButton);
  f.shell.actions.openPermissionSettings();
  EXPECT_EQ(f.settingsOpened, 1);
}

// A single running editor gets a check row only once it is selected, and two or more get a picker.
// For the action, missing permission comes first, even while sharing. Otherwise the hint shows
// when an editor is selected and sharing has not begun.
TEST(PanelContent, EditorRowActionAndSize) {
  const MonitorEditor resolve = MonitorEditor::resolve;
  const MonitorEditor jianying = MonitorEditor::jianying;
  const MonitorEditor premiere = MonitorEditor::premiere;
  struct Case {
    const char* name;
    std::vector<MonitorEditor> running;
    std::optional<MonitorEditor> selected;
    bool permission;
    bool sharing;
    PanelContent::EditorRow row;
    std::vector<std::string> pickerRows;
    int pickerIndex;
    PanelContent::Action action;
  };
  const std::string r(resolve.title()), j(jianying.title()), p(premiere.title());
  const Case cases[] = {
      {"no editor",
       {},
       std::nullopt,
       true,
       false,
       PanelContent::EditorRow::none,
       {},
       0,
       PanelContent::Action::none},
      {"one selected",
       {resolve},
       resolve,
       true,
       false,
       PanelContent::EditorRow::check,
       {},
       0,
       PanelContent::Action::hint},
      {"one running, none selected",
       {resolve},
       std::nullopt,
       true,
       false,
       PanelContent::EditorRow::none,
       {},
       0,
       PanelContent::Action::none},
      {"three, none selected",
       {resolve, jianying, premiere},
       std::nullopt,
       true,
       false,
       PanelContent::EditorRow::picker,
       {"请选择", r, j, p},
       0,
       PanelContent::Action::none},
      {"two, second selected",
       {resolve, jianying},
       jianying,
       true,
       false,
       PanelContent::EditorRow::picker,
       {"请选择", r, j},
       2,
       PanelContent::Action::hint},
      {"permission missing while sharing",
       {resolve},
       resolve,
       false,
       true,
       PanelContent::EditorRow::check,
       {},
       0,
       PanelContent::Action::permissionButton},
      {"permission and sharing",
       {resolve},
       resolve,
       true,
       true,
       PanelContent::EditorRow::check,
       {},
       0,
       PanelContent::Action::none},
  };
  for (const Case& c : cases) {
    PanelState state;
    state.runningEditors = c.running;
    state.selectedEditor = c.selected;
    state.permissionGranted = c.permission;
    state.sharing = c.sharing;
    if (c.selected) state.editorHint = std::string(c.selected->hint());
    const PanelContent content = panelContent(state, "v1");
    EXPECT_EQ(content.editorRow, c.row) << c.name;
    EXPECT_EQ(content.pickerRows, c.pickerRows) << c.name;
    EXPECT_EQ(content.pickerIndex, c.pickerIndex) << c.name;
    EXPECT_EQ(content.action, c.action) << c.name;
    // The selected editor is read without a test for its presence, so a table entry that expects a
    // check row or a hint must name one.
    if (c.row == PanelContent::EditorRow::check) {
      EXPECT_EQ(content.checkTitle, std::string(c.selected->title())) << c.name;
    }
    if (c.action == PanelContent::Action::hint) {
      EXPECT_EQ(content.hint, std::string(c.selected->hint())) << c.name;
    }
  }
}

// Only the language part decides: zh of whichever region keeps Chinese, and so do C and POSIX,
// which name no language. An encoding or modifier after the language changes nothing.
TEST(PanelContent, EnglishWhenTheLocaleNamesAnotherLanguage) {
  struct Case {
    const char* locale;
    bool english;
  } cases[] = {
      {"en_US.UTF-8", true},  {"de_DE.UTF-8", true},  {"fr", true},  {"en_GB@euro", true},
      {"zh_CN.UTF-8", false}, {"zh_TW.UTF-8", false}, {"zh", false}, {"C", false},
      {"C.UTF-8", false},     {"POSIX", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wantsEnglishPanel(c.locale), c.english) << c.locale;
}

TEST(PanelContent, TheFooterSaysWhenDiscoveryIsOff) {
  PanelState state;
  EXPECT_EQ(panelContent(state, "v1").footer, "iPad 自动发现并连接");
  state.discoveryAvailable = false;
  EXPECT_EQ(panelContent(state, "v1").footer, "自动发现不可用 · 在 iPad 输入地址连接");
}

TEST(PanelContent, SourceSizeIsCutTowardZero) {
  EXPECT_EQ(sourceSizeText({1920.7, 1080.2}), "影片源 1920 × 1080");
  EXPECT_EQ(sourceSizeText({3840, 2160}), "影片源 3840 × 2160");
  EXPECT_EQ(sourceSizeText({0.9, 1.0}), "影片源 0 × 1");
  PanelState state;
  // With no source resolution the size text is absent, not an empty or zero size.
  EXPECT_FALSE(panelContent(state, "v1").sizeText);
  state.sourceResolution = Size{1280.5, 720.9};
  EXPECT_EQ(panelContent(state, "v1").sizeText, "影片源 1280 × 720");
}

TEST(PanelContent, StatusItemTooltipTintAndValue) {
  PanelState state;
  state.status = "已就绪 · 等待 iPad 自动连接";
  StatusItemAppearance a = statusItemAppearance(state, "v2.0");
  EXPECT_EQ(a.tooltip, "VORNE Monitor v2.0\n已就绪 · 等待 iPad 自动连接");
  EXPECT_EQ(a.tint, StatusTint::grey);
  EXPECT_EQ(a.accessibilityValue, "等待监看");

  state.sourceMessage = "正在切换监看来源";  // the message wins over the status
  EXPECT_EQ(statusItemAppearance(state, "v2.0").tooltip, "VORNE Monitor v2.0\n正在切换监看来源");

  const PanelState monitoring = test::monitoringState();
  a = statusItemAppearance(monitoring, "v2.0");
  EXPECT_EQ(a.tint, StatusTint::white);
  EXPECT_EQ(a.accessibilityValue, "正在监看");
}

// The first element is skipped as the program path, so a lone --help there still runs the tray.
// The search passes over unknown options and their values, stops at a bare -- and is
// case-sensitive.
TEST(TrayCommandLine, HelpAndVersionAnywhereElseRuns) {
  struct Case {
    std::vector<std::string> arguments;
    TrayCommand command;
  };
  const Case cases[] = {
      {{"vorne-monitor"}, TrayCommand::run},
      {{}, TrayCommand::run},
      {{"vorne-monitor", "--help"}, TrayCommand::help},
      {{"vorne-monitor", "-h"}, TrayCommand::help},
      {{"vorne-monitor", "--version"}, TrayCommand::version},
      {{"vorne-monitor", "-platform", "xcb", "--version"}, TrayCommand::version},
      {{"vorne-monitor", "--", "--help"}, TrayCommand::run},
      {{"--help"}, TrayCommand::run},  // the program path is not an argument
      {{"vorne-monitor", "--other", "--virtual-display-helper"}, TrayCommand::run},
      {{"vorne-monitor", "--HELP"}, TrayCommand::run},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets keep argument boundaries visible in a failure message.
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    EXPECT_EQ(trayCommand(c.arguments), c.command) << joined;
  }
}

}  // namespace
