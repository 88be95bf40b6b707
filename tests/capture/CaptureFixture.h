// A capture on the simulated desktop whose tick the test drives by hand, with an encoder
// whose codec records what it was given instead of compressing it.
//
// Nothing here assumes that the platform completes inline: starts and stops are awaited,
// and state is polled on the capture queue until the expected outcome is there.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/Capture.h"
#include "encoding/VideoEncoder.h"
#include "platform/sim/SimDesktop.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {

// What the codec saw of each picture: its size and the range of its luma.
struct CodedPicture {
  int width = 0;
  int height = 0;
  int minLuma = 255;
  int maxLuma = 0;
  bool forcedKeyframe = false;
};

class RecordingSession : public CompressionSession {
 public:
  struct Picture : SessionPicture {
    Picture(int w, int h)
        : width(w),
          height(h),
          y(size_t(w) * h),
          u(size_t((w + 1) / 2) * ((h + 1) / 2)),
          v(u.size()) {}
    PlanarPicture planes() override {
      PlanarPicture p;
      p.planes[0] = y.data(), p.planes[1] = u.data(), p.planes[2] = v.data();
      p.strides[0] = width, p.strides[1] = p.strides[2] = (width + 1) / 2;
      p.width = width, p.height = height;
      return p;
    }
    int width, height;
    std::vector<uint8_t> y, u, v;
  };

  // `gate`, when valid, is waited for before each picture is coded.
  // `repeatable`: parameter sets that let the encoder repeat a still picture without it.
  RecordingSession(const SessionConfig& config, std::function<void(CodedPicture)> record,
                   std::shared_future<void> gate = {}, bool repeatable = false)
      : config_(config), record_(std::move(record)), gate_(std::move(gate)) {
    // Main profile, POC type 2, one reference frame, 40 × 23 macroblocks.
    if (repeatable) sets_.sequence = {0x67, 0x4d, 0x00, 0x1e, 0xda, 0x02, 0x80, 0xbe, 0x40};
  }

  std::unique_ptr<SessionPicture> makePicture(int32_t*) override {
    return std::make_unique<Picture>(config_.width, config_.height);
  }
  std::vector<CompressedPicture> encode(SessionPicture& picture, int64_t ticks,
                                        bool forceKeyframe) override {
    if (gate_.valid()) gate_.wait();
    auto& p = static_cast<Picture&>(picture);
    CodedPicture coded{p.width, p.height, 255, 0, forceKeyframe};
    for (uint8_t luma : p.y) {
      coded.minLuma = std::min<int>(coded.minLuma, luma);
      coded.maxLuma = std::max<int>(coded.maxLuma, luma);
    }
    record_(coded);
    std::vector<uint8_t> nal = {0, 0, 0, 1, uint8_t(forceKeyframe ? 0x65 : 0x41), 0x88, 0x84};
    return {{ticks, 0, forceKeyframe, std::move(nal)}};
  }
  const h264::ParameterSets& parameterSets() const override { return sets_; }

 private:
  SessionConfig config_;
  std::function<void(CodedPicture)> record_;
  std::shared_future<void> gate_;
  h264::ParameterSets sets_{{0x67, 0x4d, 0, 0x1e}, {0x68, 0xce}};
};

struct CaptureFixture {
  ManualClock clock{100};
  sim::SimDesktop desktop{clock.clock()};
  std::shared_ptr<Capture> capture;

  // Written by the callbacks on the capture queue; read them through onQueue().
  std::vector<EncodedFrame> frames;
  std::vector<Rect> framings;
  std::vector<Size> resolutions;
  std::vector<std::optional<std::string>> messages;
  std::vector<bool> paused;
  std::vector<std::string> errors;
  int canEncodeAsked = 0;
  int frameAvailable = 0;
  // Written by the encoders' codecs on their own threads, which may outlive an encoder
  // (and the fixture) by a picture.
  struct Coded {
    std::mutex mutex;
    std::vector<CodedPicture> pictures;
  };
  std::shared_ptr<Coded> coded = std::make_shared<Coded>();
  // Set before the first encode to hold every picture in the codec until opened.
  std::shared_future<void> codecGate;
  // Set before the first encode for a codec whose stream allows repeats of a still picture.
  bool repeatableCodec = false;

  // With `runsTickTimer` the capture's own timer ticks (on the manual clock's time).
  explicit CaptureFixture(bool runsTickTimer = false, Pacing pacing = Pacing::tick) {
    Capture::Options options;
    options.clock = clock.clock();
    options.runsTickTimer = runsTickTimer;
    options.pacing = pacing;
    options.makeEncoder = [this](int width, int height, StreamQuality quality,
                                 EncoderError* error) {
      auto factory = [coded = coded, gate = codecGate, repeatable = repeatableCodec](
                         const SessionConfig& config, EncoderError*) {
        return std::make_unique<RecordingSession>(
            config,
            [coded](CodedPicture picture) {
              std::lock_guard lock(coded->mutex);
              coded->pictures.push_back(picture);
            },
            gate, repeatable);
      };
      SessionConfig config;
      config.conversionBands = 1;
      return VideoEncoder::create(width, height, quality, factory, config, error);
    };
    capture = Capture::create(desktop.platform(), options);
    capture->onFrameAvailable = [this] { ++frameAvailable; };
    capture->onSourcePaused = [this](bool p) { paused.push_back(p); };
    capture->onPictureFraming = [this](Rect r) { framings.push_back(r); };
    capture->onSourceResolution = [this](Size s) { resolutions.push_back(s); };
    capture->onSourceMessage = [this](std::optional<std::string> m) { messages.push_back(m); };
    capture->onError = [this](PlatformError e) { errors.push_back(e.description); };
    capture->setOutput([this](EncodedFrame frame) { frames.push_back(std::move(frame)); },
                       [this] {
                         ++canEncodeAsked;
                         return true;
                       });
  }

  ~CaptureFixture() {
    stop();
    capture.reset();
  }

  std::optional<PlatformError> start(MonitorSource source) {
    std::promise<std::optional<PlatformError>> done;
    capture->start(std::move(source), [&](std::optional<PlatformError> e) { done.set_value(e); });
    return done.get_future().get();
  }
  std::optional<PlatformError> stop() {
    std::promise<std::optional<PlatformError>> done;
    capture->stop([&](std::optional<PlatformError> e) { done.set_value(e); });
    return done.get_future().get();
  }
  template <class F>
  auto onQueue(F&& f) {
    return capture->queue().sync(std::forward<F>(f));
  }
  Capture::Snapshot state() {
    return onQueue([&] { return capture->snapshot(); });
  }
  void tick(double now) {
    onQueue([&] { capture->tick(now); });
  }
  // Polls `condition` on the capture queue until it holds (false after 5 s).
  template <class F>
  bool waitUntil(F&& condition) {
    return eventually([&] { return onQueue([&] { return bool(condition()); }); }, 5,
                      std::chrono::milliseconds(1));
  }
  // Waits until every submitted encode has come back to the capture queue.
  void settle() {
    ASSERT_TRUE(waitUntil([&] { return capture->snapshot().encoderJobs == 0; }));
  }
  std::vector<EncodedFrame> takeFrames() {
    return onQueue([&] { return std::exchange(frames, {}); });
  }
  std::vector<CodedPicture> takeCoded() {
    std::lock_guard lock(coded->mutex);
    return std::exchange(coded->pictures, {});
  }
  size_t codedCount() {
    std::lock_guard lock(coded->mutex);
    return coded->pictures.size();
  }

  ShareableContent fetch() {
    std::promise<ShareableContent> done;
    desktop.platform().screenCapture->getShareableContent(
        [&](std::optional<ShareableContent> c, std::optional<PlatformError>) {
          done.set_value(c.value_or(ShareableContent{}));
        });
    return done.get_future().get();
  }
  ShareableWindowRef windowRecord(uint32_t window) {
    for (auto& w : fetch().windows)
      if (w->windowID == window) return w;
    ADD_FAILURE() << "window " << window << " not in the content";
    return nullptr;
  }
  ShareableDisplayRef displayRecord(uint32_t display) {
    for (auto& d : fetch().displays)
      if (d->displayID == display) return d;
    ADD_FAILURE() << "display " << display << " not in the content";
    return nullptr;
  }
  std::vector<ShareableApplicationRef> applicationRecords(std::vector<int32_t> pids) {
    std::vector<ShareableApplicationRef> records;
    for (auto& a : fetch().applications)
      for (int32_t pid : pids)
        if (a->processID == pid) records.push_back(a);
    return records;
  }
};

}  // namespace vorne::testing
