// The output writer against a pipe that nobody reads: writing never waits, what does not
// fit is counted and reported where it is missing once the reader drains, in order.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Diagnostics.h"

using namespace vorne;

namespace {

// A pipe of one page, filled up: the next write(2) on it would block.
struct FullPipe {
  int read = -1, write = -1;
  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(100, 'f');
    while (::write(write, (filler + "\n").data(), filler.size() + 1) > 0) {
    }
    // Small writes fit where a line did not; the last bytes are empty lines.
    while (::write(write, "\n", 1) > 0) {
    }
    ::fcntl(write, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Everything until the writer end is closed, as lines.
  std::vector<std::string> drain() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(read, chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(n));
    std::vector<std::string> lines;
    std::size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

}  // namespace

TEST(OutputLines, AStuckReaderCostsLinesNotTimeAndIsToldHowMany) {
  FullPipe pipe;
  ASSERT_GE(pipe.write, 0);
  auto writer = std::make_unique<LineWriter>(pipe.write, LineWriter::Limits{16, 64 * 1024});
  constexpr int kLines = 5000;
  // On a thread with a deadline, so that a writer that blocks fails instead of hanging.
  auto wrote = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) writer->write("line " + std::to_string(i));
  });
  ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "writing waited for the reader";
  // The queue and the batch the writer holds are all that can be kept.
  EXPECT_GE(writer->droppedLines(), kLines - 100);

  // The reader drains: the queued lines, then the count of the missing ones; later lines
  // follow it.
  std::thread reader([&] {
    auto lines = pipe.drain();
    std::vector<std::string> ours;
    for (auto& line : lines)
      if (!line.empty() && line[0] != 'f') ours.push_back(line);
    int64_t dropped = 0;
    int kept = 0, last = -1, reports = 0;
    for (const auto& line : ours) {
      if (line.rfind("VORNE_OUTPUT dropped=", 0) == 0) {
        dropped += std::stoll(line.substr(21));
        ++reports;
        continue;
      }
      ASSERT_EQ(line.rfind("line ", 0), 0u) << "[" << line << "]";
      const int number = std::stoi(line.substr(5));
      EXPECT_GT(number, last) << "out of order";
      last = number;
      ++kept;
    }
    EXPECT_GE(reports, 1);
    EXPECT_EQ(kept + dropped, kLines + 1);
    EXPECT_EQ(last, kLines) << "the line written after the drain";
  });
  // Written once the queue has room again: it comes after the report.
  ASSERT_TRUE(writer->flush(20));
  writer->write("line " + std::to_string(kLines));
  EXPECT_TRUE(writer->flush(20));
  writer.reset();
  ::close(std::exchange(pipe.write, -1));
  reader.join();
}

TEST(OutputLines, FlushGivesUpOnAStuckReaderWithinItsBound) {
  FullPipe pipe;
  ASSERT_GE(pipe.write, 0);
  LineWriter writer(pipe.write);
  writer.write("never read");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.flush(0.3));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The reader goes: the stuck write ends, and the descriptor is no longer in use.
  ::close(std::exchange(pipe.read, -1));
  EXPECT_TRUE(writer.flush(5));
}

TEST(OutputLines, AReaderThatWentAwayEndsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  LineWriter writer(fds[1]);
  // Without the writer's own handling SIGPIPE would end this test process.
  for (int i = 0; i < 10; ++i) writer.write("to nobody");
  EXPECT_TRUE(writer.flush(5));
  ::close(fds[1]);
}
