// The host model's passes on the simulated desktop: editor choice, permission, the wake
// signal, retries, the clean-feed display, teardown at shutdown, and binding a source to
// a real stream server on loopback with a wire client.
#include <algorithm>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "model/HostTexts.h"
#include "tests/analysis/FrameDrawing.h"
#include "tests/app/WireTestClient.h"
#include "tests/model/ModelFixture.h"

using namespace vorne;
using namespace vorne::test;

namespace {

// The expected texts are compared by equality with what the model reports, so a change of one
// character in the model's wording, spaces and separators included, has to be made here as well.
const std::string kWaitingForEditor = "等待剪辑软件打开";
const std::string kChooseEditor = "检测到多个剪辑软件，请选择监看来源";
const std::string kWaitingForPlayer = "等待剪映独立播放器，拖出后自动监看";
const std::string kPermission = "请允许录屏权限，授权后自动连接";
// Only a prefix: the expected status is this text followed by the message of the failure, as in
// kRetry + "录屏流未能启动".
const std::string kRetry = "正在重试监看 · ";
const std::string kReady = "已就绪 · 等待 iPad 自动连接";
const std::string kFinalCutWaiting =
    "等待 FCP 副屏检视器 · 在 FCP「窗口 → 在第二显示器上显示 → 检视器」开启";

// Matches whole entries, not parts of them: a status that merely begins with the wanted text does
// not count. Tests use it on the recorded history, so it also finds a status that was shown
// briefly and has since been replaced.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The clean-feed display the model asked for, once there.
std::optional<Screen> cleanFeedScreen(ModelFixture& f) {
  // Takes the first screen flagged as the host's own virtual display and returns a copy, so the
  // result stays usable after the display has gone. Nothing comes back when no such screen exists,
  // which is how the tests check that the display was released.
  for (const Screen& s : f.desktop.platform().windowServer->screens())
    if (s.isOwnVirtualDisplay) return s;
  return std::nullopt;
}

}  // namespace

// Runs one table of application sets, each on a fresh fixture so that no application or selection
// carries over. One known editor is selected by itself, two or more leave the selection empty and
// ask for attention, and none just waits.
TEST(HostModelChoice, TheOnlyRunningEditorIsChosenAndSeveralAskTheUser) {
  struct Case {
    const char* name;
    std::vector<std::string> bundles;
    // Compared element by element, so the order counts. It is not launch order: the case "three"
    // starts Final Cut, Premiere and Jianying but expects Jianying, Premiere, Final Cut.
    std::vector<MonitorEditor> running;
    std::optional<MonitorEditor> selected;
    std::string status;
    bool needsAttention;
  };
  const Case cases[] = {
      {"none", {}, {}, std::nullopt, kWaitingForEditor, false},
      {"jianying alone",
       {"com.lemon.lvpro"},
       {MonitorEditor::jianying},
       MonitorEditor::jianying,
       kWaitingForPlayer,
       false},
      {"two, listed in case order",
       {"com.lemon.lvpro", "com.blackmagic-design.DaVinciResolve.Studio"},
       {MonitorEditor::resolve, MonitorEditor::jianying},
       std::nullopt,
       kChooseEditor,
       true},
      {"three",
       {"com.apple.FinalCut", "com.adobe.premierepro", "com.lemon.lvpro"},
       {MonitorEditor::jianying, MonitorEditor::premiere, MonitorEditor::finalCut},
       std::nullopt,
       kChooseEditor,
       true},
      {"unknown applications do not count",
       {"org.example.editor", "com.lemon.lvpro.helper"},
       {},
       std::nullopt,
       kWaitingForEditor,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    for (const auto& bundle : c.bundles) f.desktop.addApplication(bundle);
    f.start();
    EXPECT_EQ(f.on([&] { return f.model->runningEditors(); }), c.running);
    EXPECT_EQ(f.selected(), c.selected);
    EXPECT_EQ(f.status(), c.status);
    EXPECT_EQ(f.needsAttention(), c.needsAttention);
    // In these cases the choice between editors is the one thing that can need the user, so both
    // flags must agree with the same column.
    EXPECT_EQ(f.on([&] { return f.model->needsEditorChoice(); }), c.needsAttention);
    // Holds for the cases with Resolve, Premiere or Final Cut too: while several editors run and
    // none is selected, no virtual display is created on speculation.
    EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 0);
  }
}

// Follows one selection through three states: Jianying alone is chosen, a second editor joining
// does not unseat it, and its quitting clears the choice.
TEST(HostModelChoice, ASelectionStaysUntilItsEditorQuits) {
  ModelFixture f;
  const int32_t jianying = f.runJianying();
  f.start();
  EXPECT_EQ(f.selected(), MonitorEditor::jianying);
  EXPECT_EQ(f.on([&] { return f.model->editorHint(); }),
            std::optional<std::string_view>(MonitorEditor(MonitorEditor::jianying).hint()));

  f.runResolve();
  f.pass();
  EXPECT_EQ(f.selected(), MonitorEditor::jianying);
  EXPECT_FALSE(f.needsAttention());

  // Premiere starts before Jianying quits, so the next pass finds Resolve and Premiere. With a
  // single editor left the model would select that one, and the empty selection checked below
  // could not be seen.
  f.runPremiere();
  f.desktop.removeApplication(jianying);
  f.pass();
  EXPECT_EQ(f.selected(), std::nullopt);
  EXPECT_TRUE(f.needsAttention());
  EXPECT_EQ(f.status(), kChooseEditor);
  EXPECT_EQ(f.on([&] { return f.model->editorHint(); }), std::nullopt);
  EXPECT_FALSE(f.toldAfterChange()) << "observers are told before each change";
}

TEST(HostModelChoice, ChoosingLogsTheDecisionOnceAndWakesTheLoop) {
  ModelFixture f;
  f.runJianying();
  f.runResolve();
  f.start();
  ASSERT_EQ(f.status(), kChooseEditor);

  // Not running: nothing changes.
  EXPECT_TRUE(f.on([&] { return f.model->selectEditor("premiere"); }));
  // Editor names are matched with their case. The true result for "premiere" just above says that
  // the name is known, not that it was selected: Premiere is not running, so the selection stays
  // empty and nothing is logged.
  EXPECT_FALSE(f.on([&] { return f.model->selectEditor("Premiere"); }));
  EXPECT_EQ(f.selected(), std::nullopt);
  EXPECT_TRUE(f.diagnostics.linesTagged("VORNE_AUTO").empty());

  // Taken before the choice, so that the wait below is met only by a pass that completes after
  // this point.
  const int before = f.passes();
  f.on([&] { f.model->selectEditor(MonitorEditor::jianying); });
  EXPECT_EQ(f.selected(), MonitorEditor::jianying);
  EXPECT_FALSE(f.needsAttention());
  f.waitForPasses(before + 1);  // no poll: the choice itself woke the loop
  EXPECT_EQ(f.status(), kWaitingForPlayer);
  // Choosing the selected editor again must not log a second decision, which is why the whole list
  // of tagged lines is compared with a single entry. That entry lists resolve before jianying
  // although Jianying was started first.
  f.on([&] { f.model->selectEditor(MonitorEditor::jianying); });
  EXPECT_EQ(f.diagnostics.linesTagged("VORNE_AUTO"),
            std::vector<std::string>{"VORNE_AUTO running=resolve,jianying selected=jianying"});
  // Jianying needs no clean-feed display, whatever else runs.
  EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 0);
}

TEST(HostModelPermission, AskedOnceThenCheckedEveryPassUntilGranted) {
  ModelFixture f;
  // The first value is the access the host has now, the second the answer its request will get.
  // Here the request is refused as well, while the next test has it granted.
  f.desktop.setScreenCaptureAccess(false, false);
  f.runJianying();
  f.start();
  EXPECT_EQ(f.status(), kPermission);
  EXPECT_TRUE(f.needsAttention());
  EXPECT_FALSE(f.on([&] { return f.model->permissionGranted(); }));
  EXPECT_EQ(f.desktop.counters().permissionRequests, 1);

  f.pass();
  EXPECT_EQ(f.desktop.counters().permissionRequests, 1);
  // Two passes have run, the one from the start and this one, and each made a preflight check. The
  // request count stays at 1, so the user is not asked again, and no content is fetched without
  // permission.
  EXPECT_EQ(f.desktop.counters().permissionPreflights, 2);
  EXPECT_EQ(f.desktop.counters().contentFetches, 0);

  f.desktop.setScreenCaptureAccess(true);
  f.pass();
  EXPECT_TRUE(f.on([&] { return f.model->permissionGranted(); }));
  EXPECT_FALSE(f.needsAttention());
  EXPECT_EQ(f.status(), kWaitingForPlayer);
}

TEST(HostModelPermission, GrantedOnTheFirstRequestGoesStraightOn) {
  ModelFixture f;
  f.desktop.setScreenCaptureAccess(false, true);
  f.start();
  EXPECT_EQ(f.status(), kWaitingForEditor);
  EXPECT_FALSE(f.needsAttention());
  // Looks through the whole history: the permission text must not appear even for a moment when
  // the first request is granted.
  EXPECT_FALSE(contains(f.statuses(), kPermission));
}

TEST(HostModelPermission, LosingItTearsDownTheCleanFeedDisplay) {
  ModelFixture f;
  f.runResolve();
  f.start();
  ASSERT_EQ(f.desktop.counters().cleanFeedStarts, 1);
  EXPECT_TRUE(contains(f.statuses(), "正在准备达芬奇监看"));
  // Makes sure the display is really there, otherwise its absence after permission is lost would
  // prove nothing.
  ASSERT_TRUE(cleanFeedScreen(f));

  f.desktop.setScreenCaptureAccess(false);
  f.pass();
  EXPECT_EQ(f.status(), kPermission);
  EXPECT_EQ(f.desktop.counters().cleanFeedCloses, 1);
  EXPECT_FALSE(cleanFeedScreen(f));
  EXPECT_FALSE(f.on([&] { return f.model->sharing(); }));
}

TEST(HostModelLoop, TenWakesDuringAPassMakeOneMorePass) {
  ModelFixture f;
  f.runJianying();
  f.gate->close();
  f.on([&] {
    f.model->start();
    f.model->start();  // a second start changes nothing
  });
  // One held caller means the first pass has reached the gate and is stuck in the middle. Requests
  // made before that point might be taken for the first pass itself and the count below would no
  // longer be certain.
  ASSERT_TRUE(eventually([&] { return f.gate->heldCount() == 1; }));
  EXPECT_TRUE(f.on([&] { return f.model->isPassRunning(); }));
  // All ten requests arrive while one pass is running, so they merge into a single follow-up: 1
  // running + 1 more = 2 passes and 2 content fetches, not 11.
  for (int i = 0; i < 10; ++i) f.on([&] { f.model->requestPass(); });
  f.gate->open();
  f.waitForPasses(2);
  // The queue has run what the second pass left behind: a third pass, wrongly queued, would
  // be running or done, and one more asked for would come out fourth.
  EXPECT_FALSE(f.on([&] { return f.model->isPassRunning(); }));
  EXPECT_EQ(f.passes(), 2);
  EXPECT_EQ(f.desktop.counters().contentFetches, 2);
  f.pass();
  EXPECT_EQ(f.passes(), 3);
  EXPECT_EQ(f.desktop.counters().contentFetches, 3);
}

TEST(HostModelLoop, TheFirstPassRunsAtOnceAndThePollKeepsWaking) {
  // A poll interval of 0.05 s brings the second and third pass quickly. The test asks for no pass
  // itself, so beyond the first they can come only from the poll.
  ModelFixture f([](HostModelDependencies& d) { d.pollInterval = 0.05; });
  f.start();
  f.waitForPasses(3);
}

TEST(HostModelRetry, AFailingContentQueryWaitsTwoSecondsOnTheWallClock) {
  ModelFixture f;
  f.runJianying();
  // Arms one failure for the next content query; later queries succeed again, which lets the last
  // part of the test recover.
  f.desktop.failNextContentFetch({"无法读取窗口列表", "test"});
  f.start();
  EXPECT_EQ(f.status(), kRetry + "无法读取窗口列表");
  EXPECT_EQ(f.desktop.counters().contentFetches, 1);

  // At 1.9 s the pass runs but makes no new query, and the retry text stays on show instead of
  // being replaced by a waiting text.
  f.wall.advance(1.9);
  f.pass();
  EXPECT_EQ(f.desktop.counters().contentFetches, 1);
  EXPECT_EQ(f.status(), kRetry + "无法读取窗口列表");

  // 1.9 + 0.1 reaches the two seconds, and the query is made again at that point rather than some
  // time after it.
  f.wall.advance(0.1);
  f.pass();
  EXPECT_EQ(f.desktop.counters().contentFetches, 2);
  EXPECT_EQ(f.status(), kWaitingForPlayer);
}

TEST(HostModelRetry, ChoosingAnEditorClearsTheRetryDelay) {
  ModelFixture f;
  f.runJianying();
  f.runResolve();
  f.start();
  f.on([&] { f.model->selectEditor(MonitorEditor::jianying); });
  // Lets the pass woken by the choice finish before the failure is armed. Otherwise that pass
  // could use up the failure, and the pass asked for next would find nothing wrong.
  f.waitForPasses(2);
  f.desktop.failNextContentFetch({"无法读取窗口列表", "test"});
  f.pass();
  ASSERT_EQ(f.status(), kRetry + "无法读取窗口列表");
  const int fetches = f.desktop.counters().contentFetches;
  const int before = f.passes();
  // The wall clock has not moved since the failure, so the retry delay is still running. Choosing
  // the same editor again is enough to lift it, and exactly one more fetch follows.
  f.on([&] { f.model->selectEditor(MonitorEditor::jianying); });
  f.waitForPasses(before + 1);
  EXPECT_EQ(f.desktop.counters().contentFetches, fetches + 1);
  EXPECT_EQ(f.status(), kWaitingForPlayer);
}

TEST(HostModelRetry, CleanFeedDisplayFailuresShowTheirTextAndRetry) {
  {
    ModelFixture f;
    f.runPremiere();
    f.desktop.failNextCleanFeedStart("测试副屏未能启动");
    f.start();
    EXPECT_EQ(f.status(), kRetry + "测试副屏未能启动");
    EXPECT_TRUE(contains(f.statuses(), "正在准备Premiere Pro监看"));
    // A display that fails to start ends the pass early: without it there is no place for the
    // editor's output, so the content is not queried.
    EXPECT_EQ(f.desktop.counters().contentFetches, 0);
    // The retry delay covers the display as well. This pass comes before it has run out and leaves
    // the count at 1; after two seconds the next attempt makes it 2. The counter includes the
    // attempt that failed.
    f.pass();
    EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 1);
    f.wall.advance(2);
    f.pass();
    EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 2);
  }
  {
    // With no clean-feed display in the dependencies the model must report that the system does
    // not support one, through the same retry status, instead of using the null object.
    ModelFixture f([](HostModelDependencies& d) { d.platform.cleanFeedDisplay = nullptr; });
    f.runResolve();
    f.start();
    EXPECT_EQ(f.status(), kRetry + "系统不支持创建测试副屏");
  }
}

TEST(HostModelSources, JianyingPlayerCandidates) {
  ModelFixture f;
  const int32_t pid = f.runJianying();
  f.desktop.addWindow(pid, "剪映专业版", Rect(0, 0, 1600, 900));
  // Titles are compared without regard to case: "Player" here and "player" on the next window both
  // count as candidates, so the model finds two. The main window, with another title, and the 200
  // × 150 one are left out.
  const uint32_t first = f.desktop.addWindow(pid, "Player", Rect(100, 100, 640, 400));
  const uint32_t second = f.desktop.addWindow(pid, "player", Rect(800, 100, 640, 400));
  f.desktop.addWindow(pid, "player", Rect(0, 600, 200, 150));  // too small to count
  f.start();
  EXPECT_EQ(f.status(), "检测到多个剪映播放器，请保留一个独立播放器");
  EXPECT_EQ(f.message(), std::nullopt);

  f.desktop.removeWindow(second);
  f.pass();
  // With one candidate left the capture is set up. One line is expected, for the source stage; no
  // frame has been delivered, so the first-capture line does not follow.
  EXPECT_EQ(f.diagnostics.linesTagged("VORNE_SWITCH").size(), 1u)
      << "the remaining player is captured";
  EXPECT_TRUE(contains(f.statuses(), "正在识别剪映影片画幅"));
  (void)first;
}

TEST(HostModelSources, CleanFeedWaitsForTheEditorAmongTheCapturableApplications) {
  ModelFixture f;
  const int32_t pid = f.runResolve();
  // The application runs and is selected, but the capturable content does not list it yet. The
  // display is started all the same, and the model waits for the application instead of reporting
  // an error.
  f.desktop.setListedInContent(pid, false);
  f.start();
  EXPECT_EQ(f.status(), "等待 Resolve 就绪");
  EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 1);
}

TEST(HostModelSources, FinalCutWithoutAViewerShowsHowToOpenOne) {
  ModelFixture f;
  f.desktop.addDisplay(Rect(0, 0, 1920, 1080), true);
  f.desktop.addDisplay(Rect(1920, 0, 1920, 1080));
  const int32_t pid = f.runFinalCut();
  // Filling a display is not enough to be taken for the viewer: this window has the application's
  // name as its title. The tests that do reach a capture use a window titled "Video: Project" on
  // the second display.
  f.desktop.addWindow(pid, "Final Cut Pro", Rect(0, 0, 1920, 1080));
  f.start();
  EXPECT_EQ(f.status(), kFinalCutWaiting);
  EXPECT_EQ(f.message(), kFinalCutWaiting);
  // Two real displays: no virtual one.
  EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 0);
}

TEST(HostModelSources, FinalCutOnASingleDisplayGetsTheVirtualOne) {
  ModelFixture f;
  f.desktop.addDisplay(Rect(0, 0, 1920, 1080), true);
  f.runFinalCut();
  f.start();
  EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 1);
  EXPECT_TRUE(contains(f.statuses(), "正在准备Final Cut Pro监看"));
  // The virtual display gives the viewer a place to go, but no viewer window has been put on it,
  // so the waiting text with the instructions stays.
  EXPECT_EQ(f.status(), kFinalCutWaiting);
}

TEST(HostModelDisplay, KeptWhileAnotherEditorThanJianyingRunsAndReleasedAfter) {
  ModelFixture f;
  const int32_t resolve = f.runResolve();
  f.start();
  ASSERT_EQ(f.desktop.counters().cleanFeedStarts, 1);

  f.runJianying();
  f.pass();
  f.on([&] { f.model->selectEditor(MonitorEditor::jianying); });
  f.pass();
  EXPECT_EQ(f.selected(), MonitorEditor::jianying);
  // Jianying itself needs no such display. It is kept because Resolve is still running, so that
  // switching back finds it in place.
  EXPECT_EQ(f.desktop.counters().cleanFeedCloses, 0);
  EXPECT_TRUE(cleanFeedScreen(f));

  // The last editor that could use the display quits; the next pass closes it while the selection
  // stays on Jianying.
  f.desktop.removeApplication(resolve);
  f.pass();
  EXPECT_EQ(f.desktop.counters().cleanFeedCloses, 1);
  EXPECT_FALSE(cleanFeedScreen(f));
  EXPECT_EQ(f.status(), kWaitingForPlayer);
}

TEST(HostModelDisplay, NoSelectionKeepsTheDisplayOnlyWhileItIsNeeded) {
  ModelFixture f;
  const int32_t resolve = f.runResolve();
  f.start();
  ASSERT_EQ(f.desktop.counters().cleanFeedStarts, 1);
  // The three changes come before one pass, so the model sees the running set go from Resolve to
  // Premiere and Jianying in a single step. A close count of 0 then shows that the display was not
  // dropped and made again on the way.
  f.runPremiere();
  f.desktop.removeApplication(resolve);
  f.runJianying();
  f.pass();  // premiere and jianying: no selection, the display stays for Premiere
  EXPECT_EQ(f.selected(), std::nullopt);
  EXPECT_EQ(f.status(), kChooseEditor);
  EXPECT_EQ(f.desktop.counters().cleanFeedCloses, 0);
}

TEST(HostModelShutdown, DuringAPassNothingNewIsStartedAfterwards) {
  ModelFixture f;
  const int32_t pid = f.runJianying();
  // A window the model would accept as the player, so that without the shutdown the held pass
  // would go on to capture it. Otherwise the zero streams checked below would prove nothing.
  f.desktop.addWindow(pid, "player", Rect(0, 0, 640, 400));
  f.gate->close();
  f.on([&] { f.model->start(); });
  ASSERT_TRUE(eventually([&] { return f.gate->heldCount() == 1; }));

  std::promise<void> done;
  // Shutdown is asked for while the pass is still held at the gate, and only then is the gate
  // opened. The pass thus resumes in a model that is already shutting down, and the completion has
  // to arrive even so.
  f.on([&] { f.model->shutdown([&] { done.set_value(); }); });
  f.gate->open();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.desktop.counters().streamsMade, 0);
  EXPECT_TRUE(f.diagnostics.linesTagged("VORNE_SWITCH").empty());
  EXPECT_FALSE(f.on([&] { return f.model->sharing(); }));
  const int passes = f.passes();
  const int fetches = f.desktop.counters().contentFetches;
  f.on([&] { f.model->requestPass(); });
  // A pass begins on the queue that took the request, so once that queue has run what
  // followed it, any pass would show.
  EXPECT_FALSE(f.on([&] { return f.model->isPassRunning(); }));
  EXPECT_EQ(f.passes(), passes) << "the model is inert after shutdown";
  EXPECT_EQ(f.desktop.counters().contentFetches, fetches);
}

TEST(HostModelShutdown, ReleasesTheDisplayAndCompletesEveryWaiter) {
  ModelFixture f;
  f.runResolve();
  f.start();
  ASSERT_TRUE(cleanFeedScreen(f));
  int calls = 0;
  std::promise<void> second;
  f.on([&] {
    // Both calls are made in one block on the model's queue, so the second can arrive while the
    // first is still under way. It must neither be ignored nor replace the first caller's
    // completion.
    f.model->shutdown([&] { ++calls; });
    f.model->shutdown([&] {
      ++calls;
      second.set_value();
    });
  });
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Read after the second waiter has signalled, so the value 2 also requires that the first waiter
  // was served by then.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cleanFeedScreen(f));
  EXPECT_EQ(f.desktop.activeActivities(), 0);
}

// --- Binding (needs captures of the editors' sources) -----------------------------------

namespace {

// Puts an editor's full-screen output window on the clean-feed display once it exists.
uint32_t coverCleanFeed(ModelFixture& f, int32_t pid) {
  auto screen = cleanFeedScreen(f);
  // A soft check followed by a return, because ASSERT_TRUE cannot be used in a function that
  // returns a value. The test is marked as failed and gets 0 instead of a window.
  EXPECT_TRUE(screen);
  if (!screen) return 0;
  // The window takes exactly the display's bounds, since it stands for an editor's full-screen
  // output. Callers must have run a pass that created the display first.
  const uint32_t window = f.desktop.addWindow(pid, "Output", screen->bounds);
  f.desktop.setWindowPainter(window, sim::solidPainter(40, 120, 200));
  return window;
}

// Delivers frames on every stream so that captures see pictures.
void deliverOnEveryStream(ModelFixture& f) {
  // Reaches just the streams that exist at the moment of the call. Tests therefore wait for a
  // capture to start before calling it, and call it again after a switch or rebuild, or the new
  // capture would get no frames.
  for (auto& stream : f.desktop.streams()) stream->deliverEvery(1.0 / 30);
}

// The next status packet's note within `seconds`, media acknowledged on the way; nothing
// when no status came. `absent` stands for a status without a note.
std::optional<std::string> nextNote(WireClient& client, double seconds = 5,
                                    const std::string& absent = "-") {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Short waits keep the loop looking at the deadline even when nothing arrives, so the whole
    // call ends at most about 0.2 s late.
    auto packet = client.next(0.2);
    if (!packet) continue;
    if (Wire::isMedia(packet->kind)) client.send(Wire::Kind::ack);
    if (packet->kind != Wire::Kind::status) continue;
    const auto status = Wire::decodeVideoStatus(packet->data);
    // A status packet that cannot be decoded ends the search at once and looks the same to the
    // caller as a timeout.
    if (!status) return std::nullopt;
    return status->sourceMessage.value_or(absent);
  }
  return std::nullopt;
}

}  // namespace

TEST(HostModelBinding, ResolveBindsAtItsFirstFrameAndServesAClient) {
  ModelFixture f;
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  // Moves the wall clock past the two seconds of a retry delay, so that such a delay, if the first
  // pass left one, does not keep the next pass from looking for the source.
  f.wall.advance(2);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; })) << f.status();
  deliverOnEveryStream(f);
  ASSERT_TRUE(f.statusBecomes(kReady)) << f.status();
  EXPECT_TRUE(contains(f.statuses(), "等待达芬奇成片输出"));
  EXPECT_TRUE(f.on([&] { return f.model->sharing(); }));
  // One activity is held while the host is sharing; after a shutdown or a failed server the count
  // is expected to be back at 0.
  EXPECT_EQ(f.desktop.activeActivities(), 1);
  EXPECT_EQ(f.diagnostics.linesTagged("VORNE_AUTO"),
            std::vector<std::string>{
                "VORNE_AUTO bound editor=resolve preview=false connectionPreserved=false"});
  const auto switches = f.diagnostics.linesTagged("VORNE_SWITCH");
  ASSERT_EQ(switches.size(), 2u);
  // The time comes from the fixture's uptime clock, which this test does not move, hence exactly
  // 0. For the first-capture line only the beginning is compared, with rfind at position 0 as a
  // prefix test, and its time is left open.
  EXPECT_EQ(switches[0], "VORNE_SWITCH editor=resolve stage=source ms=0");
  EXPECT_EQ(switches[1].rfind("VORNE_SWITCH editor=resolve stage=first-capture ms=", 0), 0u);

  // The port reads 0 until the server listens, so it is polled, on the model's queue, before a
  // client may connect.
  ASSERT_TRUE(eventually([&] { return f.on([&] { return f.model->listeningPort(); }) != 0; }));
  const uint16_t port = f.on([&] { return f.model->listeningPort(); });
  WireClient client;
  ASSERT_TRUE(client.connectTo(port, 5));
  client.hello("Test iPad");
  auto accepted = client.next();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind, Wire::Kind::accepted);
  ASSERT_TRUE(f.statusBecomes("正在监看 · Test iPad"));
  EXPECT_TRUE(f.on([&] { return f.model->isMonitoring(); }));
  EXPECT_TRUE(client.nextMedia(10)) << "the capture streams once a device is connected";

  client.disconnect();
  EXPECT_TRUE(f.statusBecomes(kReady));
}

TEST(HostModelBinding, SwitchingEditorsKeepsTheClientsConnection) {
  ModelFixture f;
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  f.wall.advance(2);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  deliverOnEveryStream(f);
  ASSERT_TRUE(f.statusBecomes(kReady)) << f.status();
  ASSERT_TRUE(eventually([&] { return f.on([&] { return f.model->listeningPort(); }) != 0; }));
  WireClient client;
  ASSERT_TRUE(client.connectTo(f.on([&] { return f.model->listeningPort(); }), 5));
  client.hello("Test iPad");
  ASSERT_TRUE(f.statusBecomes("正在监看 · Test iPad"));

  const int32_t premiere = f.runPremiere();
  // Premiere's output is put on the display that is already there for Resolve, before the switch,
  // so that the pass woken by the choice finds its source at once.
  coverCleanFeed(f, premiere);
  f.pass();
  // The pass waits for the content while the switch's time runs.
  f.gate->close();
  f.on([&] { f.model->selectEditor(MonitorEditor::premiere); });
  // The status changes within the choice itself: the pass that follows is still waiting for the
  // content at the closed gate.
  EXPECT_EQ(f.status(), "正在切换到Premiere Pro");
  ASSERT_TRUE(eventually([&] { return f.gate->heldCount() == 1; }));
  // Time passes only while the pass is held, which makes the logged duration exact: 0.25 s gives
  // ms=250 in the source line below.
  f.uptime.advance(0.25);
  f.gate->open();
  // The second start is the capture of Premiere. Its stream did not exist when frames were first
  // delivered, so delivery is set up once more below.
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 2; })) << f.status();
  deliverOnEveryStream(f);
  ASSERT_TRUE(f.statusBecomes("正在监看 · Test iPad")) << f.status();
  EXPECT_TRUE(contains(f.messages(), "正在切换监看来源"));
  EXPECT_TRUE(contains(f.statuses(), "等待Premiere Pro成片输出"));
  EXPECT_TRUE(contains(f.diagnostics.linesTagged("VORNE_AUTO"),
                       "VORNE_AUTO bound editor=premiere preview=false connectionPreserved=true"));
  EXPECT_TRUE(contains(f.diagnostics.linesTagged("VORNE_SWITCH"),
                       "VORNE_SWITCH editor=premiere stage=source ms=250"));
  // One session throughout: no second accepted packet.
  int accepted = 0;
  while (auto packet = client.next(0.3)) accepted += packet->kind == Wire::Kind::accepted;
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(client.closed());
}

TEST(HostModelBinding, FinalCutViewerMovedAndBackWithinTheLimitKeepsItsCapture) {
  ModelFixture f;
  f.desktop.addDisplay(Rect(0, 0, 1920, 1080), true);
  f.desktop.addDisplay(Rect(1920, 0, 1920, 1080));
  const int32_t pid = f.runFinalCut();
  const Rect onSecond(1920, 0, 1920, 1080);
  const uint32_t viewer = f.desktop.addWindow(pid, "Video: Project", onSecond);
  f.start();
  ASSERT_EQ(f.diagnostics.linesTagged("VORNE_FCP_ROUTE"),
            std::vector<std::string>{"VORNE_FCP_ROUTE mode=external"});
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  ASSERT_TRUE(eventually([&] { return f.status() == "正在识别 Final Cut Pro 检视器画幅"; }))
      << f.status();

  // Shifted 20 points to the left, from x = 1920 to 1900, the viewer no longer matches the bounds
  // of the second display.
  f.desktop.setWindowFrame(viewer, Rect(1900, 0, 1920, 1080));
  f.pass();
  f.uptime.advance(0.5);
  // The viewer was away for 0.5 s and is back. The following 0.5 s must not be added to that time:
  // together they make 1.0 s, more than the 0.7 s that ends the capture below, yet there is still
  // just one stream.
  f.desktop.setWindowFrame(viewer, onSecond);
  f.pass();
  f.uptime.advance(0.5);
  f.pass();
  EXPECT_EQ(f.desktop.counters().streamsMade, 1);

  f.desktop.setWindowFrame(viewer, Rect(1900, 0, 1920, 1080));
  f.pass();
  // This time the viewer stays displaced for 0.7 s. Together with the 0.5 s tolerated above, this
  // places the limit between the two.
  f.uptime.advance(0.7);
  f.pass();
  // Torn down and resolved again: the moved window no longer spans the display.
  EXPECT_EQ(f.status(), kFinalCutWaiting);
  EXPECT_TRUE(contains(f.messages(), "正在切换监看来源"));
}

TEST(HostModelBinding, ADisplayAddedWhileFinalCutIsCapturedRebuildsTheCapture) {
  ModelFixture f;
  f.desktop.addDisplay(Rect(0, 0, 1920, 1080), true);
  f.desktop.addDisplay(Rect(1920, 0, 1920, 1080));
  const int32_t pid = f.runFinalCut();
  f.desktop.addWindow(pid, "Video: Project", Rect(1920, 0, 1920, 1080));
  f.start();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  // The new display does not touch the viewer's window or its display, yet the change of layout
  // alone makes the model work out the route again. That gives a second capture start and a second
  // route line.
  f.desktop.addDisplay(Rect(3840, 0, 1280, 1024));
  f.pass();
  EXPECT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 2; }));
  EXPECT_EQ(f.diagnostics.linesTagged("VORNE_FCP_ROUTE").size(), 2u);
}

TEST(HostModelBinding, AFailingCaptureStartRetriesAfterTwoSeconds) {
  ModelFixture f;
  f.runResolve();
  f.desktop.failNextStreamStart({"录屏流未能启动", "test"});
  f.start();
  ASSERT_TRUE(f.statusBecomes(kRetry + "录屏流未能启动")) << f.status();
  EXPECT_FALSE(f.on([&] { return f.model->sharing(); }));
  // Taken after the failure has been reported, so it includes the failed stream. After 1 s it must
  // not have changed; at 1 + 1 = 2 s it must grow.
  const int made = f.desktop.counters().streamsMade;
  f.wall.advance(1);
  f.pass();
  EXPECT_EQ(f.desktop.counters().streamsMade, made);
  f.wall.advance(1);
  f.pass();
  EXPECT_TRUE(eventually([&] { return f.desktop.counters().streamsMade > made; }));
}

TEST(HostModelBinding, QuittingTheEditorTearsDownAndReleasesTheDisplay) {
  ModelFixture f;
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  f.wall.advance(2);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  deliverOnEveryStream(f);
  ASSERT_TRUE(f.statusBecomes(kReady)) << f.status();

  // Read before the editor quits and used again for the late client, which can be admitted only if
  // the same server is still listening there.
  const uint16_t port = f.on([&] { return f.model->listeningPort(); });
  WireClient watching;
  ASSERT_TRUE(watching.admittedAs(port, "Watching iPad"));
  ASSERT_TRUE(f.statusBecomes("正在监看 · Watching iPad"));
  ASSERT_TRUE(watching.nextMedia(10));

  f.desktop.removeApplication(resolve);
  f.pass();
  EXPECT_EQ(f.status(), kWaitingForEditor);
  EXPECT_EQ(f.selected(), std::nullopt);
  EXPECT_EQ(f.desktop.counters().cleanFeedCloses, 1);
  EXPECT_FALSE(cleanFeedScreen(f));
  EXPECT_TRUE(eventually([&] { return f.desktop.counters().captureStops >= 1; }));
  // The connection is kept for the next editor: the server stays, and the client is told
  // what the host waits for rather than left with the switching note.
  EXPECT_TRUE(f.on([&] { return f.model->sharing(); }));
  EXPECT_EQ(f.message(), kWaitingForEditor);
  std::optional<std::string> note;
  // Skips other notes, such as the switching one, until the wanted note comes. It also ends when
  // nextNote gives up, and the comparison below then fails on the empty value.
  while ((note = nextNote(watching)) && *note != kWaitingForEditor) {
  }
  EXPECT_EQ(note, kWaitingForEditor);

  // A client that comes now hears it too, before any picture exists.
  watching.disconnect();
  // Waits until the model has noticed the disconnect, so that the next client is admitted as a new
  // device and not while the old one still counts as connected.
  ASSERT_TRUE(eventually([&] { return !f.on([&] { return f.model->connectedDevice(); }); }));
  WireClient late;
  ASSERT_TRUE(late.admittedAs(port, "Late iPad"));
  EXPECT_EQ(nextNote(late, 3), kWaitingForEditor);
  // Two editors: the note follows the host's status.
  f.runResolve();
  f.runPremiere();
  // Two editors now run without a selection. The client that is already connected must get the new
  // text as a note, though there is still no picture to send.
  f.pass();
  EXPECT_EQ(f.status(), kChooseEditor);
  EXPECT_EQ(nextNote(late, 3), kChooseEditor);
}

TEST(HostModelBinding, AFailedServerIsDroppedAndRebuiltAfterTwoSeconds) {
  // Another server holds the port the model wants.
  StreamServerOptions blockerOptions;
  // The blocker is there just to occupy a port, so it is given no advertiser and is not announced
  // on the network.
  blockerOptions.makeAdvertiser = [] { return nullptr; };
  auto blocker = std::make_unique<StreamServer>([](StreamQuality) {}, [](StreamServer::Status) {},
                                                blockerOptions);
  // Started with port 0, the blocker takes a free port, which is then read back and handed to the
  // model. A fixed number could already be in use on the test machine.
  blocker->start("Blocker", 0);
  blocker->figures();
  const uint16_t taken = blocker->listeningPort();
  ASSERT_NE(taken, 0);

  ModelFixture f([taken](HostModelDependencies& d) { d.port = taken; });
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  f.wall.advance(2);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  deliverOnEveryStream(f);
  // Only the prefix is compared; the reason that follows it is left open.
  ASSERT_TRUE(eventually([&] { return f.status().rfind("连接重试中 · ", 0) == 0; })) << f.status();
  EXPECT_FALSE(f.on([&] { return f.model->sharing(); }));
  EXPECT_EQ(f.desktop.activeActivities(), 0);
  // The failure of the server must also stop the capture that was feeding it, not just end the
  // sharing.
  EXPECT_TRUE(eventually([&] { return f.desktop.counters().captureStops >= 1; }));

  // The port is free from here on, yet the model must sit out its delay: after 1 s there is still
  // one capture start, and the second comes at 2 s.
  blocker.reset();
  f.wall.advance(1);
  f.pass();
  EXPECT_EQ(f.desktop.counters().captureStarts, 1) << "no new attempt within 2 s";
  f.wall.advance(1);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 2; }));
  deliverOnEveryStream(f);
  EXPECT_TRUE(f.statusBecomes(kReady)) << f.status();
  EXPECT_TRUE(eventually([&] { return f.on([&] { return f.model->listeningPort(); }) == taken; }));
}

// The port stays taken through several attempts: the retry text stays, and the host never
// says it is ready while nothing listens.
TEST(HostModelBinding, APortThatStaysTakenKeepsTheRetryTextAndIsNeverReady) {
  StreamServerOptions blockerOptions;
  blockerOptions.makeAdvertiser = [] { return nullptr; };
  auto blocker = std::make_unique<StreamServer>([](StreamQuality) {}, [](StreamServer::Status) {},
                                                blockerOptions);
  blocker->start("Blocker", 0);
  blocker->figures();
  const uint16_t taken = blocker->listeningPort();
  ASSERT_NE(taken, 0);

  ModelFixture f([taken](HostModelDependencies& d) { d.port = taken; });
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  // Each round needs one more capture start and one more stop than the round before, so three full
  // attempts fail on the taken port before the statuses are judged.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The retry delay is set once the failed capture has stopped: move on until it starts.
    ASSERT_TRUE(eventually([&] {
      // This condition has side effects: every evaluation moves the wall clock by two seconds and
      // runs a pass. A single advance could come before the delay has been set and would then be
      // lost.
      f.wall.advance(2);
      f.pass();
      return f.desktop.counters().captureStarts >= attempt;
    }));
    deliverOnEveryStream(f);
    ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStops >= attempt; }));
  }
  const std::string status = f.status();
  EXPECT_EQ(status.rfind("连接重试中 · ", 0), 0u) << status;
  EXPECT_FALSE(contains(f.statuses(), kReady)) << "ready announced while not listening";
  const auto statuses = f.statuses();
  // The text may appear once in the history. A second entry would mean that the host showed
  // something else between two attempts, which the user would see as flicker.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), status), 1)
      << "the status left the retry text and came back";

  blocker.reset();
  // The loop above guarantees at least three starts, not exactly three, so recovery is measured
  // from the count at this point.
  const int starts = f.desktop.counters().captureStarts;
  ASSERT_TRUE(eventually([&] {
    f.wall.advance(2);
    f.pass();
    return f.desktop.counters().captureStarts > starts;
  }));
  deliverOnEveryStream(f);
  EXPECT_TRUE(f.statusBecomes(kReady)) << f.status();
}

TEST(HostModelBinding, JianyingBindsOnceItsPictureIsFound) {
  ModelFixture f;
  const int32_t pid = f.runJianying();
  const uint32_t player = f.desktop.addWindow(pid, "Player", Rect(100, 50, 1280, 720));
  // The player's grey with the film picture between its toolbars.
  f.desktop.setWindowPainter(player, [](PixelBuffer& buffer) {
    using namespace vorne::testing;
    fillRect(buffer, 0, 0, buffer.width(), buffer.height(), kPlayerGrey);
    // The picture covers the middle 80 percent each way, scaled to whatever buffer is painted: in
    // 1280 × 720 it is 1024 × 576 at (128, 72). The grey left around it gives the framing an edge
    // to find.
    fillRect(buffer, buffer.width() / 10, buffer.height() / 10, buffer.width() * 8 / 10,
             buffer.height() * 8 / 10, kPicture);
  });
  f.start();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; }));
  EXPECT_TRUE(contains(f.statuses(), "正在识别剪映影片画幅"));
  EXPECT_FALSE(f.on([&] { return f.model->sharing(); })) << "no server before the framing";
  deliverOnEveryStream(f);
  ASSERT_TRUE(f.statusBecomes(kReady)) << f.status();
  EXPECT_TRUE(
      eventually([&] { return f.on([&] { return f.model->sourceResolution().has_value(); }); }));
  // Later framing reports of the same capture bind nothing again, and the player stays
  // bound: the capture sees the window in the window server (past its 0.6 s grace).
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The complete list is compared, so a second bound line from a later framing report would fail
  // the test.
  EXPECT_EQ(f.diagnostics.linesTagged("VORNE_AUTO"),
            std::vector<std::string>{
                "VORNE_AUTO bound editor=jianying preview=false connectionPreserved=false"});
  EXPECT_FALSE(contains(f.messages(), "剪映独立播放器暂不可用 · 重新分离后自动恢复"));
  EXPECT_EQ(f.status(), kReady);
  EXPECT_EQ(f.desktop.counters().cleanFeedStarts, 0);
}

namespace {

// An advertiser whose availability the test switches, as the mDNS daemon stopping and
// starting would.
struct SwitchableDiscovery {
  // Guards the handler and the flag, which the test and the server's side may reach from different
  // threads. The handler is called with it held, so a handler must not call back into set() or
  // setOnAvailability(): the mutex is not recursive and would deadlock.
  std::mutex mutex;
  ServiceAdvertiser::OnAvailability tell;
  bool available = false;

  void set(bool value) {
    std::lock_guard lock(mutex);
    available = value;
    // There may be no handler yet. The value is stored before this check, so an advertiser that
    // registers later still learns it.
    if (tell) tell(value);
  }
};

class SwitchableAdvertiser final : public ServiceAdvertiser {
 public:
  explicit SwitchableAdvertiser(std::shared_ptr<SwitchableDiscovery> discovery)
      : discovery_(std::move(discovery)) {}
  void publish(const std::string&, uint16_t) override {}
  void withdraw() override {}
  void setOnAvailability(OnAvailability handler) override {
    std::lock_guard lock(discovery_->mutex);
    discovery_->tell = std::move(handler);
    // Reports the current state at once, false unless the test has switched it, so the server does
    // not wait for a change to learn that discovery is missing. The handler must be callable: it
    // is invoked here without the check that set() makes.
    discovery_->tell(discovery_->available);
  }

 private:
  // Shared ownership keeps the state valid for the test and the advertiser, whichever of them is
  // destroyed last.
  std::shared_ptr<SwitchableDiscovery> discovery_;
};

}  // namespace

// Without an mDNS daemon the iPad cannot find the host on its own: ready says so, with
// every address and the port to type in, and turns back once the daemon answers.
TEST(HostModelBinding, ReadyWithoutDiscoveryGivesTheAddressesAndPortToTypeIn) {
  auto discovery = std::make_shared<SwitchableDiscovery>();
  ModelFixture f([discovery](HostModelDependencies& d) {
    // The factory captures the shared pointer by value, so an advertiser made for any later server
    // would follow the same switch.
    d.serverOptions.makeAdvertiser = [discovery] {
      return std::make_unique<SwitchableAdvertiser>(discovery);
    };
    // Fixed addresses, one IPv4 and one IPv6, make the expected text independent of the machine's
    // own network.
    d.localAddresses = [] { return std::vector<std::string>{"192.168.1.20", "2001:db8::5"}; };
  });
  const int32_t resolve = f.runResolve();
  f.start();
  coverCleanFeed(f, resolve);
  f.wall.advance(2);
  f.pass();
  ASSERT_TRUE(eventually([&] { return f.desktop.counters().captureStarts >= 1; })) << f.status();
  deliverOnEveryStream(f);
  ASSERT_TRUE(eventually([&] { return f.on([&] { return f.model->listeningPort(); }) != 0; }));
  // The port is not known beforehand, so the expected text is put together from the one the server
  // really listens on.
  const std::string port = std::to_string(f.on([&] { return f.model->listeningPort(); }));
  const std::string manual =
      "已就绪 · 自动发现不可用 · 在 iPad 输入地址 192.168.1.20 或 2001:db8::5，端口 " + port;
  ASSERT_TRUE(f.statusBecomes(manual)) << f.status();
  // The plain ready text must not have been shown even briefly, as it promises that the iPad
  // connects by itself.
  EXPECT_FALSE(contains(f.statuses(), kReady));
  EXPECT_FALSE(f.on([&] { return f.model->discoveryAvailable(); }));

  discovery->set(true);
  EXPECT_TRUE(f.statusBecomes(kReady)) << f.status();
  discovery->set(false);
  EXPECT_TRUE(f.statusBecomes(manual)) << f.status();

  // Another status (a device watching) is not replaced by the discovery's news.
  WireClient client;
  ASSERT_TRUE(client.connectTo(uint16_t(std::stoi(port)), 5));
  client.hello("Test iPad");
  ASSERT_TRUE(f.statusBecomes("正在监看 · Test iPad"));
  discovery->set(true);
  discovery->set(false);
  EXPECT_TRUE(f.on([&] { return f.model->status(); }) == "正在监看 · Test iPad");
}

// Pins the wording for one address, for two joined by 或, and for none. In the last case a sentence
// saying that there is no local address takes the place of the list, and the port is still named.
TEST(HostTexts, ReadyWithoutDiscoveryNamesWhatToTypeIn) {
  struct Case {
    std::vector<std::string> addresses;
    uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {{"10.0.0.7"}, 54580, "已就绪 · 自动发现不可用 · 在 iPad 输入地址 10.0.0.7，端口 54580"},
      {{"10.0.0.7", "192.168.1.3"},
       5000,
       "已就绪 · 自动发现不可用 · 在 iPad 输入地址 10.0.0.7 或 192.168.1.3，端口 5000"},
      {{}, 54580, "已就绪 · 自动发现不可用 · 本机没有局域网地址，端口 54580"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts::readyWithoutDiscoveryText(c.addresses, c.port), c.expected);
}
