/*
 * Runs the platform rules against fixed inputs, mostly as tables: a loop feeds one function the
 * inputs of a row and compares the result, printing the row's label or input where that helps to
 * find it. Rows don't depend on each other, so one can be added or moved freely. Tests that need
 * real files make them under /tmp with unique names and remove them at the end.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/BundleIdentifier.h"
#include "platform/CaptureLayout.h"
#include "platform/ProcFiles.h"
#include "platform/ScreenCapture.h"
#include "platform/SystemServices.h"

namespace vorne {
namespace {

// A /proc file whose process ends while it is read fails the read; a directory fails it
// the same way, on every run. Either must read as nothing, not throw out of the window scan.
TEST(ProcFilesTest, AFailedReadIsNothingRatherThanAnException) {
  // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vorne-procfiles-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/comm";
  // The temporary stream closes at the end of the statement, which flushes the text before the
  // next line reads it.
  std::ofstream(file) << "resolve\n";
  EXPECT_EQ(readSmallFile(file), "resolve\n");
  EXPECT_EQ(readSmallFile(dir), "");
  EXPECT_EQ(readSmallFile(std::string(dir) + "/missing"), "");
  // Files under /proc report a size of zero, so a reader that sizes its buffer from the file's
  // size would return nothing here.
  EXPECT_FALSE(readSmallFile("/proc/self/cmdline").empty());
  // rmdir() removes only an empty directory, so the file has to go first.
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(BundleIdentifierTest, FlatpakThenWindowClassThenKnownExecutable) {
  struct Row {
    const char* what;
    // Filled by position: flatpak id, window class strings, then two process names. Either name
    // can find the known executable: "JIANYINGPRO.EXE" matches in the third place, "Adobe Premiere
    // Pro.exe" in the fourth.
    ProcessFacts facts;
    std::optional<std::string> expected;
  };
  // Rows with several usable sources fix the precedence. A non-empty flatpak id beats everything;
  // a reverse-DNS class in any position beats the executable table, so "com.lemon.lvpro.beta" wins
  // although "jianyingpro.exe" stands before it. "notepad.exe" has the same dotted shape as "a.b",
  // yet must give nothing, so names ending in .exe, in either letter case, count only through the
  // table.
  const Row rows[] = {
      {"flatpak id wins",
       {"org.example.Editor", {"com.lemon.lvpro"}, "resolve", ""},
       "org.example.Editor"},
      {"reverse-DNS class",
       {std::nullopt, {"com.lemon.lvpro", "lvpro"}, "wine64-preloader", ""},
       "com.lemon.lvpro"},
      {"instance when the class is plain",
       {std::nullopt, {"Resolve", "com.blackmagic-design.DaVinciResolve"}, "x", ""},
       "com.blackmagic-design.DaVinciResolve"},
      {"plain classes fall through",
       {std::nullopt, {"Resolve", "resolve"}, "resolve", ""},
       "com.blackmagic-design.davinciresolve"},
      {"Wine command name",
       {std::nullopt, {}, "wine64-preloader", "JianyingPro.exe"},
       "com.lemon.lvpro"},
      {"Windows path already reduced",
       {std::nullopt, {}, "", "Adobe Premiere Pro.exe"},
       "com.adobe.premierepro"},
      {"executable letter case", {std::nullopt, {}, "JIANYINGPRO.EXE", ""}, "com.lemon.lvpro"},
      {"unknown", {std::nullopt, {"xterm", "XTerm"}, "xterm", "xterm"}, std::nullopt},
      {"empty flatpak id ignored",
       {std::string(), {}, "resolve", ""},
       "com.blackmagic-design.davinciresolve"},
      // Wine: the class is the executable's name, the process is the Wine loader.
      {"Wine class, lower case",
       {std::nullopt, {"jianyingpro.exe", "jianyingpro.exe"}, "wine64-preloader", "wine64"},
       "com.lemon.lvpro"},
      {"Wine class as written",
       {std::nullopt, {"JianyingPro.exe"}, "wine64-preloader", ""},
       "com.lemon.lvpro"},
      {"Wine class with spaces",
       {std::nullopt, {"adobe premiere pro.exe", "Adobe Premiere Pro.exe"}, "wine-preloader", ""},
       "com.adobe.premierepro"},
      {"Linux Resolve by executable",
       {std::nullopt, {"resolve", "Resolve"}, "resolve", "/opt/resolve/bin/resolve"},
       "com.blackmagic-design.davinciresolve"},
      {"an executable's name is no identifier",
       {std::nullopt, {"notepad.exe", "Notepad.EXE"}, "wine64-preloader", "notepad.exe"},
       std::nullopt},
      {"real reverse-DNS class before the table",
       {std::nullopt, {"jianyingpro.exe", "com.lemon.lvpro.beta"}, "resolve", ""},
       "com.lemon.lvpro.beta"},
      {"flatpak id before a Wine class",
       {"com.usebottles.bottles", {"jianyingpro.exe"}, "wine64-preloader", ""},
       "com.usebottles.bottles"},
      {"junk", {std::nullopt, {"", ".exe", "..", "exe"}, "", ""}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(bundleIdentifierFor(row.facts), row.expected) << row.what;
}

TEST(BundleIdentifierTest, ReverseDNSShape) {
  // Two parts are enough. Hyphens, underscores, capitals and digits are allowed inside a part.
  for (const char* yes : {"com.lemon.lvpro", "org.kde.kdenlive",
                          "com.blackmagic-design.DaVinciResolve", "a.b", "com.example_app.x1"}) {
    EXPECT_TRUE(isReverseDNS(yes)) << yes;
  }
  // Refused are a missing dot, an empty part at the start, middle or end, a leading digit, and a
  // space or slash anywhere.
  for (const char* no : {"", "xterm", ".com.x", "com..x", "com.x.", "1com.x", "com.x y",
                         "VirtualBox Machine", "com/x.y"}) {
    EXPECT_FALSE(isReverseDNS(no)) << no;
  }
}

TEST(BundleIdentifierTest, FlatpakIDFromCgroupAndBaseNames) {
  EXPECT_EQ(flatpakIDFromCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                "app-flatpak-org.kde.kdenlive-12345.scope\n"),
            "org.kde.kdenlive");
  // The id contains a hyphen itself, so it ends at the last one, before the number; cutting at the
  // first would leave "com.blackmagic".
  EXPECT_EQ(flatpakIDFromCgroup("0::/app-flatpak-com.blackmagic-design.DaVinciResolve-99.scope"),
            "com.blackmagic-design.DaVinciResolve");
  EXPECT_EQ(flatpakIDFromCgroup("0::/user.slice/session-2.scope\n"), std::nullopt);
  EXPECT_EQ(flatpakIDFromCgroup("0::/app-flatpak-noid.scope"), std::nullopt);
  EXPECT_EQ(pathBaseName("/opt/resolve/bin/resolve"), "resolve");
  // Wine reports Windows paths, so a backslash separates as well as a slash.
  EXPECT_EQ(pathBaseName("C:\\Program Files\\JianyingPro\\JianyingPro.exe"), "JianyingPro.exe");
  EXPECT_EQ(pathBaseName("plain"), "plain");
}

TEST(CaptureLayoutTest, FitsKeepingAspectCentred) {
  struct Row {
    int sw, sh, bw, bh;
    // True scales the source up or down to fit and centres it. False keeps scale 1 at the top left
    // and cuts off what exceeds the buffer.
    bool fit;
    CaptureLayout expected;
  };
  // The smaller of the two ratios is the scale. For 1000 × 1000 in 1920 × 1080 that is min(1.92,
  // 1.08) = 1.08, so the content is 1080 wide and x = (1920 − 1080) / 2 = 420. A zero side gives
  // the default layout instead of a division by zero.
  const Row rows[] = {
      {1920, 1080, 1920, 1080, true, {0, 0, 1920, 1080, 1.0}},
      {640, 360, 1280, 720, true, {0, 0, 1280, 720, 2.0}},
      {1000, 1000, 1920, 1080, true, {420, 0, 1080, 1080, 1.08}},
      {1920, 1080, 1280, 1280, true, {0, 280, 1280, 720, 1280.0 / 1920}},
      {3840, 2160, 2560, 1440, true, {0, 0, 2560, 1440, 2560.0 / 3840}},
      {1920, 1080, 1280, 720, false, {0, 0, 1280, 720, 1.0}},
      {640, 360, 1280, 720, false, {0, 0, 640, 360, 1.0}},
      {0, 360, 1280, 720, true, {}},
      {640, 360, 0, 720, true, {}},
  };
  for (const Row& row : rows) {
    const CaptureLayout layout = layoutCapture(row.sw, row.sh, row.bw, row.bh, row.fit);
    EXPECT_EQ(layout.x, row.expected.x)
        << row.sw << "x" << row.sh << " in " << row.bw << "x" << row.bh;
    EXPECT_EQ(layout.y, row.expected.y);
    EXPECT_EQ(layout.width, row.expected.width);
    EXPECT_EQ(layout.height, row.expected.height);
    EXPECT_NEAR(layout.scale, row.expected.scale, 1e-9);
  }
}

TEST(CaptureLayoutTest, AttachmentsInPointsOfTheBuffer) {
  // A 1280 × 720 point window on a 2× desktop (2560 × 1440 pixels) into 2560 × 1600.
  const CaptureLayout layout = layoutCapture(2560, 1440, 2560, 1600, true);
  // The layout has scale 1 and y = (1600 − 1440) / 2 = 80 pixels. At two pixels per point that is
  // 40, and 2560 × 1440 becomes 1280 × 720.
  const LayoutAttachments attachments = layoutAttachments(layout, 2.0);
  EXPECT_DOUBLE_EQ(attachments.scaleFactor, 2.0);
  EXPECT_EQ(attachments.contentRect, Rect(0, 40, 1280, 720));
  // The content rectangle times the scale factor is the content in pixels.
  EXPECT_DOUBLE_EQ(attachments.contentRect.origin.y * attachments.scaleFactor, layout.y);
}

TEST(AlignedReadTest, ReadsLeadTheNextTickAsATable) {
  const ReadSchedule ticks{10.0, 0.1};           // 10 + k × 0.1 s
  const ReadSchedule thirty{10.0, 0.033333333};  // the capture's own tick
  struct Case {
    const char* what;
    ReadSchedule schedule;
    double now;
    // Seconds before the tick at which the read should start, so startTime is the tick's time less
    // the lead, but not before now.
    double lead;
    std::optional<int64_t> previous;
    double minimumInterval;
    int64_t tick;
    double startTime;
  };
  // In doubles 10.2 − 10 falls just short of 0.2, so plain rounding down would choose tick 2 again
  // where 3 is expected. The last row needs the same tolerance: the interval is slightly under
  // 1/30 s, and a strict minimum would skip every other tick. With a 0.25 s minimum after tick 0,
  // tick 2 is too early at 0.2 s and tick 3 is taken.
  const Case cases[] = {
      {"before the first tick: the first one", ticks, 9.5, 0.01, std::nullopt, 0.1, 0, 9.99},
      {"between ticks: the next one", ticks, 10.23, 0.01, std::nullopt, 0.1, 3, 10.29},
      {"exactly on a tick: the one after", ticks, 10.2, 0.01, std::nullopt, 0.1, 3, 10.29},
      {"just read for tick 3, before it: tick 4", ticks, 10.295, 0.01, 3, 0.1, 4, 10.39},
      {"lead already passed: read at once", ticks, 10.295, 0.01, std::nullopt, 0.1, 3, 10.295},
      {"ticks missed while late: skipped, not queued", ticks, 10.87, 0.01, 3, 0.1, 9, 10.89},
      {"minimum of 0.25 s: every third tick", ticks, 10.0, 0.01, 0, 0.25, 3, 10.29},
      {"previous tick of a longer run: after it", ticks, 10.05, 0.01, 40, 0.1, 41, 14.09},
      {"1/30 s minimum on a 33,333,333 ns tick: every tick", thirty, 10.0, 0.005, 0, 1.0 / 30.0, 1,
       10.0 + 0.033333333 - 0.005},
  };
  for (const Case& c : cases) {
    const AlignedRead read =
        nextAlignedRead(c.schedule, c.now, c.lead, c.previous, c.minimumInterval);
    EXPECT_EQ(read.tick, c.tick) << c.what;
    EXPECT_NEAR(read.tickTime, c.schedule.firstTick + double(c.tick) * c.schedule.interval, 1e-9)
        << c.what;
    EXPECT_NEAR(read.startTime, c.startTime, 1e-9) << c.what;
  }
}

TEST(HostNameTest, MachineInfoRulesAsATable) {
  struct Case {
    std::string machineInfo;
    std::string hostName;
    std::string expected;
  };
  // The key may stand on any line, its value in double quotes, single quotes or none, with
  // backslash escapes resolved inside double quotes. An empty value counts as absent and gives the
  // host name; a fixed name is the last resort.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Anna's Workstation\"\nCHASSIS=desktop\n", "anna-ws",
       "Anna's Workstation"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME='剪辑机 2'\n", "edit2", "剪辑机 2"},
      {"PRETTY_HOSTNAME=Plain\n", "h", "Plain"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "h", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\n", "edit-bay", "edit-bay"},
      {"", "edit-bay", "edit-bay"},
      {"", "", "VORNE Mac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localizedHostNameFrom(c.machineInfo, c.hostName), c.expected);
}

TEST(HostNameTest, PrettyHostNameThenHostName) {
  char path[] = "/tmp/vorne-machine-info-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique path is needed; the rows write through streams of their own.
  close(fd);
  struct Row {
    const char* file;
    std::optional<std::string> expected;  // nothing: the host name
  };
  const Row rows[] = {
      {"PRETTY_HOSTNAME=\"Edit Suite 2\"\nCHASSIS=desktop\n", "Edit Suite 2"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME='剪辑室'\n", "剪辑室"},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"", std::nullopt},
  };
  char host[256] = {};
  // The last byte is held back and stays zero, because a truncated name need not be terminated.
  gethostname(host, sizeof host - 1);
  for (const Row& row : rows) {
    // Opening truncates the file, so nothing of the previous row remains, and the temporary closes
    // before the read.
    std::ofstream(path) << row.file;
    EXPECT_EQ(readLocalizedHostName(path), row.expected.value_or(host)) << row.file;
  }
  std::remove(path);
  // A missing file gives the same answer as an empty one.
  EXPECT_EQ(readLocalizedHostName("/nonexistent/machine-info"), host);
}

}  // namespace
}  // namespace vorne
