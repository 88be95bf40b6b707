// The start's side of the single-instance channel against stand-ins for the running copy
// on a real Unix socket: a dead socket is replaced, a live one that does not answer is
// reported within the time-out and left in place, a held start lock is not waited on for
// ever, and a copy that is quitting is waited for.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/tray/InstanceChannel.h"

using namespace vorne;

namespace {

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorne-instance-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/vorne-monitor-tray.sock";
    timeouts_.ask = 0.3;
    timeouts_.lock = 0.3;
    timeouts_.quitWait = 5;
    timeouts_.retryEvery = 0.02;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A socket bound at the path; listening or not. Closed at the end unless `handedOver`.
  int bound(bool listening, bool handedOver = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    if (!handedOver) fds_.push_back(fd);
    return fd;
  }

  bool isSocket() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  }

  std::string dir_, path_;
  InstanceTimeouts timeouts_;
  std::vector<int> fds_;
};

// A running copy that answers every question with `answer` until `until` answers are
// given (or its socket is shut down), then ends as the tray does: the name first, then
// the socket.
struct AnsweringCopy {
  AnsweringCopy(int listener, std::string path, char answer, int until)
      : thread([=, this] {
          for (int i = 0; i < until; ++i) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) break;
            char request[7];
            if (::recv(peer, request, sizeof request, MSG_WAITALL) == sizeof request)
              ::send(peer, &answer, 1, MSG_NOSIGNAL);
            ::close(peer);
            ++answered;
          }
          ::unlink(path.c_str());
          ::close(listener);
        }) {}
  ~AnsweringCopy() { thread.join(); }
  std::atomic<int> answered{0};
  std::thread thread;
};

}  // namespace

TEST_F(InstanceChannelTest, NobodyThereOrADeadSocketLetsThisCopyRunAndListen) {
  for (const bool leftover : {false, true}) {
    if (leftover) bound(false);  // a copy killed without cleaning up leaves its socket
    InstanceClaim claim = claimInstance(path_, timeouts_);
    EXPECT_TRUE(claim.runs);
    ASSERT_TRUE(claim.channel);
    EXPECT_TRUE(isSocket());
    // The socket listens: a question now connects and waits for an answer.
    EXPECT_EQ(askRunningInstance(path_, 0.1), InstanceAnswer::silent);
    claim.channel.reset();
    EXPECT_FALSE(isSocket()) << "the claimed socket goes with the claim";
  }
}

TEST_F(InstanceChannelTest, ALiveCopyThatDoesNotAnswerIsReportedAndKeepsItsSocket) {
  const int listener = bound(true);  // never accepts, as a stopped copy
  const auto started = std::chrono::steady_clock::now();
  const InstanceClaim claim = claimInstance(path_, timeouts_);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(claim.runs);
  EXPECT_EQ(claim.exitCode, 1);
  EXPECT_NE(claim.message.find("does not answer"), std::string::npos) << claim.message;
  EXPECT_NE(claim.message.find("pid " + std::to_string(getpid())), std::string::npos)
      << claim.message;
  EXPECT_LT(took, 30) << "the question has a time-out";
  EXPECT_TRUE(isSocket()) << "a live copy's socket is not taken";
  // Still the same listener: a connection lands in its queue.
  const int extra = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_GE(extra, 0) << "the question reached the running copy's own socket";
  if (extra >= 0) ::close(extra);
}

TEST_F(InstanceChannelTest, AStartHoldingTheLockIsNotWaitedOnForEver) {
  const int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  fds_.push_back(lock);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // as a start that stopped between question and bind
  const InstanceClaim claim = claimInstance(path_, timeouts_);
  EXPECT_FALSE(claim.runs);
  EXPECT_EQ(claim.exitCode, 1);
  EXPECT_NE(claim.message.find("starting"), std::string::npos) << claim.message;
  EXPECT_FALSE(isSocket());
}

TEST_F(InstanceChannelTest, ACopyThatIsQuittingIsWaitedForAndThenThisOneRuns) {
  AnsweringCopy quitting(bound(true, true), path_, 'q', 3);
  std::vector<std::string> told;
  InstanceClaim claim =
      claimInstance(path_, timeouts_, [&](const std::string& line) { told.push_back(line); });
  EXPECT_EQ(quitting.answered, 3);
  EXPECT_TRUE(claim.runs);
  EXPECT_TRUE(claim.channel);
  EXPECT_TRUE(isSocket());
  ASSERT_EQ(told.size(), 1u) << "the wait is told once";
  EXPECT_NE(told[0].find("quitting"), std::string::npos);
}

TEST_F(InstanceChannelTest, ACopyQuittingForTooLongIsGivenUp) {
  timeouts_.quitWait = 0.3;
  const int listener = bound(true, true);
  AnsweringCopy quitting(listener, path_, 'q', 1000000);
  const InstanceClaim claim = claimInstance(path_, timeouts_);
  EXPECT_FALSE(claim.runs);
  EXPECT_EQ(claim.exitCode, 1);
  EXPECT_NE(claim.message.find("still quitting"), std::string::npos) << claim.message;
  // Let the stand-in end.
  ::shutdown(listener, SHUT_RDWR);
}

TEST_F(InstanceChannelTest, ARunningCopyThatTakesTheRequestEndsThisStart) {
  AnsweringCopy running(bound(true, true), path_, 'y', 1);
  const InstanceClaim claim = claimInstance(path_, timeouts_);
  EXPECT_FALSE(claim.runs);
  EXPECT_EQ(claim.exitCode, 0);
  EXPECT_NE(claim.message.find("already running"), std::string::npos);
}
