// Runs the vorne-detect binary on fixtures written here and checks its one line and exit
// status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/vorne-detect/PngFixtures.h"

using namespace vorne::testing;

// Runs the command-line binary as a child process on synthetic images and compares its exit
// status, standard output and standard error with what is expected. Each test gets its own
// temporary directory: file() writes the inputs there and records them for removal, and run()
// sends the child's two streams to files there and reads them back once it has ended. The images
// have edges at known pixels, so the expected fractions can be worked out by hand.
extern char** environ;

namespace {

// A status of -1 means the tool could not be spawned or did not exit normally, which no real exit
// status (0 to 255) can be confused with.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class VorneDetectTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/vorne-detect-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir() only removes an empty directory, so the files go first. The two output files are
    // named here because run() does not record them in files_.
    for (const std::string& f : files_) std::remove(f.c_str());
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }

  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    writeFile(path, bytes);
    files_.push_back(path);
    return path;
  }

  ToolRun run(std::vector<std::string> arguments) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections apply in the child only. O_TRUNC matters because every run in a test reuses
    // the same two files.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    arguments.insert(arguments.begin(), VORNE_DETECT_BINARY);
    std::vector<char*> argv;
    // These pointers refer to the strings' own storage, so they are taken after the insertion
    // above, which may move the strings. The list must end with a null pointer.
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      // Waiting here means the output files are complete before they are read below.
      waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// 1920 × 1080 clean feed, RGB: a 608-pixel 9:16 picture between black bars.
std::vector<uint8_t> pillarboxRgb() {
  // Zero filling makes the bars black. The picture starts at (1920 - 608) / 2 = 656, so the
  // expected line has 656 / 1920 = 0.341667 and 608 / 1920 = 0.316667.
  std::vector<uint8_t> rgb(1920 * 1080 * 3, 0);
  for (int y = 0; y < 1080; ++y)
    for (int x = 656; x < 1264; ++x) {
      uint8_t* p = &rgb[(size_t(y) * 1920 + x) * 3];
      p[0] = 200, p[1] = 120, p[2] = 40;
    }
  return rgb;
}

// Final Cut viewer, 1600 × 1000 BGRA: a 1600 × 900 picture on grey 22.
std::vector<uint8_t> viewerBgra() {
  std::vector<uint8_t> bgra(1600 * 1000 * 4);
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1600; ++x) {
      uint8_t* p = &bgra[(size_t(y) * 1600 + x) * 4];
      // Rows 50 to 949 give a top of 50 / 1000 = 0.05 and a height of 0.9.
      const bool picture = y >= 50 && y < 950;
      p[0] = picture ? 40 : 22, p[1] = picture ? 120 : 22, p[2] = picture ? 200 : 22, p[3] = 255;
    }
  return bgra;
}

// Jianying player 640 × 600 points at scale 2, RGBA, picture 1256 × 706 at (12, 247).
std::vector<uint8_t> playerRgba() {
  std::vector<uint8_t> rgba(1280 * 1200 * 4);
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 1280; ++x) {
      uint8_t* p = &rgba[(size_t(y) * 1280 + x) * 4];
      // As fractions: 12 / 1280 = 0.009375, 247 / 1200 = 0.205833, 1256 / 1280 = 0.98125 and 706 /
      // 1200 = 0.588333.
      const bool picture = x >= 12 && x < 1268 && y >= 247 && y < 953;
      p[0] = picture ? 200 : 37, p[1] = picture ? 120 : 38, p[2] = picture ? 40 : 39, p[3] = 255;
    }
  return rgba;
}

}  // namespace

TEST_F(VorneDetectTool, PrintsTheRectangleOrNoneAndExitsZero) {
  const std::string feed = file("feed.png", encodePng(1920, 1080, false, pillarboxRgb()));
  const std::string viewer = file("viewer.bgra", viewerBgra());
  const std::string player = file("player.png", encodePng(1280, 1200, true, playerRgba()));
  const std::string clear =
      file("clear.png", encodePng(64, 64, true, std::vector<uint8_t>(64 * 64 * 4, 0)));
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // Finding nothing is an answer, not an error: "none" and "false" also exit with 0. The 219x600
  // case differs from the first jianying case only in the window size.
  const Case cases[] = {
      {{"premiere", feed}, "0.341667 0.000000 0.316667 1.000000\n"},
      {{"finalcut", "--window-height", "1000", "--size", "1600x1000", viewer},
       "0.000000 0.050000 1.000000 0.900000\n"},
      {{"jianying", "--window-size", "640x600", player}, "0.009375 0.205833 0.981250 0.588333\n"},
      {{"jianying", player, "--window-size", "640x600", "--content-rect", "0,0,1280,1200"},
       "0.009375 0.205833 0.981250 0.588333\n"},
      {{"jianying", "--window-size", "219x600", player}, "none\n"},
      {{"finalcut", "--window-height", "1000", feed}, "none\n"},
      {{"visible", feed}, "true\n"},
      {{"visible", clear}, "false\n"},
      {{"premiere", clear}, "none\n"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.line) << c.arguments[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VorneDetectTool, BadArgumentsAndUnreadableFilesExitTwoWithOneLine) {
  const std::string feed =
      file("feed.png", encodePng(64, 64, false, std::vector<uint8_t>(64 * 64 * 3, 9)));
  // 64 × 64 × 4 = 16384 bytes; the 64x63 case below would need 16128, so surplus bytes must be
  // refused too.
  const std::string raw = file("frame.bgra", std::vector<uint8_t>(64 * 64 * 4, 9));
  const std::string text = file("notes.png", {'h', 'e', 'l', 'l', 'o'});
  const std::vector<std::string> cases[] = {
      {},
      {"resolve", feed},
      {"premiere"},
      {"premiere", feed, feed},
      {"jianying", feed},
      {"jianying", "--window-size", "640", feed},
      {"jianying", "--window-size", "640x600", "--content-rect", "1,2,3", feed},
      {"finalcut", feed},
      {"finalcut", "--window-height", "tall", feed},
      {"premiere", "--window-height", "1000", feed},
      {"premiere", "--verbose", feed},
      {"premiere", raw},
      {"premiere", "--size", "64x63", raw},
      {"premiere", "--size", "64x64", feed},
      {"premiere", text},
      {"premiere", dir_ + "/missing.png"},
  };
  for (const auto& arguments : cases) {
    const ToolRun r = run(arguments);
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(r.err.starts_with("vorne-detect: ")) << shown << r.err;
    // The first newline must be the last character, so there is exactly one line. Empty output
    // would also pass this comparison (npos on both sides); the prefix check above rules it out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << r.err;
  }
  // The same raw file is accepted once its size is right, so the failures above come from the
  // arguments; its uniform grey counts as a full picture.
  EXPECT_EQ(run({"premiere", "--size", "64x64", raw}).out, "0.000000 0.000000 1.000000 1.000000\n");
}

TEST_F(VorneDetectTool, HelpAndVersionAnswerOnStandardOutput) {
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vorne-detect ")) << help.out;
  EXPECT_EQ(help.err, "");
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("vorne-detect ")) << version.out;
  EXPECT_EQ(version.err, "");
}
