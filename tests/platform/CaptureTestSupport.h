// Helpers for capture tests: a sample collector that waits with a deadline, completion
// waiters and pixel reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "platform/ScreenCapture.h"

namespace vorne::testing {

// Fields follow the byte order of a BGRA pixel in memory, so the colour 0xRRGGBB is written {0xBB,
// 0xGG, 0xRR, alpha}.
struct Pixel {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  bool operator==(const Pixel&) const = default;
};

// Copies the four bytes while the read lock is held; the lock ends on return. Neither coordinate
// is checked here, so both must lie inside the buffer. With 4 bytes per pixel, x = 2 starts at
// byte 8 of the row.
inline Pixel pixelAt(const PixelBuffer& buffer, int x, int y) {
  auto lock = buffer.lockReadOnly();
  const uint8_t* p = lock.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

inline bool near(Pixel a, Pixel b, int tolerance = 2) {
  // Taking int parameters keeps the subtraction signed, so 1 - 3 is -2 rather than a wrapped byte
  // value.
  auto close = [tolerance](int x, int y) { return x - y <= tolerance && y - x <= tolerance; };
  return close(a.b, b.b) && close(a.g, b.g) && close(a.r, b.r) && close(a.a, b.a);
}

// Collects samples on its own queue and the stream's stop report.
class SampleCollector {
 public:
  SampleCollector() : queue_("test.samples") {}
  ~SampleCollector() {
    // Waits for the handlers already queued. queue_ is declared first and so destroyed last, after
    // the mutex and vector that those handlers use; without this drain one could still run on
    // destroyed members.
    queue_.sync([] {});
  }

  DispatchQueue& queue() { return queue_; }

  // The returned handler captures this, so the collector must outlive every delivery. It takes the
  // mutex because samples arrive on the queue while the test thread reads them.
  CaptureStream::SampleHandler handler() {
    return [this](const CaptureStream&, const CaptureSample& sample) {
      std::lock_guard lock(mutex_);
      samples_.push_back(sample);
      changed_.notify_all();
    };
  }
  CaptureStream::StopHandler stopHandler() {
    return [this](const CaptureStream&, const PlatformError& error) {
      std::lock_guard lock(mutex_);
      stopError_ = error;
      changed_.notify_all();
    };
  }

  // The first sample, from now on, that satisfies the predicate.
  std::optional<CaptureSample> waitFor(const std::function<bool(const CaptureSample&)>& predicate,
                                       double seconds = 5.0,
                                       const std::function<void()>& pump = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mutex_);
    // Starts at index 0, so samples stored before the call count too, unless clear() removed them.
    // Later passes look only at samples not yet tested.
    std::size_t seen = 0;
    while (true) {
      for (; seen < samples_.size(); ++seen) {
        // The predicate runs with the mutex held, so it must not call back into this collector.
        if (predicate(samples_[seen])) return samples_[seen];
      }
      // Checked after the scan, so samples already stored are examined even when the time is up.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (pump) {
        // The pump runs unlocked because it may cause a delivery, and the handler needs this
        // mutex.
        lock.unlock();
        pump();
        lock.lock();
      }
      // The short wait bounds each round, so the pump and the deadline get their turn even when no
      // sample arrives.
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::optional<PlatformError> waitForStop(double seconds = 5.0) {
    std::unique_lock lock(mutex_);
    // The predicate form returns at once if the stop was reported earlier and ignores wake-ups
    // caused by samples. After a timeout the result is empty.
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this] { return stopError_.has_value(); });
    return stopError_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }

 private:
  DispatchQueue queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureSample> samples_;
  std::optional<PlatformError> stopError_;
};

// Waits for a completion and gives its result.
inline std::optional<PlatformError> await(
    const std::function<void(CaptureStream::Completion)>& call) {
  // Shared because std::function needs a copyable callable, and because the completion may still
  // run after the wait below has given up.
  auto promise = std::make_shared<std::promise<std::optional<PlatformError>>>();
  auto future = promise->get_future();
  call([promise](std::optional<PlatformError> error) { promise->set_value(std::move(error)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A timeout becomes an error, so an empty result means only that the completion reported
    // success.
    return PlatformError{"timed out", "the completion never ran"};
  }
  return future.get();
}

// Blocks for up to ten seconds for the content. On a timeout the result is empty and `error` is
// left untouched, so a caller can tell silence from a reported failure.
inline std::optional<ShareableContent> fetchContent(ScreenCapture& capture,
                                                    std::optional<PlatformError>* error = nullptr) {
  auto promise = std::make_shared<
      std::promise<std::pair<std::optional<ShareableContent>, std::optional<PlatformError>>>>();
  auto future = promise->get_future();
  capture.getShareableContent(
      [promise](std::optional<ShareableContent> content, std::optional<PlatformError> e) {
        promise->set_value({std::move(content), std::move(e)});
      });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  auto [content, e] = future.get();
  if (error) *error = e;
  return content;
}

// The size and background most capture tests ask for; the rest as a stream's defaults.
inline StreamConfiguration configured(
    int width, int height, CaptureBackground background = CaptureBackground::opaqueBlack) {
  StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.backgroundColor = background;
  return configuration;
}

// A stream on `filter` whose samples and stop report go to `collector`, started. Null,
// after a test failure that says why, when the output could not be added or it did not
// start.
inline CaptureStreamRef startCollecting(ScreenCapture& capture, const ContentFilter& filter,
                                        const StreamConfiguration& configuration,
                                        SampleCollector& collector) {
  auto stream = capture.makeStream(filter, configuration, collector.stopHandler());
  if (auto error = stream->addOutput(collector.queue(), collector.handler())) {
    ADD_FAILURE() << "no output: " << error->description;
    return nullptr;
  }
  // Blocks the calling thread until the start completes, so the completion must not depend on that
  // thread.
  if (auto error = await([&](auto done) { stream->startCapture(done); })) {
    ADD_FAILURE() << "not started: " << error->description;
    return nullptr;
  }
  return stream;
}

inline ShareableWindowRef findWindow(const ShareableContent& content, uint32_t id) {
  for (const auto& window : content.windows) {
    if (window->windowID == id) return window;
  }
  return nullptr;
}

}  // namespace vorne::testing
