#include <sys/wait.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "DemoPicture.h"
#include "platform/ChildProcess.h"

namespace vorne::demo {
namespace {

uint32_t at(const std::vector<uint32_t>& pixels, int width, int x, int y) {
  return pixels[std::size_t(y * width + x)];
}

TEST(DemoPictureTest, BarsStayAndTheBlockMoves) {
  const int width = 700, height = 300;
  std::vector<uint32_t> first(width * height), later(width * height);
  drawPicture(reinterpret_cast<uint8_t*>(first.data()), width * 4, 0, 0, width, height, 0);
  drawPicture(reinterpret_cast<uint8_t*>(later.data()), width * 4, 0, 0, width, height, 40);
  for (int i = 0; i < 7; ++i) {
    const int x = width * (2 * i + 1) / 14;
    EXPECT_EQ(at(first, width, x, 100), kBarColors[i]) << "bar " << i;
    EXPECT_EQ(at(later, width, x, 100), kBarColors[i]) << "bar " << i;
  }
  EXPECT_NE(first, later) << "a later frame differs below the bars";
  const bool barsEqual =
      std::equal(first.begin(), first.begin() + width * (height * 2 / 3), later.begin());
  EXPECT_TRUE(barsEqual);
}

TEST(DemoPictureTest, DrawsOnlyInsideItsRectangle) {
  const int width = 100, height = 80;
  std::vector<uint32_t> pixels(width * height, 0x12345678);
  drawPicture(reinterpret_cast<uint8_t*>(pixels.data()), width * 4, 10, 20, 70, 40, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= 10 && x < 80 && y >= 20 && y < 60;
      if (!inside) {
        ASSERT_EQ(at(pixels, width, x, y), 0x12345678u) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(at(pixels, width, 10 + 5, 25), kBarColors[0]);
}

TEST(DemoEditorCommandTest, BadArgumentsExitWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"avid"}, {"jianying", "--size", "big"}, {"resolve", "--wat"}, {"finalcut", "--title"}};
  for (const auto& arguments : cases) {
    ChildProcessOptions options;
    options.executable = VORNE_DEMO_EDITOR;
    options.arguments = arguments;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << (arguments.empty() ? "" : arguments[0]);
  }
}

}  // namespace
}  // namespace vorne::demo
