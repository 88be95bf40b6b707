// The headless host in a Wayland session (headless sway and headless mutter, each with
// Xwayland): the editors are X11 clients of Xwayland, the clean feed is an output of the
// compositor's own, and the client decodes the cropped picture. The compositor is asked
// where the editor's window went, so that a clean feed over the user's screen fails.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/CleanFeedDisplay.h"
#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/StatusTexts.h"
#include "tests/support/Eventually.h"
#include "tests/support/SessionUser.h"
#include "tests/support/XrandrMonitors.h"

using namespace vorne;
using namespace vorne::test;

namespace {

constexpr const char* kCleanFeed = kCleanFeedName;

using vorne::testing::programOutput;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  // Edges may touch, so a rectangle contains itself. A feed at x 1280, 1920 wide, holds a window
  // whose right edge is at 3200, but not one ending at 3201.
  bool contains(const Rect& r) const {
    return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
  }
};

// sway cannot switch off an output it made: the helper parks it a few pixels wide at the
// right edge, where it is nobody's screen. Such slivers are left out below.
constexpr int kParkedWidth = 8;

std::map<std::string, Rect> monitorRects(const std::string& display) {
  // The map is keyed by name, so comparing sizes before and after a run counts distinct monitors.
  // A monitor 8 pixels wide is dropped as parked; one 9 pixels wide is kept.
  std::map<std::string, Rect> rects;
  for (const auto& m : vorne::testing::listedMonitors(display))
    if (m.width > kParkedWidth) rects[m.name] = {m.x, m.y, m.width, m.height};
  return rects;
}

// A window's place on the root, from xwininfo (Xwayland mirrors the compositor's layout).
std::optional<Rect> windowRect(const std::string& display, const std::string& window) {
  const auto text = programOutput("/usr/bin/xwininfo", {"-display", display, "-id", window});
  Rect r;
  // Finds the label and reads the integer behind it; %d skips the blanks between them. A missing
  // label or a label without a number gives false, which makes the whole result empty instead of a
  // rectangle with zeros in it.
  auto field = [&](const char* name, int& value) {
    const auto at = text.find(name);
    return at != std::string::npos &&
           std::sscanf(text.c_str() + at + std::strlen(name), "%d", &value) == 1;
  };
  if (!field("Absolute upper-left X:", r.x) || !field("Absolute upper-left Y:", r.y) ||
      !field("Width:", r.width) || !field("Height:", r.height))
    return std::nullopt;
  return r;
}

struct Compositor {
  const char* name;
  // The test's own environment, which the host and editors inherit.
  std::map<std::string, std::string> environment;
  // The same value as DISPLAY in the environment above, kept apart for the calls that take a
  // display as an argument.
  std::string xDisplay;
};

// Builds the session from the VORNE_TEST_* variables. One missing value gives nullopt, which SetUp
// turns into a skip, so no test runs with half a session. Every name but "sway" is taken as
// mutter.
std::optional<Compositor> compositorNamed(const std::string& name) {
  auto get = [](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as missing.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  Compositor c{name == "sway" ? "sway" : "mutter", {}, {}};
  // The prefix and a suffix make the variable's name: for sway, the X display is read from
  // VORNE_TEST_SWAY_XDISPLAY.
  const std::string prefix = name == "sway" ? "VORNE_TEST_SWAY_" : "VORNE_TEST_MUTTER_";
  const auto wayland = get((prefix + "WAYLAND_DISPLAY").c_str());
  const auto x = get((prefix + "XDISPLAY").c_str());
  const auto runtime = get((prefix + "RUNTIME_DIR").c_str());
  const auto bus = get((prefix + "DBUS").c_str());
  if (!wayland || !x || !runtime || !bus) return std::nullopt;
  c.xDisplay = *x;
  c.environment = {{"WAYLAND_DISPLAY", *wayland},
                   {"XDG_SESSION_TYPE", "wayland"},
                   {"XDG_RUNTIME_DIR", *runtime},
                   {"DBUS_SESSION_BUS_ADDRESS", *bus},
                   {"DISPLAY", *x}};
  // Each compositor needs one thing more: swaymsg finds sway through SWAYSOCK, and X clients of
  // mutter's Xwayland need its authority file.
  if (name == "sway") {
    const auto sock = get("VORNE_TEST_SWAY_SOCK");
    if (!sock) return std::nullopt;
    c.environment["SWAYSOCK"] = *sock;
    c.environment["XDG_CURRENT_DESKTOP"] = "sway";
  } else {
    const auto auth = get("VORNE_TEST_MUTTER_XAUTHORITY");
    if (!auth) return std::nullopt;
    c.environment["XAUTHORITY"] = *auth;
    c.environment["XDG_CURRENT_DESKTOP"] = "GNOME";
  }
  return c;
}

// Relies on SWAYSOCK, which SetUp has put into the test's environment. The parser is told not to
// throw, so output that is not JSON comes back as null.
nlohmann::json swayQuery(const char* type) {
  const auto text = programOutput("/usr/bin/swaymsg", {"-t", type, "-r"});
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// The output that sway's tree shows a fullscreen view of `pid` on, if any.
std::optional<std::string> swayFullscreenOutputOf(pid_t pid) {
  // Walks the tree depth first. The walk is a std::function because it has to call itself, and the
  // output's name goes down by value, so it holds for everything below that output and never leaks
  // to a sibling. With several matches the last one wins.
  std::optional<std::string> found;
  std::function<void(const nlohmann::json&, const std::string&)> walk =
      [&](const nlohmann::json& node, std::string output) {
        if (node.value("type", "") == "output") output = node.value("name", "");
        // The pid is checked to be a number before it is read, since reading a null as an int
        // would throw. Mode 1 is full screen on a workspace; 0 is an ordinary window.
        if (node.contains("pid") && node["pid"].is_number() && node["pid"].get<int>() == pid &&
            node.value("fullscreen_mode", 0) == 1)
          found = output;
        // Sway lists floating windows apart from tiled ones, so both lists are followed.
        for (const char* list : {"nodes", "floating_nodes"}) {
          if (node.contains(list))
            for (const auto& child : node[list]) walk(child, output);
        }
      };
  walk(swayQuery("get_tree"), "");
  return found;
}

// The outputs that show something: active and wider than a parked one.
std::vector<std::string> swayOutputs(bool shownOnly) {
  std::vector<std::string> names;
  for (const auto& output : swayQuery("get_outputs")) {
    // An output that is switched off, has no rectangle or is at most 8 pixels wide is not shown.
    // With shownOnly false it is still listed, which lets the test count the outputs sway keeps.
    const bool shown = output.value("active", false) && output.contains("rect") &&
                       output["rect"].value("width", 0) > kParkedWidth;
    if (!shownOnly || shown) names.push_back(output.value("name", ""));
  }
  return names;
}

using vorne::testing::asSessionUser;

// A demo editor the test can also find in the compositor's tree by its pid.
class Editor {
 public:
  Editor(const std::string& executable, const std::string& display,
         std::vector<std::string> arguments)
      : process_({executable, std::move(arguments), {"DISPLAY=" + display}, true, SIGKILL}) {}
  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }
  void quit() { process_.quit(); }
  std::optional<DemoPicture> nextPicture(double seconds) {
    // Lines that do not parse as a picture report are passed over. When none comes in time the
    // result is empty, and the caller keeps what it had.
    const auto line = process_.nextLine(
        [](const std::string& l) { return parseDemoPicture(l).has_value(); }, seconds);
    return line ? parseDemoPicture(*line) : std::nullopt;
  }

 private:
  vorne::testing::DemoEditorProcess process_;
};

// One compositor with one editor. With resolve set, SetUp also writes a timeline file and the test
// hands the host the fake scripting tool.
struct EditorCase {
  const char* compositor;
  const char* editor;
  std::vector<std::string> arguments;
  bool resolve;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of EditorCase. Failures
// then name the case, such as sway_premiere, instead of dumping its bytes.
void PrintTo(const EditorCase& c, std::ostream* out) { *out << c.compositor << "_" << c.editor; }

// Puts the test process itself into the compositor's session for one test, because the host, the
// editors and the query tools inherit its environment. TearDown also runs after a skip or a failed
// assertion in SetUp, so it undoes only what the members record: if SetUp skipped, they are empty
// and nothing is touched.
class WaylandHost : public ::testing::TestWithParam<EditorCase> {
 protected:
  void SetUp() override {
    auto compositor = compositorNamed(GetParam().compositor);
    if (!compositor)
      GTEST_SKIP() << "needs the " << GetParam().compositor
                   << " session of scripts/with-test-env.sh";
    compositor_ = *compositor;
    // As root, the programs are started through what asSessionUser returns. mkdtemp makes a
    // directory only its owner can enter, hence the wider mode for another user.
    if (::getuid() == 0) {
      char directory[] = "/tmp/vorne-wayland-programs.XXXXXX";
      ASSERT_TRUE(::mkdtemp(directory));
      programs_ = directory;
      std::filesystem::permissions(programs_, std::filesystem::perms(0755));
      host_ = asSessionUser(programs_, VORNE_MONITOR_EXECUTABLE);
      editor_ = asSessionUser(programs_, VORNE_DEMO_EDITOR_EXECUTABLE);
    }
    // The old value is copied before setenv replaces it, since the pointer from getenv may not
    // survive that call. An unset variable is remembered as nullopt, which differs from an empty
    // one.
    for (const auto& [name, value] : compositor_.environment) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Asked only now, because the query needs the environment set above. A feed left by an earlier
    // run would spoil the comparison with the monitors before the start.
    ASSERT_EQ(monitorRects(display()).count(kCleanFeed), 0u) << "a clean feed left behind";
    if (GetParam().resolve) {
      // The pid in the name keeps test processes running side by side off each other's file. The
      // mode is set explicitly so that another user can read it whatever the umask.
      timeline_ = std::filesystem::temp_directory_path() /
                  ("vorne-wayland-timeline-" + std::to_string(::getpid()));
      std::ofstream(timeline_) << "1920x1080\n";
      std::filesystem::permissions(timeline_, std::filesystem::perms(0644));
      ::setenv("VORNE_STUB_TIMELINE_FILE", timeline_.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again, not set to an empty string.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    if (!timeline_.empty()) {
      ::unsetenv("VORNE_STUB_TIMELINE_FILE");
      std::filesystem::remove(timeline_);
    }
    if (!programs_.empty()) std::filesystem::remove_all(programs_);
  }
  const std::string& display() const { return compositor_.xDisplay; }
  // The name is a char pointer, so it is made a string to compare its text and not its address.
  bool sway() const { return std::string(compositor_.name) == "sway"; }

  Compositor compositor_;
  std::filesystem::path programs_;
  // The built programs, unless SetUp runs as root and replaces both paths.
  std::string host_ = VORNE_MONITOR_EXECUTABLE;
  std::string editor_ = VORNE_DEMO_EDITOR_EXECUTABLE;
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path timeline_;
};

// Tells the cropped picture from the whole feed by its shape, within 2 percent. For a 4:3 picture
// the aspect is 1.333 and may be off by 0.027: 1440x1080 passes, while the uncropped 1920x1080, at
// 1.778, does not. The printed height must not be zero.
bool shaped(const Seen& s, const DemoPicture& printed) {
  const double aspect = double(printed.width) / printed.height;
  return std::abs(double(s.picture->width()) / s.picture->height() - aspect) <= 0.02 * aspect;
}

TEST_P(WaylandHost, TheCleanFeedGoesToTheCompositorsOwnOutput) {
  const EditorCase& c = GetParam();
  // Taken before the host starts, so whatever is added later is the host's doing. The sway lists
  // are taken twice, once with all outputs and once with those that show something.
  const auto before = monitorRects(display());
  const auto swayBefore = sway() ? swayOutputs(false) : std::vector<std::string>{};
  const auto swayShownBefore = sway() ? swayOutputs(true) : std::vector<std::string>{};
  const uint16_t port = freePort();
  std::vector<std::string> hostArguments;
  if (c.resolve) hostArguments = {"--fuscript", VORNE_FAKE_FUSCRIPT};
  ModelHost host(host_, display(), port, "Wayland Host", hostArguments);
  ASSERT_TRUE(host.running()) << host.spawnError();
  const auto platform = host.waitForDiagnostic("VORNE_PLATFORM ", 15);
  ASSERT_TRUE(platform);
  EXPECT_EQ(*platform, std::string("VORNE_PLATFORM session=wayland display=") + c.compositor);

  // Started after the host, so the host has to notice an editor that opens while it runs. Ready is
  // reported only once that has worked, hence the long wait.
  Editor editor(editor_, display(), c.arguments);
  ASSERT_TRUE(editor.started());
  ASSERT_TRUE(host.waitForStatus(kReady, 40)) << joinedLines(host.statusLines());

  // The clean feed is a monitor over an output the compositor did not have before.
  const auto monitors = monitorRects(display());
  // Must hold before the lookup below, as at() throws for a missing name.
  ASSERT_EQ(monitors.count(kCleanFeed), 1u);
  const Rect feed = monitors.at(kCleanFeed);
  EXPECT_EQ(feed.width, 1920);
  EXPECT_EQ(feed.height, 1080);
  for (const auto& [name, rect] : before)
    EXPECT_FALSE(rect.contains(feed)) << "the clean feed lies on the user's " << name;

  WatchingClient client;
  ASSERT_TRUE(client.join(port, "Wayland iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Wayland iPad", 15)) << joinedLines(host.statusLines());

  // The editor's window, as the compositor placed it, is on the clean feed and not on the
  // user's output.
  std::optional<DemoPicture> placed;
  // A window may be mapped first and moved afterwards, so its place is asked again until it fits.
  // Each pass waits up to half a second for a newer report and otherwise keeps the last one. Being
  // inside the feed is not enough: a window 960 wide would fit as well, so the full width of 1920
  // is required too.
  EXPECT_TRUE(eventuallyTrue(
      [&] {
        if (auto p = editor.nextPicture(0.5)) placed = p;
        if (!placed) return false;
        const auto rect = windowRect(display(), placed->window);
        return rect && feed.contains(*rect) && rect->width == 1920;
      },
      20))
      << "the editor's full-screen window is not on the clean feed";
  // The sway check and the aspect test below need a reported picture.
  ASSERT_TRUE(placed);
  if (sway()) {
    // A second witness beside the X coordinates: sway's own tree names the output, which must be
    // none of those that showed something before the host started.
    const auto output = swayFullscreenOutputOf(editor.pid());
    ASSERT_TRUE(output) << "sway shows no full-screen view of the editor";
    for (const auto& user : swayShownBefore) EXPECT_NE(*output, user) << "on the user's output";
  }

  std::string why;
  // The shape is tested first, so the bars are looked at only in a picture of the right aspect. If
  // none ever has it, the reason printed below stays empty.
  auto framed = client.until(
      [&](const Seen& s) { return shaped(s, *placed) && showsDemoBars(*s.picture, &why); }, 30);
  EXPECT_TRUE(framed) << "never cropped to the demo's picture: " << why;
  EXPECT_EQ(client.decodeErrors(), 0);

  editor.quit();
  host.command("quit");
  const auto status = host.waitForExit(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The clean feed is gone again: mutter's output with it; sway's kept switched off, for
  // the next start to reuse.
  EXPECT_TRUE(eventuallyTrue([&] { return monitorRects(display()).size() == before.size(); }, 10))
      << monitorRects(display()).size() << " monitors left";
  EXPECT_EQ(monitorRects(display()).count(kCleanFeed), 0u);
  if (sway()) {
    // The order counts in this comparison too. The next check allows one output more than before:
    // the first run may add one, and a later run that reuses it adds none.
    EXPECT_EQ(swayOutputs(true), swayShownBefore);
    EXPECT_LE(swayOutputs(false).size(), swayBefore.size() + 1) << "one output made at most";
  }
}

// Jianying's player is a window like any other through Xwayland; a switch from Premiere
// Pro's clean feed to it and back keeps the client's one session.
class WaylandSwitch : public WaylandHost {};

// Only Premiere Pro is open at first, so the host has one editor to bind and becomes ready without
// a choice. Jianying is opened once the picture flows, and the loop then switches to it and back,
// with the same client connected all along.
TEST_P(WaylandSwitch, ASwitchBetweenEditorsKeepsTheSession) {
  const uint16_t port = freePort();
  ModelHost host(host_, display(), port, "Wayland Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  Editor premiere(editor_, display(), {"premiere", "--aspect", "4:3"});
  ASSERT_TRUE(premiere.started());
  ASSERT_TRUE(host.waitForStatus(kReady, 40)) << joinedLines(host.statusLines());
  WatchingClient client;
  ASSERT_TRUE(client.join(port, "Wayland iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Wayland iPad", 15)) << joinedLines(host.statusLines());
  std::string why;
  EXPECT_TRUE(client.until([&](const Seen& s) { return showsDemoBars(*s.picture, &why); }, 30))
      << "the Premiere Pro picture never came: " << why;

  Editor jianying(editor_, display(), {"jianying", "--size", "1280x720"});
  ASSERT_TRUE(jianying.started());
  for (const char* editor : {"jianying", "premiere"}) {
    SCOPED_TRACE(editor);
    // The streaming status has the same text after every switch, so the waits below look only at
    // lines from here on. Without the mark, the line from before the switch would satisfy them at
    // once.
    const std::size_t from = host.errorLineCount();
    // The host sees a new editor at its next pass; until then the choice is not taken.
    EXPECT_TRUE(eventuallyTrue(
        [&] {
          // Sent again about every half second until the host says it is switching, for up to 20
          // s. The mark stays where it is, so an answer that comes late to an earlier command
          // still counts.
          host.command(std::string("select ") + editor);
          return host.waitForStatusPrefix("正在切换到", 0.5, from);
        },
        20));
    ASSERT_TRUE(host.waitForStatus("正在监看 · Wayland iPad", 40, from))
        << joinedLines(host.statusLines());
    // Both demo editors show the same kind of bars, so pictures still queued from the editor just
    // left could pass the check. They are skipped first.
    client.skipWaiting();
    EXPECT_TRUE(client.until([&](const Seen& s) { return showsDemoBars(*s.picture, &why); }, 30))
        << why;
  }
  // A client that had been dropped and taken again during a switch would have been accepted more
  // than once.
  EXPECT_EQ(client.accepted(), 1) << "one session throughout";
  EXPECT_EQ(client.decodeErrors(), 0);
  host.command("quit");
  ASSERT_TRUE(host.waitForExit(20));
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, WaylandHost,
    ::testing::Values(EditorCase{"sway", "premiere", {"premiere", "--aspect", "4:3"}, false},
                      EditorCase{"sway", "resolve", {"resolve"}, true},
                      EditorCase{"sway", "finalcut", {"finalcut"}, false},
                      EditorCase{"mutter", "premiere", {"premiere", "--aspect", "4:3"}, false},
                      EditorCase{"mutter", "finalcut", {"finalcut"}, false},
                      EditorCase{"mutter", "resolve", {"resolve"}, true}),
    [](const ::testing::TestParamInfo<EditorCase>& info) {
      // Compositor and editor together make each of the six names unique, as GoogleTest requires,
      // for example mutter_resolve.
      return std::string(info.param.compositor) + "_" + info.param.editor;
    });

// The switch test starts its own two editors, so from these cases it uses the compositor and the
// resolve flag. The compositor alone is therefore enough for a unique name.
INSTANTIATE_TEST_SUITE_P(
    Compositors, WaylandSwitch,
    ::testing::Values(EditorCase{"sway", "premiere", {"premiere", "--aspect", "4:3"}, false},
                      EditorCase{"mutter", "premiere", {"premiere", "--aspect", "4:3"}, false}),
    [](const ::testing::TestParamInfo<EditorCase>& info) {
      return std::string(info.param.compositor);
    });

}  // namespace
