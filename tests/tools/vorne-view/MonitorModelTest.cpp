// The window's pure rules: where the picture goes, how long the host's note stays, the
// figures rows and the reconnect pacing.
#include <gtest/gtest.h>

#include "MonitorModel.h"

using namespace vorne;
using namespace vorne::view;

TEST(MonitorModel, FitsThePictureOnBlackKeepingItsAspect) {
  struct Case {
    int pw, ph, bw, bh;
    Rect expected;
  } cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},   // exact
      {1920, 1080, 960, 540, {0, 0, 960, 540}},       // same aspect, smaller
      {1920, 1080, 1000, 1000, {0, 218, 1000, 563}},  // bars top and bottom
      {1080, 1920, 1280, 720, {437, 0, 405, 720}},    // portrait: bars left and right
      {1920, 800, 1280, 720, {0, 93, 1280, 533}},     // scope in 16:9
      {64, 32, 1, 1, {0, 0, 1, 1}},                   // never empty in a 1-pixel box
      {0, 1080, 1280, 720, {}},                       // no picture yet
      {1920, 1080, 0, 720, {}},                       // minimised
  };
  for (const auto& c : cases) {
    const Rect got = fitPicture(c.pw, c.ph, c.bw, c.bh);
    EXPECT_EQ(got, c.expected) << c.pw << "x" << c.ph << " in " << c.bw << "x" << c.bh << ": "
                               << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

TEST(MonitorModel, KeepsTheNoteUntilTheNewSourcesFirstKeyframe) {
  Wire::VideoStatus plain{2, 1920, 1080};
  Wire::VideoStatus noted = plain;
  noted.sourceMessage = "正在切换监看来源";
  NoteTracker notes;
  notes.onStatus(plain);
  EXPECT_FALSE(notes.note());
  notes.onStatus(noted);  // sent at once when the switch begins
  EXPECT_EQ(notes.note(), "正在切换监看来源");
  notes.onKeyframe();  // an old-source keyframe still in the pipe changes nothing
  EXPECT_EQ(notes.note(), "正在切换监看来源");
  notes.onStatus(plain);  // the new source's status comes just ahead of its keyframe
  EXPECT_EQ(notes.note(), "正在切换监看来源");
  notes.onKeyframe();
  EXPECT_FALSE(notes.note());

  // A new note before the keyframe wins; a session reset forgets it.
  notes.onStatus(noted);
  notes.onStatus(plain);
  Wire::VideoStatus other = plain;
  other.sourceMessage = "等待达芬奇成片输出";
  notes.onStatus(other);
  notes.onKeyframe();
  EXPECT_EQ(notes.note(), "等待达芬奇成片输出");
  notes.reset();
  EXPECT_FALSE(notes.note());
}

TEST(MonitorModel, FigureRowsShowWhatIsKnown) {
  FigureInputs in;
  in.displayedFps = 29.96;
  in.decodedFps = 30;
  in.kilobitsPerSecond = 4812.4;
  in.frameAgeMs = 12.34;
  in.roundTripMs = 0.5;
  in.decodeErrors = 1;
  in.skipped = 2;
  in.status = Wire::VideoStatus{4, 1920, 1080, 3840, 2160, std::nullopt};
  in.requestedQuality = 1;
  in.host = "Studio (192.168.1.5 port 54580)";
  const std::vector<std::string> expected = {
      "fps      30.0 shown, 30.0 decoded",
      "data     4812 kbit/s",
      "age      12.3 ms",
      "rtt      0.5 ms",
      "drops    2 skipped, 1 decode errors",
      "picture  1920×1080 (source 3840×2160)",
      "quality  4 ultra (asked 1)   keys 1-4",
      "host     Studio (192.168.1.5 port 54580)",
  };
  EXPECT_EQ(figureRows(in), expected);

  // Before the first status, from another machine, and with the latency row given.
  FigureInputs bare;
  bare.latencyMs = 48;
  const auto rows = figureRows(bare);
  EXPECT_EQ(rows[2], "age      n/a (host on another machine)");
  EXPECT_EQ(rows[5], "picture  -");
  EXPECT_EQ(rows[6], "quality  -   keys 1-4");
  EXPECT_EQ(rows.back(), "latency  48.0 ms");
}

TEST(MonitorModel, FrameAgeOnlyFromTheSameClock) {
  EXPECT_EQ(plausibleFrameAgeMs(0.0125), 12.5);
  EXPECT_EQ(plausibleFrameAgeMs(-0.0005), 0.0);  // rounding of two uptime reads
  EXPECT_FALSE(plausibleFrameAgeMs(-3));         // another machine's uptime
  EXPECT_FALSE(plausibleFrameAgeMs(86400));
}

TEST(MonitorModel, ReconnectBacksOffAndRebrowsesAfterFailures) {
  using O = ReconnectPolicy::Outcome;
  ReconnectPolicy policy;
  EXPECT_FALSE(policy.shouldRebrowse());
  EXPECT_DOUBLE_EQ(policy.next(O::progressed), 0.25);  // the host left: try again soon
  EXPECT_FALSE(policy.shouldRebrowse());
  const double unreachable[] = {0.25, 0.5, 1.0, 1.0, 1.0};
  for (double expected : unreachable) EXPECT_DOUBLE_EQ(policy.next(O::unreachable), expected);
  EXPECT_TRUE(policy.shouldRebrowse());
  EXPECT_DOUBLE_EQ(policy.next(O::busy), 3.0);
  EXPECT_FALSE(policy.shouldRebrowse());
  EXPECT_DOUBLE_EQ(policy.next(O::unreachable), 0.25);  // the back-off starts over
  EXPECT_DOUBLE_EQ(policy.next(O::progressed), 0.25);

  // A host that takes the connection and drops it is given longer and longer.
  const double dropped[] = {0.5, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0};
  for (double expected : dropped) EXPECT_DOUBLE_EQ(policy.next(O::dropped), expected);
  EXPECT_TRUE(policy.shouldRebrowse());
  EXPECT_DOUBLE_EQ(policy.next(O::unreachable), 1.0);  // still failing: the short ceiling
  EXPECT_DOUBLE_EQ(policy.next(O::progressed), 0.25);
  EXPECT_DOUBLE_EQ(policy.next(O::dropped), 0.5);
  for (int i = 0; i < 100; ++i) policy.next(O::dropped);
  EXPECT_DOUBLE_EQ(policy.next(O::dropped), 8.0);
}

TEST(MonitorModel, OnlyASessionThatGotSomewhereResetsTheBackOff) {
  using O = ReconnectPolicy::Outcome;
  struct Case {
    bool busy, connected;
    int64_t pictures;
    double admittedSeconds;
    O outcome;
  } cases[] = {
      {false, false, 0, 0, O::unreachable},
      {false, true, 0, 0, O::dropped},    // accepted the connection, then closed or silent
      {false, true, 0, 0.1, O::dropped},  // answered the hello, then closed
      {false, true, 0, 9.9, O::dropped},
      {false, true, 0, 10, O::progressed},  // stayed admitted, waiting for an editor
      {false, true, 1, 0.1, O::progressed},
      {true, true, 0, 0, O::busy},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReconnectPolicy::outcomeOf(c.busy, c.connected, c.pictures, c.admittedSeconds),
              c.outcome)
        << c.connected << " " << c.pictures << " " << c.admittedSeconds;
}

TEST(MonitorModel, BannersSayWhatTheWindowWaitsFor) {
  EXPECT_EQ(bannerText(Phase::showing, "Studio", true), "");
  EXPECT_EQ(bannerText(Phase::noDiscovery, "", false),
            "自动发现不可用（mDNS 服务未运行）· 用 vorne-view --host 地址 [--port 端口] 直接连接");
  EXPECT_EQ(bannerText(Phase::busy, "Studio", true), "Studio 正在为另一台设备监看 · 稍后自动重试");
  EXPECT_EQ(bannerText(Phase::lost, "Studio", true), "与 Studio 的连接已断开 · 正在重新连接…");
  EXPECT_EQ(bannerText(Phase::lost, "Studio", false), "无法连接 Studio · 正在重试…");
  EXPECT_EQ(bannerText(Phase::unanswered, "Studio", false), "Studio 已停止响应 · 正在重新连接…");
  EXPECT_EQ(bannerText(Phase::unanswered, "Studio", true), "Studio 已停止响应 · 正在重新连接…");
}

TEST(MonitorModel, TextsScaleWithTheDesktopsDpiAndTheWindowsPixelRatio) {
  struct Case {
    std::optional<double> dpi;
    double pixelsPerPoint;
    double scale;
  } cases[] = {
      {std::nullopt, 1, 1}, {96, 1, 1},  {192, 1, 2}, {144, 1, 1.5}, {120, 1, 1.25},
      {std::nullopt, 2, 2}, {192, 2, 4}, {384, 2, 4}, {72, 1, 1},    {100, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interfaceScale(c.dpi, c.pixelsPerPoint), c.scale)
        << c.dpi.value_or(0) << " dpi, " << c.pixelsPerPoint << " px/pt";
}

TEST(MonitorModel, ReadsXftDpiFromTheResourceManagerText) {
  EXPECT_EQ(xftDpiFrom("Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n"), 192);
  EXPECT_EQ(xftDpiFrom("Xft.dpi: 144.5\n"), 144.5);
  EXPECT_FALSE(xftDpiFrom(""));
  EXPECT_FALSE(xftDpiFrom("Xft.dpi:\tbig\n"));
  EXPECT_FALSE(xftDpiFrom("MyXft.dpi:\t192\n")) << "another resource's key";
}

TEST(MonitorModel, TheTitleNamesTheHost) {
  EXPECT_EQ(windowTitle(""), "vorne-view");
  EXPECT_EQ(windowTitle("Studio Mac"), "Studio Mac · vorne-view");
}
