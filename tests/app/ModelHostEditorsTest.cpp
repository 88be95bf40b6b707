// The headless model host on the test environment's Xorg server (dummy driver, RandR 1.5
// monitors) with each demo editor: the real discovery, clean-feed display, capture and
// framing, a client that speaks the wire bytes and decodes what arrives, and the picture
// checked against the rectangle the demo editor printed.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/CleanFeedDisplay.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/StatusTexts.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/Rgb.h"
#include "tools/common/H264Decoder.h"
#include "tools/common/PngWriter.h"

using namespace vorne;
using namespace vorne::test;
using vorne::testing::eventually;

using vorne::testing::distance;
using vorne::testing::Rgb;
using vorne::testing::rgbAt;

namespace {

constexpr const char* kCleanFeed = kCleanFeedName;

const char* xorgDisplay() { return std::getenv("VORNE_TEST_XORG_DISPLAY"); }

// The demo picture's bars, left to right (tools/vorne-demo-editor/DemoPicture.h).
constexpr Rgb kBars[7] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                          {192, 0, 192},   {192, 0, 0},   {0, 0, 192}};
constexpr Rgb kFoot = {16, 16, 16};

int nearestBar(Rgb c) {
  int best = 0;
  for (int i = 1; i < 7; ++i)
    if (distance(c, kBars[i]) < distance(c, kBars[best])) best = i;
  return best;
}

// Where the demo's picture is expected in a decoded picture, in decoded pixels.
struct Expected {
  double x, y, width, height;
  // The picture's own bars and foot edges, in picture pixels (the demo's integer layout).
  int pictureWidth, pictureHeight;
};

// The decoded picture is the demo's picture rectangle alone.
Expected cropped(const PixelBuffer& decoded, const DemoPicture& printed) {
  return {0, 0, double(decoded.width()), double(decoded.height()), printed.width, printed.height};
}
// Checks that the demo's picture lies where `at` says: the six edges between the bars and
// the edge between the bars and the dark foot within 3 decoded pixels, and bar colours,
// not surround, just inside its four borders. Writes the picture next to the test binary
// when a check fails.
void expectPictureAt(const PixelBuffer& decoded, const Expected& at, const std::string& name) {
  const int w = decoded.width(), h = decoded.height();
  SCOPED_TRACE(name + ": decoded " + std::to_string(w) + "x" + std::to_string(h) + ", picture " +
               std::to_string(at.pictureWidth) + "x" + std::to_string(at.pictureHeight) + " at " +
               std::to_string(int(at.x)) + "," + std::to_string(int(at.y)));
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  const int failuresBefore = failures();
  ASSERT_GT(at.width, 64);
  ASSERT_GT(at.height, 64);
  const double sx = at.width / at.pictureWidth, sy = at.height / at.pictureHeight;
  const int left = int(std::ceil(at.x)), right = int(at.x + at.width) - 1;
  const int top = int(std::ceil(at.y)), bottom = int(at.y + at.height) - 1;

  const int barsRow = int(at.y + at.height / 3);
  int from = left;
  for (int i = 1; i < 7; ++i) {
    const double expected = at.x + (at.pictureWidth * i / 7) * sx;
    // Chroma is shared by pixel pairs, so the pixel at an edge may look like a third bar:
    // the edge is where three pixels in a row are bar i.
    int x = from;
    while (x + 2 < right && !(nearestBar(rgbAt(decoded, x, barsRow)) == i &&
                              nearestBar(rgbAt(decoded, x + 1, barsRow)) == i &&
                              nearestBar(rgbAt(decoded, x + 2, barsRow)) == i))
      ++x;
    EXPECT_NEAR(x, expected, 3.0) << "edge before bar " << i;
    from = x;
  }
  const Rgb first = rgbAt(decoded, left + 1, barsRow), last = rgbAt(decoded, right - 1, barsRow);
  EXPECT_LT(distance(first, kBars[0]), 60)
      << "left border " << first.r << "," << first.g << "," << first.b;
  EXPECT_LT(distance(last, kBars[6]), 60)
      << "right border " << last.r << "," << last.g << "," << last.b;

  const int column = int(at.x + at.width / 14);  // the middle of the first bar
  const Rgb high = rgbAt(decoded, column, top + 1);
  EXPECT_LT(distance(high, kBars[0]), 60)
      << "top border " << high.r << "," << high.g << "," << high.b;
  const double footExpected = at.y + (at.pictureHeight * 2 / 3) * sy;
  int y = top;
  while (y < bottom &&
         distance(rgbAt(decoded, column, y), kBars[0]) < distance(rgbAt(decoded, column, y), kFoot))
    ++y;
  EXPECT_NEAR(y, footExpected, 3.0) << "edge between the bars and the foot";
  // The foot's last rows hold neither the block nor the digits.
  const Rgb low = rgbAt(decoded, int(at.x + at.width / 2), bottom - 1);
  EXPECT_LT(distance(low, kFoot), 40) << "bottom border " << low.r << "," << low.g << "," << low.b;

  if (failures() != failuresBefore) writePng("model-host-" + name + ".png", decoded);
}

void expectThePicture(const PixelBuffer& decoded, const DemoPicture& printed,
                      const std::string& name) {
  EXPECT_NEAR(double(decoded.width()) / decoded.height(), double(printed.width) / printed.height,
              0.02 * printed.width / printed.height)
      << name << ": not the picture's shape";
  expectPictureAt(decoded, cropped(decoded, printed), name);
}

// The client's side of one session: every packet read, status notes kept, media decoded.
class Viewer {
 public:
  bool join(uint16_t port, const std::string& name) {
    decoder_ = H264Decoder::create();
    if (!decoder_ || !client_.connectTo(port, 10)) return false;
    client_.hello(name);
    for (;;) {
      auto packet = read(10);
      if (!packet) return false;
      if (packet->kind == Wire::Kind::accepted) return true;
    }
  }

  // The next decoded picture within `seconds`; `keyframe` tells whether it came in one.
  PixelBufferRef nextPicture(double seconds, bool* keyframe = nullptr) {
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until) {
      auto packet = read(0.5);
      if (!packet) {
        if (client_.closed()) return nullptr;
        continue;
      }
      if (!Wire::isMedia(packet->kind)) continue;
      client_.send(Wire::Kind::ack);
      PixelBufferRef last;
      for (auto& picture : decoder_->decode(packet->data)) last = picture.toBGRA();
      if (last) {
        if (keyframe) *keyframe = packet->kind == Wire::Kind::keyframe;
        return last;
      }
    }
    return nullptr;
  }
  // A picture after the first few, once the source has settled.
  PixelBufferRef settledPicture(int skip = 10) {
    PixelBufferRef picture;
    for (int i = 0; i <= skip; ++i) {
      auto next = nextPicture(10);
      if (!next) return picture;
      picture = next;
    }
    return picture;
  }

  // The first picture that arrives after the status note `note` (looked for from the
  // note index `fromNote` on), within `seconds`.
  PixelBufferRef pictureAfterNote(const std::string& note, std::size_t fromNote, double seconds,
                                  bool* keyframe = nullptr) {
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until) {
      bool isKeyframe = false;
      auto picture = nextPicture(0.5, &isKeyframe);
      if (!picture) continue;
      if (std::find(notes_.begin() + std::min(fromNote, notes_.size()), notes_.end(), note) ==
          notes_.end())
        continue;
      if (keyframe) *keyframe = isKeyframe;
      return picture;
    }
    return nullptr;
  }

  // The first picture of the shape `aspect` (width ÷ height) after a few more: the crop is
  // confirmed some checks after a source starts. The last picture when none came.
  PixelBufferRef pictureShaped(double aspect, double seconds, int skip = 5) {
    PixelBufferRef picture;
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    int shaped = 0;
    while (SteadyClock::now() < until) {
      auto next = nextPicture(
          std::max(0.1, std::chrono::duration<double>(until - SteadyClock::now()).count()));
      if (!next) break;
      picture = next;
      const double a = double(next->width()) / next->height();
      if (std::abs(a - aspect) <= 0.02 * aspect && ++shaped > skip) break;
    }
    return picture;
  }

  // The notes of every status packet so far, in order ("" for a status without one).
  const std::vector<std::string>& notes() const { return notes_; }
  int accepted() const { return accepted_; }
  bool closed() const { return client_.closed(); }
  int decodeErrors() const { return decoder_ ? decoder_->decodeErrors() : 0; }

 private:
  std::optional<Wire::Packet> read(double seconds) {
    auto packet = client_.next(seconds);
    if (!packet) return packet;
    if (packet->kind == Wire::Kind::accepted) ++accepted_;
    if (packet->kind == Wire::Kind::status) {
      if (auto status = Wire::decodeVideoStatus(packet->data))
        notes_.push_back(status->sourceMessage.value_or(""));
    }
    return packet;
  }

  WireClient client_;
  std::unique_ptr<H264Decoder> decoder_;
  std::vector<std::string> notes_;
  int accepted_ = 0;
};

bool hasCleanFeedMonitor(const std::string& display) {
  const auto names = monitorNames(display);
  return std::find(names.begin(), names.end(), kCleanFeed) != names.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += "\n  " + l;
  return text;
}

class ModelHostEditors : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = xorgDisplay();
    if (!display) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
    display_ = display;
    ASSERT_FALSE(hasCleanFeedMonitor(display_)) << "a clean feed left by an earlier test";
  }

  // Quitting the last editor brings the waiting status back, with the helper gone and its
  // monitor removed; then the host quits cleanly.
  void expectAllGone(ModelHost& host, std::size_t from) {
    EXPECT_TRUE(host.waitForStatus(kWaitingForEditor, 10, from)) << joined(host.statusLines());
    EXPECT_TRUE(eventually([&] { return host.children().empty(); }, 10))
        << "the clean-feed helper is still running";
    EXPECT_TRUE(eventually([&] { return !hasCleanFeedMonitor(display_); }, 10))
        << "the clean-feed monitor is still there";
  }
  void quitHost(ModelHost& host) {
    host.command("quit");
    const auto status = host.waitForExit(20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(hasCleanFeedMonitor(display_));
  }

  std::string display_;
};

struct EditorCase {
  const char* name;
  std::vector<std::string> arguments;
  bool cleanFeed;  // the host makes its display for this one
  const char* boundLine;
};

void PrintTo(const EditorCase& c, std::ostream* out) { *out << c.name; }

class EachEditorAlone : public ModelHostEditors,
                        public ::testing::WithParamInterface<EditorCase> {};

TEST_P(EachEditorAlone, IsMonitoredCroppedToItsPicture) {
  const EditorCase& c = GetParam();
  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display_, port, "Editors Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kWaitingForEditor, 15)) << joined(host.statusLines());

  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display_, c.arguments, !c.cleanFeed);
  // Full-screen outputs show only once the host has made the clean feed for them.
  const auto placed = editor.nextPicture(25);
  ASSERT_TRUE(placed) << "the demo editor was never placed; host status:"
                      << joined(host.statusLines());
  if (c.cleanFeed) {
    EXPECT_TRUE(hasCleanFeedMonitor(display_));
    EXPECT_EQ(host.children().size(), 1u) << "one clean-feed helper";
  }
  ASSERT_TRUE(host.waitForStatus(kReady, 20)) << joined(host.statusLines());
  EXPECT_TRUE(host.waitForDiagnostic(c.boundLine, 2)) << joined(host.diagnosticLines());
  if (std::string(c.name) == "finalcut") {
    EXPECT_TRUE(host.waitForDiagnostic("VORNE_FCP_ROUTE mode=virtual", 1));
  }

  Viewer viewer;
  ASSERT_TRUE(viewer.join(port, "Editors iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Editors iPad", 10)) << joined(host.statusLines());
  const auto picture = viewer.pictureShaped(double(placed->width) / placed->height, 10);
  ASSERT_TRUE(picture) << "no pictures";
  expectThePicture(*picture, *placed, c.name);
  EXPECT_EQ(viewer.decodeErrors(), 0);

  const std::size_t before = host.errorLineCount();
  editor.quit();
  expectAllGone(host, before);
  quitHost(host);
}

INSTANTIATE_TEST_SUITE_P(
    Xorg, EachEditorAlone,
    ::testing::Values(
        EditorCase{"jianying",
                   {"jianying", "--size", "1000x600", "--position", "60,60"},
                   false,
                   "VORNE_AUTO bound editor=jianying preview=false connectionPreserved=false"},
        // One physical monitor: the viewer goes to the display the host makes.
        EditorCase{"finalcut",
                   {"finalcut"},
                   true,
                   "VORNE_AUTO bound editor=finalCut preview=false connectionPreserved=false"},
        EditorCase{"resolve",
                   {"resolve"},
                   true,
                   "VORNE_AUTO bound editor=resolve preview=false connectionPreserved=false"},
        // Pillarboxed, so that the crop has something to leave out.
        EditorCase{"premiere",
                   {"premiere", "--aspect", "4:3"},
                   true,
                   "VORNE_AUTO bound editor=premiere preview=false connectionPreserved=false"}),
    [](const ::testing::TestParamInfo<EditorCase>& info) { return std::string(info.param.name); });

TEST_F(ModelHostEditors, SwitchFromJianyingToPremiereKeepsTheConnection) {
  DemoEditor jianying(VORNE_DEMO_EDITOR_EXECUTABLE, display_,
                      {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_FALSE(jianying.window().empty());
  const auto jianyingPicture = jianying.nextPicture(5);
  ASSERT_TRUE(jianyingPicture);
  DemoEditor premiere(VORNE_DEMO_EDITOR_EXECUTABLE, display_, {"premiere", "--aspect", "4:3"},
                      false);

  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display_, port, "Switch Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus("检测到多个剪辑软件，请选择监看来源", 15))
      << joined(host.statusLines());
  host.command("select jianying");
  ASSERT_TRUE(host.waitForStatus(kReady, 20)) << joined(host.statusLines());
  EXPECT_FALSE(hasCleanFeedMonitor(display_)) << "Jianying needs no clean feed";

  Viewer viewer;
  ASSERT_TRUE(viewer.join(port, "Switch iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Switch iPad", 10));
  auto before = viewer.settledPicture();
  ASSERT_TRUE(before);
  expectThePicture(*before, *jianyingPicture, "switch-jianying");

  const std::size_t notesBefore = viewer.notes().size();
  const std::size_t diagnosticsBefore = host.diagnosticLineCount();
  const std::size_t statusBefore = host.errorLineCount();
  host.command("select premiere");
  EXPECT_TRUE(host.waitForStatus("正在切换到Premiere Pro", 5, statusBefore));
  const auto premierePicture = premiere.nextPicture(20);
  ASSERT_TRUE(premierePicture) << "Premiere's output was never shown" << joined(host.statusLines());

  // The first picture after the switch note is the new source's, in a keyframe: Premiere
  // Pro's whole output until its detector has found the pillarbox (black while the demo's
  // freshly mapped window is not painted yet), or the pillarboxed picture.
  bool keyframe = false;
  auto after = viewer.pictureAfterNote("正在切换监看来源", notesBefore, 20, &keyframe);
  ASSERT_TRUE(after) << "no picture after the switch; host status:" << joined(host.statusLines());
  EXPECT_TRUE(keyframe) << "the new source starts with a keyframe";
  const bool whole = after->width() == premierePicture->windowWidth &&
                     after->height() == premierePicture->windowHeight;
  const bool pillarboxed = std::abs(double(after->width()) / after->height() - 4.0 / 3) < 0.03;
  EXPECT_TRUE(whole || pillarboxed)
      << "a picture of " << after->width() << "x" << after->height() << " after the switch";
  auto settled = viewer.pictureShaped(double(premierePicture->width) / premierePicture->height, 10);
  ASSERT_TRUE(settled);
  expectThePicture(*settled, *premierePicture, "switch-premiere");

  const std::vector<std::string> notes(viewer.notes().begin() + notesBefore, viewer.notes().end());
  const auto to = std::find(notes.begin(), notes.end(), "正在切换到Premiere Pro");
  const auto switching = std::find(notes.begin(), notes.end(), "正在切换监看来源");
  EXPECT_NE(to, notes.end()) << joined(notes);
  EXPECT_NE(switching, notes.end()) << joined(notes);
  EXPECT_LT(to - notes.begin(), switching - notes.begin()) << joined(notes);

  EXPECT_EQ(viewer.accepted(), 1) << "one session throughout";
  EXPECT_FALSE(viewer.closed());
  EXPECT_TRUE(host.waitForDiagnostic("VORNE_SWITCH editor=premiere stage=source ms=", 1,
                                     diagnosticsBefore));
  EXPECT_TRUE(host.waitForDiagnostic("VORNE_SWITCH editor=premiere stage=first-capture ms=", 1,
                                     diagnosticsBefore));
  EXPECT_TRUE(host.waitForDiagnostic(
      "VORNE_AUTO bound editor=premiere preview=false connectionPreserved=true", 5,
      diagnosticsBefore));
  EXPECT_TRUE(host.waitForStatus("正在监看 · Switch iPad", 5, statusBefore));
  EXPECT_TRUE(hasCleanFeedMonitor(display_));
  EXPECT_EQ(viewer.decodeErrors(), 0);

  // Premiere quits: back to Jianying, the only one left, still in the same session; the
  // clean feed goes as nobody needs it.
  const std::size_t statusAtQuit = host.errorLineCount();
  const std::size_t diagnosticsAtQuit = host.diagnosticLineCount();
  const std::size_t notesAtQuit = viewer.notes().size();
  premiere.quit();
  EXPECT_TRUE(viewer.pictureAfterNote("正在切换监看来源", notesAtQuit, 15));
  EXPECT_TRUE(host.waitForDiagnostic(
      "VORNE_AUTO bound editor=jianying preview=false connectionPreserved=true", 15,
      diagnosticsAtQuit))
      << joined(host.statusLines());
  EXPECT_TRUE(eventually([&] { return !hasCleanFeedMonitor(display_); }, 10));
  EXPECT_TRUE(eventually([&] { return host.children().empty(); }, 10));
  auto back = viewer.pictureShaped(double(jianyingPicture->width) / jianyingPicture->height, 10);
  ASSERT_TRUE(back);
  expectThePicture(*back, *jianyingPicture, "switch-back");
  EXPECT_EQ(viewer.accepted(), 1);

  jianying.quit();
  expectAllGone(host, statusAtQuit);
  quitHost(host);
}

}  // namespace
