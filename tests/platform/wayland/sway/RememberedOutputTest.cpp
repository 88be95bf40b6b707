/*
 * Checks how an output's name is remembered for one sway instance: first in memory, then as text,
 * then on disk. The tests on memory and text pass plain vectors of records through lookup,
 * replacement, formatting and parsing, with no file involved. The last two tests run in a fixture
 * with a temporary directory of its own, where a file object is opened, loaded and stored. An open
 * object keeps others out of its directory, so these tests let one go at the end of an inner scope
 * before they open the next.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/wayland/sway/RememberedOutput.h"

namespace vorne::wayland::sway {
namespace {

// Socket path, pid and start time; the tests below vary these one or two at a time to make a
// different instance.
const SwayInstance kSway{"/run/user/1000/sway-ipc.1000.812.sock", 812, 4411};

TEST(SwayRememberedOutput, BelongsToExactlyOneSwayInstance) {
  const std::vector<RememberedOutput> records{{kSway, "HEADLESS-2"},
                                              {{"/run/user/1000/other.sock", 90, 7}, "HEADLESS-5"}};
  struct Case {
    const char* what;
    SwayInstance instance;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"the same sway", kSway, "HEADLESS-2"},
      // Same socket path and pid, started later: a restarted sway whose HEADLESS-2 may be
      // the user's own.
      {"pid reused by a new sway", {kSway.socketPath, 812, 9000}, std::nullopt},
      {"another sway on the same path", {kSway.socketPath, 813, 4411}, std::nullopt},
      {"another socket", {"/run/user/1000/sway-ipc.1000.999.sock", 812, 4411}, std::nullopt},
      {"the other record", {"/run/user/1000/other.sock", 90, 7}, "HEADLESS-5"},
  };
  // The lookup needs path, pid and start time to agree: 812 started at 9000 finds nothing although
  // 812 started at 4411 has a record.
  for (const Case& c : cases) EXPECT_EQ(rememberedOutputOf(records, c.instance), c.name) << c.what;
}

TEST(SwayRememberedOutput, RememberingReplacesTheSocketsOldRecordAndKeepsOthers) {
  // Differs from kSway in start time alone, so it is a new instance on the same socket; its record
  // takes the old one's place instead of joining it.
  const SwayInstance restarted{kSway.socketPath, 812, 9000};
  const SwayInstance other{"/run/user/1000/other.sock", 90, 7};
  const auto records =
      withRememberedOutput({{kSway, "HEADLESS-2"}, {other, "HEADLESS-5"}}, restarted, "HEADLESS-3");
  EXPECT_EQ(records,
            (std::vector<RememberedOutput>{{restarted, "HEADLESS-3"}, {other, "HEADLESS-5"}}));

  std::vector<RememberedOutput> many;
  // Twenty different sockets run past the limit. The list must stop at kMaxRememberedOutputs with
  // the last one added, /s19, in front, so the limit does not cost the newest record.
  for (int i = 0; i < 20; ++i)
    many = withRememberedOutput(many, {"/s" + std::to_string(i), i + 1, 1}, "HEADLESS-2");
  ASSERT_EQ(many.size(), kMaxRememberedOutputs);
  EXPECT_EQ(many.front().instance.socketPath, "/s19");
}

TEST(SwayRememberedOutput, TextRoundTripsAndDropsWhatDoesNotRead) {
  const std::vector<RememberedOutput> records{
      {kSway, "HEADLESS-2"}, {{"/tmp/a path with spaces/sway.sock", 5, 0}, "HEADLESS-3"}};
  const std::string text = formatRememberedOutputs(records);
  // A line holds pid, start time, name and path. The path comes last, so the spaces in it need no
  // quoting: it is the rest of the line.
  EXPECT_EQ(text,
            "812 4411 HEADLESS-2 /run/user/1000/sway-ipc.1000.812.sock\n"
            "5 0 HEADLESS-3 /tmp/a path with spaces/sway.sock\n");
  EXPECT_EQ(parseRememberedOutputs(text), records);

  // Bad lines are dropped one at a time: six of these seven fail, and the last must still be read.
  const std::string damaged =
      "812 4411 HEADLESS-2;exec evil /run/s.sock\n"  // a name that would add a command
      "0 1 HEADLESS-2 /run/s.sock\n"                 // no pid
      "x 1 HEADLESS-2 /run/s.sock\n"
      "7 1 HEADLESS-2 relative/s.sock\n"
      "7 1 HEADLESS-2\n"
      "\n"
      "7 1 HEADLESS-4 /run/good.sock\n";
  EXPECT_EQ(parseRememberedOutputs(damaged),
            (std::vector<RememberedOutput>{{{"/run/good.sock", 7, 1}, "HEADLESS-4"}}));
  // Nothing unsafe is written either.
  EXPECT_EQ(formatRememberedOutputs({{kSway, "A B"}, {{"/a\nb", 1, 1}, "A"}}), "");
}

TEST(SwayRememberedOutput, ReadsThisProcessAsAnInstance) {
  const auto self = swayInstanceOf("/s", ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_GT(self->startTime, 0u);
  EXPECT_EQ(swayInstanceOf("/s", ::getpid()), self);  // stable
  // Zero is no process's pid, so there is no instance to describe.
  EXPECT_EQ(swayInstanceOf("/s", 0), std::nullopt);
}

class SwayStateDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorne-sway-state.XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // lstat() reports on a link itself, not its target. The mask drops the file type and keeps the
  // permission bits along with setuid, setgid and sticky, so comparing with 0700 is exact.
  static int modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return int(info.st_mode & 07777);
  }
  std::string root_;
};

TEST_F(SwayStateDirectory, StoresPrivatelyAndLoadsBack) {
  const std::string directory = root_ + "/vorne-monitor";
  std::string error;
  {
    // The directory does not exist yet: opening makes it, and a file not yet written loads as an
    // empty list.
    auto file = RememberedOutputFile::open(directory, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_TRUE(file->load().empty());
    ASSERT_TRUE(file->store({{kSway, "HEADLESS-2"}}, &error)) << error;
  }
  EXPECT_EQ(modeOf(directory), 0700);
  EXPECT_EQ(modeOf(directory + "/sway-outputs"), 0600);
  EXPECT_FALSE(std::filesystem::exists(directory + "/sway-outputs.new"));

  // A directory left too open is closed again; the records survive.
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  auto file = RememberedOutputFile::open(directory, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(modeOf(directory), 0700);
  EXPECT_EQ(file->load(), (std::vector<RememberedOutput>{{kSway, "HEADLESS-2"}}));
}

TEST_F(SwayStateDirectory, RefusesLinksAndTakesTurns) {
  std::string error;
  // A link where the directory should be is not followed.
  std::filesystem::create_directory(root_ + "/elsewhere");
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", root_ + "/link");
  EXPECT_FALSE(RememberedOutputFile::open(root_ + "/link", &error));
  EXPECT_FALSE(RememberedOutputFile::open("relative/dir", &error));

  // A link planted as the file is replaced, never written through.
  const std::string directory = root_ + "/state";
  {
    // This opening only makes the directory, so that a link can be put in it below; the scope ends
    // before the next opening.
    auto file = RememberedOutputFile::open(directory, &error);
    ASSERT_TRUE(file) << error;
  }
  std::ofstream(root_ + "/victim") << "keep";
  std::filesystem::create_symlink(root_ + "/victim", directory + "/sway-outputs");
  {
    auto file = RememberedOutputFile::open(directory, &error);
    ASSERT_TRUE(file) << error;
    // The link's target holds text, yet nothing is loaded through it.
    EXPECT_TRUE(file->load().empty());
    ASSERT_TRUE(file->store({{kSway, "HEADLESS-2"}}, &error)) << error;
  }
  std::ifstream victim(root_ + "/victim");
  std::string kept;
  victim >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(directory + "/sway-outputs"));

  // While one helper holds the directory, another waits and then gives up.
  auto holder = RememberedOutputFile::open(directory, &error);
  ASSERT_TRUE(holder) << error;
  // Both openings are in one process, so the hold belongs to the open object and not to the
  // process.
  EXPECT_FALSE(RememberedOutputFile::open(directory, &error));
  // The text has to name the lock, which tells this failure from a directory that cannot be used.
  EXPECT_NE(error.find("lock"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorne::wayland::sway
