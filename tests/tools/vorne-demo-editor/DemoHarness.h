// Running vorne-demo-editor on a test X server and finding it the way the host does: the
// real X11 platform, its content, window list and capture.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "tests/platform/CaptureTestSupport.h"
#include "tests/support/DemoEditorProcess.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {

inline std::string environmentOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// What the demo editor printed about one placement of its window.
struct PictureLine {
  uint32_t window = 0;
  Rect picture;  // window pixels
  int width = 0, height = 0;
};

inline std::optional<PictureLine> parsePictureLine(const std::string& line) {
  const auto parsed = parseDemoPictureLine(line);
  if (!parsed) return std::nullopt;
  return PictureLine{parsed->window, Rect(parsed->x, parsed->y, parsed->width, parsed->height),
                     parsed->windowWidth, parsed->windowHeight};
}

class DemoEditor {
 public:
  // Starts the editor on `display`; its standard output is read by nextPicture().
  static std::unique_ptr<DemoEditor> start(const std::string& display,
                                           std::vector<std::string> arguments) {
    DemoEditorProcess::Options options;
    options.executable = VORNE_DEMO_EDITOR;
    options.arguments = std::move(arguments);
    options.arguments.push_back("--display");
    options.arguments.push_back(display);
    auto demo = std::unique_ptr<DemoEditor>(new DemoEditor(options));
    if (!demo->process_.started()) {
      ADD_FAILURE() << demo->process_.error();
      return nullptr;
    }
    return demo;
  }

  int32_t pid() const { return process_.pid(); }

  // The next "picture" line within `seconds`; nothing when none came.
  std::optional<PictureLine> nextPicture(double seconds = 5) {
    const auto line = process_.nextLine(
        [](const std::string& l) { return parseDemoPictureLine(l).has_value(); }, seconds);
    return line ? parsePictureLine(*line) : std::nullopt;
  }

  const std::vector<std::string>& lines() const { return process_.lines(); }

 private:
  explicit DemoEditor(const DemoEditorProcess::Options& options) : process_(options) {}
  DemoEditorProcess process_;
};

inline ShareableWindowRef windowWithID(const ShareableContent& content, uint32_t id) {
  for (const auto& w : content.windows)
    if (w->windowID == id) return w;
  return nullptr;
}

// The first complete picture of a stream on `filter`, `width` × `height` pixels.
inline std::optional<CaptureSample> capturePicture(Platform& platform, const ContentFilter& filter,
                                                   int width, int height,
                                                   CaptureBackground background) {
  SampleCollector collector;
  auto stream = startCollecting(*platform.screenCapture, filter,
                                configured(width, height, background), collector);
  if (!stream) return std::nullopt;
  auto sample = collector.waitFor(
      [](const CaptureSample& s) { return s.status == FrameStatus::complete && s.pixelBuffer; });
  await([&](auto done) { stream->stopCapture(done); });
  return sample;
}

// The rectangle in buffer pixels of a normalised picture rectangle.
inline Rect inPixels(const Rect& normalised, const PixelBuffer& buffer) {
  return Rect(normalised.minX() * buffer.width(), normalised.minY() * buffer.height(),
              normalised.width() * buffer.width(), normalised.height() * buffer.height());
}

// Each edge within `pixels`.
inline ::testing::AssertionResult sameEdges(const Rect& found, const Rect& expected,
                                            double pixels = 2) {
  auto near = [pixels](double a, double b) { return std::fabs(a - b) <= pixels; };
  if (near(found.minX(), expected.minX()) && near(found.minY(), expected.minY()) &&
      near(found.maxX(), expected.maxX()) && near(found.maxY(), expected.maxY()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "found " << found.minX() << "," << found.minY() << " " << found.width() << "x"
         << found.height() << ", expected " << expected.minX() << "," << expected.minY() << " "
         << expected.width() << "x" << expected.height();
}

}  // namespace vorne::testing
