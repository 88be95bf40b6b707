// Jianying's detached player window: following its size, finding the film picture in it,
// watching that it is still there, pausing when it goes and binding to it again once it is
// back. Everything runs on the capture queue except the rebind, which runs on a process
// queue of its own and re-enters the capture queue for every change.
#include <algorithm>
#include <cmath>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "analysis/JianyingPlayerWindow.h"
#include "analysis/WindowInfo.h"
#include "capture/Capture.h"
#include "capture/DiagnosticNumber.h"
#include "platform/Diagnostics.h"

namespace vorne {
namespace {

// Intervals compared against clock differences; a difference that rounds just below its
// limit still counts as reaching it.
constexpr double kTimeTolerance = 1e-9;

constexpr double kWindowCheckInterval = 0.25;
constexpr double kResizeRequestInterval = 0.2;
constexpr double kFramingInterval = 0.08;
constexpr double kConfirmedFramingInterval = 0.25;
constexpr double kStartupFrameWait = 1.2;
constexpr double kStartupFramingWait = 1.5;
constexpr double kStalledPause = 0.6;
constexpr double kRebindInterval = 0.75;
constexpr double kReframingRebindWait = 3;
// A window bound again that shows pictures but no picture rectangle for this long is taken
// for a failed rebind (another window titled like the player, say), and left again.
constexpr double kReboundFramingLimit = 4;
constexpr double kMaximumBackOff = 30;

const char* const kNoStartupFrames = "已找到剪映播放器，正在重新采集";
const char* const kFramingWait = "已收到剪映画面，正在识别画幅；可把播放头移到一帧清晰画面";
const char* const kRecovering = "正在恢复剪映监看信号";
const char* const kWindowUnavailable = "剪映独立播放器暂不可用 · 重新分离后自动恢复";

bool reached(double now, double since, double interval) {
  return now - since + kTimeTolerance >= interval;
}

std::optional<WindowInfo> infoOf(const std::shared_ptr<WindowServer>& server, uint32_t window) {
  if (!server) return std::nullopt;
  const auto entry = server->windowInfo(window);
  if (!entry) return std::nullopt;
  return WindowInfo{entry->number, entry->ownerPID, entry->isOnScreen, entry->bounds};
}

// The stream for a player window of `points`, at the window's own pixels: points times the
// desktop scale, fitted into 2560 × 1600.
StreamConfiguration playerConfiguration(Size points, double scale) {
  return captureStreamConfiguration(Size{points.width * scale, points.height * scale}, false, true);
}

Size bufferSizeOf(const StreamConfiguration& configuration) {
  return Size{double(configuration.width), double(configuration.height)};
}

// Waits for a completion that may run on any thread, including this one before the call
// returns.
template <class Start>
std::optional<PlatformError> await(Start start) {
  auto done = std::make_shared<std::promise<std::optional<PlatformError>>>();
  auto result = done->get_future();
  start([done](std::optional<PlatformError> error) { done->set_value(std::move(error)); });
  return result.get();
}

}  // namespace

bool Capture::playerIntake(const CaptureSample& sample, const PixelBufferRef& buffer) {
  const double now = options_.clock();
  Size windowSize =
      sample.screenRect ? sample.screenRect->standardized().size : *jianyingWindowSize_;
  if (windowSize.width < kMinimumPlayerWidth || windowSize.height < kMinimumPlayerHeight) {
    // A screen rectangle this small is not the player as it stands; the window server is.
    if (!playerWindowID_ || !playerPID_) return false;
    const auto info = infoOf(windowServer_, *playerWindowID_);
    const auto bounds = windowBounds(info);
    if (!isUsablePlayerWindow(info, *playerWindowID_, *playerPID_) || !bounds) return false;
    windowSize = bounds->standardized().size;
  }
  setSourcePaused(false);

  const bool matchesStream = configuredWindowSize_ &&
                             std::abs(configuredWindowSize_->width - windowSize.width) <= 1 &&
                             std::abs(configuredWindowSize_->height - windowSize.height) <= 1;
  if (!matchesStream) {
    // The scale is the desktop's, like at start: the sample's own factor is buffer pixels
    // per point, which shrinks as soon as the window outgrows the buffer.
    requestPlayerResize(windowSize.width, windowSize.height, screenCapture_->pixelsPerPoint());
    return false;
  }
  if (resizeInFlight_) return false;
  // Pictures still queued at the old size carry the new window's rectangle already.
  if (reframingWindow_ &&
      (!configuredBufferSize_ || configuredBufferSize_->width != buffer->width() ||
       configuredBufferSize_->height != buffer->height())) {
    return false;
  }
  jianyingLastUsableFrame_ = now;
  recoveryFailures_ = 0;
  nextRecoveryAt_ = 0;
  std::optional<Rect> contentRect;
  if (sample.contentRect && sample.scaleFactor) {
    const Rect& r = *sample.contentRect;
    const double scale = *sample.scaleFactor;
    contentRect =
        Rect(r.origin.x * scale, r.origin.y * scale, r.size.width * scale, r.size.height * scale);
  }
  framingBuffer_ = buffer;
  framingWindowSize_ = windowSize;
  framingContentRect_ = contentRect;
  framingTime_ = sample.presentationTime;
  // While the picture is being found again, new pictures are only analysed.
  return !reframingWindow_;
}

void Capture::requestPlayerResize(double width, double height, double scale) {
  // The old picture stays on show until the new rectangle is confirmed, even when no
  // request goes out now.
  reframingWindow_ = true;
  framingBuffer_.reset();
  const double now = options_.clock();
  if (resizeInFlight_ || !reached(now, lastResizeRequest_, kResizeRequestInterval) || !stream_) {
    return;
  }
  lastResizeRequest_ = now;
  resizeInFlight_ = true;
  const StreamConfiguration configuration = playerConfiguration(Size{width, height}, scale);
  stream_->updateConfiguration(
      configuration,
      [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_),
       generation = streamGeneration_, session = inputSession_, windowSize = Size{width, height},
       bufferSize = bufferSizeOf(configuration)](std::optional<PlatformError> error) {
        auto target = queue.lock();
        if (!target) return;
        target->async([weak, generation, session, windowSize, bufferSize, error] {
          if (auto self = weak.lock())
            self->completePlayerResize(generation, session, windowSize, bufferSize, error);
        });
        releaseQueue(std::move(target));
      });
}

void Capture::completePlayerResize(uint64_t generation, const Uuid& session, Size windowSize,
                                   Size bufferSize, std::optional<PlatformError> error) {
  // A rebind keeps the session: only the generation tells the stream asked from the new one.
  if (session != inputSession_ || !isCurrentGeneration(generation)) return;
  resizeInFlight_ = false;
  if (error) {
    if (onError) onError(*error);
    return;
  }
  configuredWindowSize_ = windowSize;
  configuredBufferSize_ = bufferSize;
  jianyingFraming_ = JianyingPictureFraming{};
  lastFramingCheck_ = 0;
  writeDiagnosticLine("VORNE_JIANYING_RESIZE window=(" + diagnosticNumber(windowSize.width) + ", " +
                      diagnosticNumber(windowSize.height) +
                      ") capture=" + std::to_string(int64_t(bufferSize.width)) + "x" +
                      std::to_string(int64_t(bufferSize.height)));
}

void Capture::pauseJianyingSource(const std::string& reason, const std::string& message) {
  if (!playerWindowID_ || windowUnavailable_) return;
  windowUnavailable_ = true;
  reframingWindow_ = true;
  framingBuffer_.reset();
  setSourcePaused(true);
  if (onSourceMessage) onSourceMessage(message);
  writeDiagnosticLine("VORNE_JIANYING_SOURCE paused reason=" + reason);
}

void Capture::jianyingPresenceCheck(double now) {
  if (!playerWindowID_ || !playerPID_) return;
  if (!reached(now, lastWindowCheck_, kWindowCheckInterval)) return;
  lastWindowCheck_ = now;

  const auto info = infoOf(windowServer_, *playerWindowID_);
  if (isUsablePlayerWindow(info, *playerWindowID_, *playerPID_)) {
    windowPresence_.track(true, now);
    if (!windowUnavailable_ && !rebindingWindow_ && !resizeInFlight_ &&
        !jianyingFraming_.confirmed) {
      if (!jianyingLastUsableFrame_) {
        if (reached(now, jianyingStartedAt_, kStartupFrameWait) && now >= nextRecoveryAt_) {
          pauseJianyingSource("no usable startup frames", kNoStartupFrames);
        }
      } else {
        if (reached(now, jianyingStartedAt_, kStartupFramingWait) &&
            !reportedJianyingFramingWait_) {
          reportedJianyingFramingWait_ = true;
          if (onSourceMessage) onSourceMessage(kFramingWait);
        }
        // Only rebinds set lastRecoveryCheck_: the first window may wait for a clear frame.
        const bool rebound = lastRecoveryCheck_ > 0;
        if (rebound && reached(now, jianyingStartedAt_, kReboundFramingLimit) &&
            now >= nextRecoveryAt_) {
          pauseJianyingSource("rebound window shows no picture", kNoStartupFrames);
        }
      }
    }
    // The window is fine but the stream has been reporting blank or stopped pictures.
    if (sourcePaused_ && !windowUnavailable_ && !rebindingWindow_ && now >= nextRecoveryAt_ &&
        (!reframingWindow_ || reached(now, lastRecoveryCheck_, kReframingRebindWait)) &&
        reached(now, pausedAt_, kStalledPause)) {
      pauseJianyingSource("capture paused while player remains available", kRecovering);
    }
  } else if (windowPresence_.track(false, now)) {
    pauseJianyingSource("window unavailable: " + describe(info), kWindowUnavailable);
  }

  if (windowUnavailable_ && !rebindingWindow_ && now >= nextRecoveryAt_ &&
      reached(now, lastRecoveryCheck_, kRebindInterval)) {
    lastRecoveryCheck_ = now;
    rebindingWindow_ = true;
    // At most one rebind runs (rebindingWindow_); it blocks, so not on the capture queue.
    processQueue("vorne.capture.rebind", QualityOfService::userInitiated)
        .async([weak = weak_from_this(), pid = *playerPID_, window = *playerWindowID_,
                session = inputSession_, now] { rebindPlayer(weak, pid, window, session, now); });
  }
}

void Capture::rebindPlayer(std::weak_ptr<Capture> weak, int32_t pid, uint32_t oldWindowID,
                           Uuid session, double startedAt) {
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<WindowServer> windowServer;
  std::weak_ptr<DispatchQueue> weakQueue;
  if (auto self = weak.lock()) {
    screenCapture = self->screenCapture_;
    windowServer = self->windowServer_;
    weakQueue = self->queue_;
  } else {
    return;
  }
  // Runs `work(self)` on the capture queue and waits; false when the capture is gone.
  auto onQueue = [&](auto work) {
    auto queue = weakQueue.lock();
    if (!queue) return false;
    const bool ran = queue->sync([&] {
      auto self = weak.lock();
      if (!self) return false;
      work(*self);
      return true;
    });
    releaseQueue(std::move(queue));
    return ran;
  };
  auto later = [&](std::function<void(Capture&)> work) {
    auto queue = weakQueue.lock();
    if (!queue) return;
    queue->async([weak, work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
    releaseQueue(std::move(queue));
  };

  // The old window's stream never showed the picture rectangle: when another candidate is
  // there, that one is the better guess for the player.
  bool oldWindowFailed = false;
  if (!onQueue([&](Capture& self) {
        oldWindowFailed = self.inputSession_ == session && !self.jianyingFraming_.confirmed;
      })) {
    return;
  }

  // Off-screen windows too: a window that is only being mapped again still counts once
  // the window server says it is usable.
  std::vector<ShareableWindowRef> windows;
  {
    auto done = std::make_shared<std::promise<std::vector<ShareableWindowRef>>>();
    auto fetched = done->get_future();
    screenCapture->getShareableContent(
        [done](std::optional<ShareableContent> content, std::optional<PlatformError>) {
          done->set_value(content ? content->windows : std::vector<ShareableWindowRef>{});
        });
    windows = fetched.get();
  }
  std::vector<ShareableWindowRef> usable;
  std::vector<CapturePlayerCandidate> candidates;
  for (const auto& window : windows) {
    if (!window || !window->owningApplication || window->owningApplication->processID != pid)
      continue;
    if (!isUsablePlayerWindow(infoOf(windowServer, window->windowID), window->windowID, pid))
      continue;
    usable.push_back(window);
    candidates.push_back({window->windowID, window->title});
  }
  std::optional<uint32_t> previous = oldWindowID;
  if (oldWindowFailed && candidates.size() > 1) {
    std::erase_if(candidates, [&](const auto& c) { return c.windowID == oldWindowID; });
    previous.reset();
  }
  const auto chosenID = choosePlayerWindow(previous, candidates);
  ShareableWindowRef chosen;
  for (const auto& window : usable)
    if (chosenID && window->windowID == *chosenID) chosen = window;

  if (weak.expired()) return;
  if (!chosen) {
    // A later presence check tries again.
    later([session](Capture& self) {
      if (self.inputSession_ == session) self.rebindingWindow_ = false;
    });
    return;
  }

  CaptureStreamRef old;
  bool current = false;
  if (!onQueue([&](Capture& self) {
        current = self.inputSession_ == session && self.capturing();
        if (current) old = std::exchange(self.stream_, nullptr);
      }) ||
      !current) {
    return;
  }
  if (old) await([&](CaptureStream::Completion done) { old->stopCapture(std::move(done)); });
  old.reset();

  const auto bounds = windowBounds(infoOf(windowServer, chosen->windowID));
  const Size windowSize = (bounds ? *bounds : chosen->frame).standardized().size;
  const StreamConfiguration configuration =
      playerConfiguration(windowSize, screenCapture->pixelsPerPoint());
  OwnedStream owned;
  if (auto self = weak.lock()) {
    owned = self->makeOwnedStream(ContentFilter::desktopIndependentWindow(chosen), configuration);
  }
  CaptureStreamRef stream = std::move(owned.stream);
  const uint64_t generation = owned.generation;
  if (!stream) {
    later([session](Capture& self) {
      if (self.inputSession_ != session) return;
      self.stream_.reset();
      self.rebindingWindow_ = false;
    });
    return;
  }

  // Installed and started in one step on the queue, so that a stop() queued meanwhile
  // stops the new stream after its start rather than before.
  auto started = std::make_shared<std::promise<std::optional<PlatformError>>>();
  auto startResult = started->get_future();
  bool installed = false;
  onQueue([&](Capture& self) {
    if (self.inputSession_ != session || !self.capturing()) return;
    installed = true;
    self.stream_ = stream;
    self.streamGeneration_ = generation;
    const int failures = self.recoveryFailures_;
    self.recoveryFailures_ = failures + 1;
    self.nextRecoveryAt_ = startedAt + std::min(std::pow(2.0, failures), kMaximumBackOff);
    self.playerWindowID_ = chosen->windowID;
    self.jianyingWindowSize_ = windowSize;
    self.configuredWindowSize_ = windowSize;
    self.configuredBufferSize_ = bufferSizeOf(configuration);
    self.jianyingStartedAt_ = self.options_.clock();
    self.jianyingLastUsableFrame_.reset();
    self.reportedJianyingFramingWait_ = false;
    self.jianyingFraming_ = JianyingPictureFraming{};
    self.framingBuffer_.reset();
    self.resizeInFlight_ = false;
    self.lastFramingCheck_ = 0;
    self.windowUnavailable_ = false;
    self.windowPresence_.unavailableSince.reset();
    stream->startCapture(
        [started](std::optional<PlatformError> error) { started->set_value(std::move(error)); });
  });
  if (!installed) return;

  const uint32_t windowID = chosen->windowID;
  const auto error = startResult.get();
  stream.reset();
  later([session, generation, windowID, error](Capture& self) {
    if (self.inputSession_ != session || !self.isCurrentGeneration(generation)) return;
    self.rebindingWindow_ = false;
    if (error) {
      self.stream_.reset();
      self.windowUnavailable_ = true;
      return;
    }
    writeDiagnosticLine("VORNE_JIANYING_SOURCE rebound window=" + std::to_string(windowID));
  });
}

void Capture::jianyingFramingStep(double now) {
  if (windowUnavailable_ || resizeInFlight_ || !framingBuffer_ || !framingWindowSize_) return;
  const double interval = jianyingFraming_.confirmed ? kConfirmedFramingInterval : kFramingInterval;
  if (!reached(now, lastFramingCheck_, interval)) return;
  lastFramingCheck_ = now;
  const PixelBufferRef buffer = framingBuffer_;
  const std::optional<Rect> r = jianyingFraming_.observe(
      JianyingPictureFraming::guess(*buffer, framingContentRect_, *framingWindowSize_));
  if (!r) return;
  // The player's picture size is not rounded: the frames carry it truncated.
  const Size picture{buffer->width() * r->width(), buffer->height() * r->height()};
  applyFraming(*r, picture);
  reframingWindow_ = false;
  current_ = buffer;
  if (!reportedFrameAvailable_) {
    reportedFrameAvailable_ = true;
    if (onFrameAvailable) onFrameAvailable();
  }
  sourceBounds_ = Rect(0, 0, buffer->width(), buffer->height());
  lastInputTime_ = framingTime_;
  setSourcePaused(false);
  if (onSourceMessage) onSourceMessage(std::nullopt);
  if (onSourceResolution) onSourceResolution(picture);
  if (onPictureFraming) onPictureFraming(*r);
}

Capture::JianyingSnapshot Capture::jianyingSnapshot() const {
  queue_->requireCurrent("Capture::jianyingSnapshot");
  JianyingSnapshot s;
  s.resizeInFlight = resizeInFlight_;
  s.reframingWindow = reframingWindow_;
  s.rebindingWindow = rebindingWindow_;
  s.hasFramingBuffer = framingBuffer_ != nullptr;
  s.recoveryFailures = recoveryFailures_;
  s.nextRecoveryAt = nextRecoveryAt_;
  s.lastRecoveryCheck = lastRecoveryCheck_;
  s.unavailableSince = windowPresence_.unavailableSince;
  s.lastUsableFrame = jianyingLastUsableFrame_;
  s.stream = stream_.get();
  s.streamGeneration = stream_ ? streamGeneration_ : 0;
  return s;
}

}  // namespace vorne
