// Running vorne-demo-editor on a test X server and finding it the way the host does: the
// real X11 platform, its content, window list and capture.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/Platform.h"
#include "tests/platform/CaptureTestSupport.h"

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
  PictureLine p;
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(line.c_str(), "picture window=0x%x rect=%d,%d,%d,%d size=%dx%d", &p.window, &x,
                  &y, &w, &h, &p.width, &p.height) != 7)
    return std::nullopt;
  p.picture = Rect(x, y, w, h);
  return p;
}

class DemoEditor {
 public:
  // Starts the editor on `display`; its standard output is read by nextPicture().
  static std::unique_ptr<DemoEditor> start(const std::string& display,
                                           std::vector<std::string> arguments) {
    arguments.push_back("--display");
    arguments.push_back(display);
    ChildProcessOptions options;
    options.executable = VORNE_DEMO_EDITOR;
    options.arguments = std::move(arguments);
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGTERM;
    std::string error;
    auto demo = std::unique_ptr<DemoEditor>(new DemoEditor);
    demo->process_ = ChildProcess::spawn(options, &error);
    if (!demo->process_) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return demo;
  }

  ~DemoEditor() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGTERM);
      process_->wait();
    }
  }

  int32_t pid() const { return process_->pid(); }

  // The next "picture" line within `seconds`; nothing when none came.
  std::optional<PictureLine> nextPicture(double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::size_t feed;
      while ((feed = buffered_.find('\n')) != std::string::npos) {
        const std::string line = buffered_.substr(0, feed);
        buffered_.erase(0, feed + 1);
        lines_.push_back(line);
        if (auto picture = parsePictureLine(line)) return picture;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{process_->standardOutput(), POLLIN, 0};
      if (::poll(&fd, 1, int(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, std::size_t(n));
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  DemoEditor() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string buffered_;
  std::vector<std::string> lines_;
};

inline ShareableWindowRef windowWithID(const ShareableContent& content, uint32_t id) {
  for (const auto& w : content.windows)
    if (w->windowID == id) return w;
  return nullptr;
}

inline bool eventually(const std::function<bool()>& condition, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first complete picture of a stream on `filter`, `width` × `height` pixels.
inline std::optional<CaptureSample> capturePicture(Platform& platform, const ContentFilter& filter,
                                                   int width, int height,
                                                   CaptureBackground background) {
  SampleCollector collector;
  StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.backgroundColor = background;
  auto stream = platform.screenCapture->makeStream(filter, configuration, collector.stopHandler());
  if (stream->addOutput(collector.queue(), collector.handler())) return std::nullopt;
  if (await([&](auto done) { stream->startCapture(done); })) return std::nullopt;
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
