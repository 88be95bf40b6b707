#include "capture/Capture.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "analysis/PictureFraming.h"
#include "analysis/WindowInfo.h"
#include "capture/SourceSetup.h"
#include "encoding/VideoEncoder.h"
#include "platform/Diagnostics.h"

namespace vorne {
namespace {

constexpr double kTickInterval = 0.033333333;  // 33,333,333 ns
constexpr double kTickLeeway = 0.003;
constexpr double kIdleEncodeInterval = 0.65;
// 0.65 s after an encode counts as idle even when the subtraction rounds just below it.
constexpr double kTimeTolerance = 1e-9;

PlatformError encoderFailure(const EncoderError& error) {
  return PlatformError{error.errorDescription(), "encoder"};
}

const PlatformError kCaptureReleased{"监看已停止", "capture released"};

// Work that must run once: on its queue when it gets there, else wherever it is dropped
// (the queue was gone, or was destroyed with the work still pending).
struct MustRun {
  explicit MustRun(std::function<void()> w) : work(std::move(w)) {}
  ~MustRun() {
    if (work) work();
  }
  // Empties the member before calling, so the destructor finds nothing left to run. Call it at
  // most once: a second call would invoke an empty function.
  void run() { std::exchange(work, nullptr)(); }
  std::function<void()> work;
};

// The work is shared because a std::function has to be copyable. If the queue has already gone,
// the work runs at once on the calling thread, so it must not assume the capture queue in that
// case.
void deliverOn(const std::weak_ptr<DispatchQueue>& queue, std::function<void()> work) {
  auto pending = std::make_shared<MustRun>(std::move(work));
  auto target = queue.lock();
  if (!target) return pending->run();
  target->async([pending] { pending->run(); });
  releaseQueue(std::move(target));
}

// The caller's completion, called once on the capture queue whatever thread reports the
// result; `ifDropped` when every copy is dropped without a result (the queue went first).
Capture::Completion completionOnQueue(const std::shared_ptr<DispatchQueue>& queue,
                                      Capture::Completion completion,
                                      std::optional<PlatformError> ifDropped) {
  // Shared by all copies of the returned callback. The first report takes the completion out under
  // the lock and later ones find it empty. If no report ever came, the destructor answers with
  // ifDropped on whichever thread lets go last.
  struct Once {
    std::mutex mutex;
    Capture::Completion completion;
    std::optional<PlatformError> ifDropped;
    ~Once() {
      if (completion) completion(ifDropped);
    }
  };
  auto once = std::make_shared<Once>();
  once->completion = std::move(completion);
  once->ifDropped = std::move(ifDropped);
  return [once, queue = std::weak_ptr<DispatchQueue>(queue)](std::optional<PlatformError> result) {
    Capture::Completion completion;
    {
      std::lock_guard lock(once->mutex);
      // Taken under the lock but called after it is released, so a completion that calls back into
      // this code cannot deadlock on it.
      completion = std::exchange(once->completion, nullptr);
    }
    if (!completion) return;
    deliverOn(queue, [completion = std::move(completion), result = std::move(result)] {
      completion(result);
    });
  };
}

std::optional<WindowInfo> toWindowInfo(const std::optional<WindowListEntry>& entry) {
  if (!entry) return std::nullopt;
  return WindowInfo{entry->number, entry->ownerPID, entry->isOnScreen, entry->bounds};
}

}  // namespace

StreamConfiguration captureStreamConfiguration(Size size, bool cleanFeed, bool bestResolution) {
  StreamConfiguration configuration;
  const PixelSize fitted = fittedSize(2560, 1600, size.width, size.height);
  configuration.width = fitted.width;
  configuration.height = fitted.height;
  configuration.scalesToFit = true;
  configuration.showsCursor = false;
  configuration.queueDepth = 4;
  configuration.minimumFrameInterval = 1.0 / 30.0;
  configuration.pixelFormat = PixelBuffer::kFormatBGRA;
  configuration.colorSpace = CaptureColorSpace::sRGB;
  configuration.backgroundColor =
      cleanFeed ? CaptureBackground::transparent : CaptureBackground::opaqueBlack;
  configuration.captureResolution =
      bestResolution ? CaptureResolution::best : CaptureResolution::automatic;
  return configuration;
}

std::shared_ptr<Capture> Capture::create(const Platform& platform, Options options) {
  return std::shared_ptr<Capture>(
      new Capture(platform.screenCapture, platform.windowServer, std::move(options)));
}

// Has no window server, so start leaves the player's bounds unset. Both create functions return a
// shared_ptr because the methods rely on weak_from_this, which needs a shared owner.
std::shared_ptr<Capture> Capture::create(std::shared_ptr<ScreenCapture> screenCapture,
                                         Options options) {
  return std::shared_ptr<Capture>(
      new Capture(std::move(screenCapture), nullptr, std::move(options)));
}

Capture::Capture(std::shared_ptr<ScreenCapture> screenCapture,
                 std::shared_ptr<WindowServer> windowServer, Options options)
    : screenCapture_(std::move(screenCapture)),
      windowServer_(std::move(windowServer)),
      options_(std::move(options)),
      queue_(std::make_shared<DispatchQueue>("com.vorne.monitor.capture",
                                             QualityOfService::userInitiated)) {}

Capture::~Capture() {
  // The last reference may go on the capture queue itself (a completion that outlived the
  // host's handle); the timers and encoder go first, then the queue.
  timer_.reset();
  pacingTimer_.reset();
  encoder_.reset();
  stream_.reset();
  releaseQueue(std::move(queue_));
}

void Capture::start(MonitorSource source, Completion completion) {
  Completion done = completionOnQueue(queue_, std::move(completion), kCaptureReleased);
  if (source.input.kind() == MonitorSource::Input::Kind::pattern) {
    queue_->async([weak = weak_from_this(), done] {
      auto self = weak.lock();
      if (!self || self->stopped_) return done(kCaptureReleased);
      self->pattern_ = true;
      self->startTimer();
      done(std::nullopt);
    });
    return;
  }

  SourceFacts facts;
  facts.pixelsPerPoint = screenCapture_->pixelsPerPoint();
  if (const auto* player = source.input.as<MonitorSource::Input::JianyingPlayer>()) {
    if (player->window && windowServer_) {
      facts.playerBounds =
          windowBounds(toWindowInfo(windowServer_->windowInfo(player->window->windowID)));
    }
  }
  auto setup = setUpSource(source, facts);
  if (auto* error = std::get_if<PlatformError>(&setup)) return done(*error);
  if (source.input.as<MonitorSource::Input::CleanFeed>())
    return startCleanFeed(std::move(std::get<SourceSetup>(setup)), source.editor, std::move(done));
  openStream(std::move(std::get<SourceSetup>(setup)), std::move(done));
}

Capture::OwnedStream Capture::makeOwnedStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              PlatformError* error) {
  std::weak_ptr<Capture> weak = weak_from_this();
  const uint64_t generation = streamsMade_.fetch_add(1) + 1;
  // The stream keeps its stop handler for as long as it lives, and a delivery job may keep
  // the stream alive on the capture queue: a strong queue here could be the queue's last
  // reference, dropped on its own thread.
  CaptureStreamRef stream =
      screenCapture_->makeStream(filter, configuration,
                                 [weak, generation, queue = std::weak_ptr<DispatchQueue>(queue_)](
                                     const CaptureStream&, const PlatformError& error) {
                                   auto target = queue.lock();
                                   if (!target) return;
                                   target->async([weak, generation, error] {
                                     if (auto self = weak.lock())
                                       self->streamStopped(generation, error);
                                   });
                                   releaseQueue(std::move(target));
                                 });
  if (!stream) {
    if (error) *error = PlatformError{"无法创建录屏流", "makeStream"};
    return {};
  }
  // A stream made while the timer runs (a player window bound again) reads for its ticks
  // from the start; one made before the timer is aligned when the timer starts.
  {
    std::lock_guard lock(tickScheduleMutex_);
    if (tickSchedule_) stream->alignReads(*tickSchedule_);
  }
  if (options_.pacing == Pacing::content) stream->readOnChange();
  if (auto refused = stream->addOutput(
          *queue_, [weak](const CaptureStream& from, const CaptureSample& sample) {
            if (auto self = weak.lock()) self->intake(from, sample);
          })) {
    if (error) *error = *refused;
    return {};
  }
  return {std::move(stream), generation};
}

void Capture::openStream(SourceSetup setup, Completion done) {
  const StreamConfiguration configuration = captureStreamConfiguration(
      setup.configurationSize, setup.cleanFeed, setup.jianyingWindowSize.has_value());
  std::weak_ptr<Capture> weak = weak_from_this();
  PlatformError error;
  OwnedStream owned = makeOwnedStream(*setup.filter, configuration, &error);
  if (!owned.stream) return done(error);
  CaptureStreamRef stream = std::move(owned.stream);
  const uint64_t generation = owned.generation;
  queue_->async([weak, stream, generation, configuration, setup = std::move(setup),
                 done]() mutable {
    auto self = weak.lock();
    // A stop that came first (while a clean feed's display was looked up) is final.
    if (!self || self->stopped_) return done(kCaptureReleased);
    const Size sourceSize = setup.configurationSize;
    self->adoptSetup(std::move(setup));
    self->stream_ = stream;
    self->streamGeneration_ = generation;
    self->jianyingStartedAt_ = self->options_.clock();
    self->configuredWindowSize_ = self->jianyingWindowSize_;
    self->configuredBufferSize_ = Size{double(configuration.width), double(configuration.height)};
    self->startConfiguration_ = configuration;
    self->startSourceSize_ = sourceSize;
    const Uuid session = self->inputSession_;
    stream->startCapture([weak, stream, session, queue = std::weak_ptr<DispatchQueue>(self->queue_),
                          done](std::optional<PlatformError> error) {
      deliverOn(queue, [weak, stream, session, error, done] {
        auto self = weak.lock();
        if (!self) return done(kCaptureReleased);
        const bool current = self->stream_ == stream && self->inputSession_ == session;
        if (error) {
          if (current) self->stream_.reset();
          return done(error);
        }
        // Stopped while starting: nothing to tick for.
        if (!current) return done(kCaptureReleased);
        self->startTimer();
        self->fitBufferToEncoder();
        done(std::nullopt);
      });
    });
  });
}

void Capture::adoptSetup(SourceSetup setup) {
  queue_->requireCurrent("Capture::adoptSetup");
  cleanFeed_ = setup.cleanFeed;
  jianyingWindowSize_ = setup.jianyingWindowSize;
  playerWindowID_ = setup.playerWindowID;
  playerPID_ = setup.playerPID;
  playerTitle_ = std::move(setup.playerTitle);
  externalViewerEditor_ = setup.externalViewerEditor;
  premiereCleanFeed_ = setup.premiereCleanFeed;
  finalCutWindowHeight_ = setup.finalCutWindowHeight;
  finalCutAllowsUntitled_ = setup.finalCutAllowsUntitled;
  cleanFeedDisplayFrame_ = setup.cleanFeedDisplayFrame;
  cleanFeedOwnerPIDs_ = std::move(setup.cleanFeedOwnerPIDs);
  displayFilter_ = std::move(setup.displayFilter);
  cleanFeedWindow_ = std::move(setup.cleanFeedWindow);
  if (cleanFeed_) cleanFeedStartedAt_ = options_.clock();
}

void Capture::stop(Completion completion) {
  Completion done = completionOnQueue(queue_, std::move(completion), std::nullopt);
  queue_->async([weak = weak_from_this(), done] {
    auto self = weak.lock();
    if (!self) return done(std::nullopt);
    self->stopped_ = true;
    self->detachPictureObservation();
    CaptureStreamRef stream = std::move(self->stream_);
    self->stream_.reset();
    self->inputSession_ = Uuid::random();
    self->timer_.reset();
    self->pacingTimer_.reset();
    self->pacingTimerAt_.reset();
    {
      std::lock_guard lock(self->tickScheduleMutex_);
      self->tickSchedule_.reset();
    }
    self->current_.reset();
    self->framingBuffer_.reset();
    // The framing copies are platform buffers too; they go with the picture.
    self->finalCutFramingBuffer_.reset();
    self->premiereFramingBuffer_.reset();
    self->pictureSize_.reset();
    self->pictureChanged_ = false;
    self->streaming_ = false;
    self->encoder_.reset();
    if (!stream) return done(std::nullopt);
    stream->stopCapture([stream, done](std::optional<PlatformError> error) { done(error); });
  });
}

// Both functions must be set before streaming is enabled: encode calls canEncodeFrame and
// completeEncode calls onFrame without testing for an empty function.
void Capture::setOutput(std::function<void(EncodedFrame)> onFrame,
                        std::function<bool()> canEncodeFrame) {
  queue_->async([weak = weak_from_this(), onFrame = std::move(onFrame),
                 canEncodeFrame = std::move(canEncodeFrame)]() mutable {
    if (auto self = weak.lock()) {
      self->onFrame_ = std::move(onFrame);
      self->canEncodeFrame_ = std::move(canEncodeFrame);
    }
  });
}

// Enabling asks for a keyframe, since a receiver that joins now has no earlier frames to decode
// from. Continuous mode is kept only while streaming is enabled.
void Capture::setStreaming(bool enabled, bool continuous) {
  queue_->async([weak = weak_from_this(), enabled, continuous] {
    auto self = weak.lock();
    if (!self) return;
    self->streaming_ = enabled;
    self->continuous_ = enabled && continuous;
    self->mustSendKeyframe_ = true;
    if (!enabled) {
      // Resetting the count is possible because completeEncode ignores results of a dropped
      // encoder before it decrements; the count cannot fall below zero through them.
      self->encoder_.reset();
      self->encoderJobs_ = 0;
    }
  });
}

void Capture::setQuality(StreamQuality quality) {
  queue_->async([weak = weak_from_this(), quality] {
    auto self = weak.lock();
    if (!self) return;
    self->quality_ = quality;
    self->fitBufferToEncoder();
  });
}

void Capture::fitBufferToEncoder() {
  queue_->requireCurrent("Capture::fitBufferToEncoder");
  // Framing detectors crop the picture (and Premiere and Final Cut Pro measure its size in
  // buffer pixels): those sources keep the buffer they started with.
  if (!stream_ || !startConfiguration_ || bufferFitInFlight_ || jianyingWindowSize_ ||
      premiereCleanFeed_ || finalCutWindowHeight_)
    return;
  const PixelSize fitted{startConfiguration_->width, startConfiguration_->height};
  const PixelSize wanted = encoderBufferSize(fitted, startSourceSize_, quality_);
  const Size size{double(wanted.width), double(wanted.height)};
  if (configuredBufferSize_ == size) return;
  StreamConfiguration configuration = *startConfiguration_;
  configuration.width = wanted.width;
  configuration.height = wanted.height;
  bufferFitInFlight_ = true;
  stream_->updateConfiguration(
      configuration, [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_),
                      generation = streamGeneration_, size](std::optional<PlatformError> error) {
        deliverOn(queue, [weak, generation, size, error] {
          auto self = weak.lock();
          if (!self) return;
          self->bufferFitInFlight_ = false;
          if (!self->isCurrentGeneration(generation)) return;
          if (!error) self->configuredBufferSize_ = size;
          // The quality may have changed meanwhile; a refusal is not asked again.
          if (!error) self->fitBufferToEncoder();
        });
      });
}

void Capture::startTimer() {
  queue_->requireCurrent("Capture::startTimer");
  // With the timer switched off, time advances only when someone calls tick.
  if (!options_.runsTickTimer) return;
  timer_ = std::make_unique<DispatchTimer>(*queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick(self->options_.clock());
  });
  // The stream gets the same interval as the timer, starting from the uptime read just before the
  // timer is scheduled.
  const ReadSchedule schedule{systemUptime(), kTickInterval};
  timer_->schedule(0, kTickInterval, kTickLeeway);
  {
    std::lock_guard lock(tickScheduleMutex_);
    tickSchedule_ = schedule;
  }
  // The stream's own clock would leave the newest picture up to an interval old by the tick.
  if (stream_) stream_->alignReads(schedule);
}

void Capture::intake(const CaptureStream& stream, const CaptureSample& sample) {
  // The address is enough here: the delivering stream is alive for the call.
  if (!stream_ || &stream != stream_.get()) return;
  if (!sample.status) return;
  const FrameStatus status = *sample.status;
  if (status == FrameStatus::blank || status == FrameStatus::suspended ||
      status == FrameStatus::stopped) {
    if (cleanFeed_ || jianyingWindowSize_) {
      setSourcePaused(true);
    } else if (current_) {
      // The tick shows black pictures of the last size until the window is back.
      current_.reset();
      mustSendKeyframe_ = true;
    }
    return;
  }
  if (status != FrameStatus::complete) return;
  const PixelBufferRef& buffer = sample.pixelBuffer;
  if (!buffer) return;
  if (playerWindowID_ && windowUnavailable_) return;
  if (cleanFeed_ && !hasVisibleContent(*buffer)) {
    setSourcePaused(true);
    return;
  }
  if (premiereCleanFeed_) premiereFramingBuffer_ = buffer;
  if (finalCutWindowHeight_) finalCutFramingBuffer_ = buffer;
  if (jianyingWindowSize_ && !playerIntake(sample, buffer)) return;
  setSourcePaused(false);
  current_ = buffer;
  if (!reportedFrameAvailable_) {
    reportedFrameAvailable_ = true;
    if (onFrameAvailable) onFrameAvailable();
  }
  sourceBounds_ = Rect(0, 0, buffer->width(), buffer->height());
  lastInputTime_ = sample.presentationTime;
  // Paced by content, a picture goes out as it arrives rather than at the next tick; the
  // tick's source checks still run at their own pace.
  if (options_.pacing == Pacing::content && capturing()) pacedEncodeNow(options_.clock());
}

void Capture::streamStopped(uint64_t generation, const PlatformError& error) {
  // The stopped stream may be gone by now, and another made in its place.
  if (!isCurrentGeneration(generation)) return;
  // Without a player window the stop is reported as an error. With one, the source is paused and
  // only the stream is given up, so the capture and its timer stay alive.
  if (!playerWindowID_) {
    if (onError) onError(error);
    return;
  }
  pauseJianyingSource("stream stopped: " + error.description, "正在恢复剪映监看信号");
  stream_.reset();
}

// Applies only to clean feeds and the Jianying player. intake calls it for sample after sample, so
// an unchanged value returns early and the callback fires on transitions only; this also keeps
// pausedAt_ at the start of the pause.
void Capture::setSourcePaused(bool paused) {
  if (!cleanFeed_ && !jianyingWindowSize_) return;
  if (sourcePaused_ == paused) return;
  sourcePaused_ = paused;
  if (paused) pausedAt_ = options_.clock();
  if (!paused) restoreDisplayAt_.reset();
  if (onSourcePaused) onSourcePaused(paused);
}

void Capture::tick(double now) {
  queue_->requireCurrent("Capture::tick");
  // Source checks come first, in a fixed order: the player's presence, the framing steps,
  // then the viewer recovery; each does nothing for sources it does not concern.
  jianyingPresenceCheck(now);
  finalCutFramingStep(now);
  premiereFramingStep(now);
  jianyingFramingStep(now);
  externalViewerRecoveryStep(now);
  PixelBufferRef image = composeImage(now);
  if (!image) return;
  if (options_.pacing == Pacing::content) return pacedEncode(image, now);
  encode(image, now);
}

void Capture::pacedEncodeNow(double now) {
  PixelBufferRef image = composeImage(now);
  if (image) pacedEncode(image, now);
}

void Capture::pacedEncode(const PixelBufferRef& image, double now) {
  const bool news = pattern_ || lastInputTime_ != lastPresentation_ || cropChanged_ ||
                    pictureChanged_ || mustSendKeyframe_;
  const ContentPacing::Decision decision = contentPacing_.decide(now, pacingState_, news);
  if (decision.action != ContentPacing::Action::wait) {
    pacingTimerAt_.reset();
    // Flow control and the in-flight limit may still skip it; the news then stays news.
    const double before = lastEncodedAt_;
    encode(image, now);
    if (lastEncodedAt_ != before) pacingState_ = contentPacing_.encoded(now, pacingState_);
    return;
  }
  // Repeats come from the tick; only news that came too soon needs a wake of its own.
  if (!news || !decision.askAgainAt || pacingTimerAt_ == decision.askAgainAt) return;
  if (!pacingTimer_) {
    pacingTimer_ = std::make_unique<DispatchTimer>(*queue_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->capturing()) return;
      self->pacingTimerAt_.reset();
      self->pacedEncodeNow(self->options_.clock());
    });
  }
  pacingTimerAt_ = decision.askAgainAt;
  pacingTimer_->schedule(std::max(0.0, *decision.askAgainAt - now), 0);
}

// The flags stay set until encode actually goes ahead, so a new crop is not lost when a tick is
// skipped because the encoder or receiver is busy.
void Capture::applyFraming(const Rect& crop, Size pictureSize) {
  crop_ = crop;
  cropChanged_ = true;
  mustSendKeyframe_ = true;
  pictureSize_ = pictureSize;
  pictureChanged_ = true;
}

PixelBufferRef Capture::composeImage(double now) {
  if (pattern_) {
    // A buffer the encoder has let go of already holds the bars; only the block moves.
    for (auto& buffer : patternBuffers_) {
      // A count of 1 means only this list holds the buffer, so it can be redrawn without altering
      // a frame still being encoded. A new buffer is added only when all the others are in use.
      if (buffer.use_count() == 1) {
        TestPattern::updateBlock(*buffer, now);
        return buffer;
      }
    }
    auto fresh = PixelBuffer::make(TestPattern::kWidth, TestPattern::kHeight);
    if (!fresh) return nullptr;
    TestPattern::render(*fresh, now);
    patternBuffers_.push_back(fresh);
    return fresh;
  }
  // The same buffer is returned tick after tick until intake replaces or clears it; encode decides
  // whether repeating it is worthwhile.
  if (current_) return current_;
  if (sourceBounds_) {
    const int w = static_cast<int>(sourceBounds_->width());
    const int h = static_cast<int>(sourceBounds_->height());
    // Built again only when the source size changes, so repeated black frames share one buffer.
    if (!blackBuffer_ || blackBuffer_->width() != w || blackBuffer_->height() != h) {
      blackBuffer_ = PixelBuffer::make(w, h);
      if (!blackBuffer_) return nullptr;
      uint8_t* bytes = blackBuffer_->mutableBytes();
      for (int y = 0; y < h; ++y) {
        uint8_t* row = bytes + std::size_t(y) * blackBuffer_->bytesPerRow();
        // Writes only the fourth byte of each BGRA pixel, the alpha, to make it opaque; the colour
        // bytes must already be zero for the result to be black.
        for (int x = 0; x < w; ++x) row[x * 4 + 3] = 255;
      }
    }
    return blackBuffer_;
  }
  return nullptr;
}

void Capture::encode(const PixelBufferRef& image, double now) {
  if (!streaming_) return;
  // A Final Cut Pro viewer streams only a confirmed picture rectangle that is still stable.
  if (finalCutWindowHeight_ && (!pictureSize_ || finalCutAwaitingStableFraming_)) return;
  const auto rect = cropPixelRect(crop_, image->width(), image->height());
  if (!rect) return;
  if (encoderJobs_ > 2) return;
  if (!canEncodeFrame_()) return;

  const PixelSize size = encoderSize(quality_, rect->width, rect->height);
  if (!encoder_ || encoder_->width() != size.width || encoder_->height() != size.height ||
      encoder_->quality() != quality_) {
    EncoderError error;
    auto encoder = options_.makeEncoder
                       ? options_.makeEncoder(size.width, size.height, quality_, &error)
                       : VideoEncoder::create(size.width, size.height, quality_, &error);
    if (!encoder) {
      streaming_ = false;
      if (onError) onError(encoderFailure(error));
      return;
    }
    encoder_ = std::move(encoder);
    encoderJobs_ = 0;
    mustSendKeyframe_ = true;
  }

  const bool changed =
      pattern_ || lastInputTime_ != lastPresentation_ || cropChanged_ || pictureChanged_;
  const bool idle = now - lastEncodedAt_ + kTimeTolerance >= kIdleEncodeInterval;
  if (!(continuous_ || changed || mustSendKeyframe_ || idle)) return;

  const bool forceKeyframe =
      continuous_ ? mustSendKeyframe_ : (mustSendKeyframe_ || (!changed && idle));
  lastPresentation_ = lastInputTime_;
  lastEncodedAt_ = now;
  cropChanged_ = pictureChanged_ = mustSendKeyframe_ = false;
  ++encoderJobs_;

  const std::optional<Size> pictureSize = pictureSize_;
  std::weak_ptr<Capture> weak = weak_from_this();
  const VideoEncoder* identity = encoder_.get();
  // The completion never holds the capture itself, only its queue.
  auto completion = [weak, queue = std::weak_ptr<DispatchQueue>(queue_), identity,
                     pictureSize](VideoEncoder::Outcome outcome) {
    auto target = queue.lock();
    if (!target) return;
    target->async([weak, identity, pictureSize, outcome = std::move(outcome)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (auto* frame = std::get_if<EncodedFrame>(&outcome)) {
        self->completeEncode(identity, pictureSize, frame, false, nullptr);
      } else if (auto* error = std::get_if<EncoderError>(&outcome)) {
        self->completeEncode(identity, pictureSize, nullptr, false, error);
      } else {
        self->completeEncode(identity, pictureSize, nullptr, true, nullptr);
      }
    });
  };
  const Rect encodeRect(rect->x, rect->y, rect->width, rect->height);
  // A reused test-pattern buffer differs from its last encode only in the block's rows.
  std::optional<VideoEncoder::RowRange> changedRows;
  if (pattern_) {
    const int top = TestPattern::kHeight - TestPattern::kBlockBottom - TestPattern::kBlockHeight;
    changedRows = VideoEncoder::RowRange{top, top + TestPattern::kBlockHeight};
  } else if (!changed) {
    // No new picture since the last encode: the buffer is the one encoded then (captured
    // buffers are not redrawn while held), so the encoder may repeat it.
    changedRows = VideoEncoder::RowRange{0, 0};
  }
  if (auto error =
          encoder_->encode(image, now, forceKeyframe, encodeRect, completion, changedRows)) {
    // Not submitted, so no completion will come for it.
    --encoderJobs_;
    streaming_ = false;
    if (onError) onError(encoderFailure(*error));
  }
}

// Expects exactly one of three results: a frame, an error or no frame. Results from an encoder
// that has been replaced are ignored before the job count is touched, because that count now
// belongs to its successor.
void Capture::completeEncode(const VideoEncoder* encoder, std::optional<Size> pictureSize,
                             EncodedFrame* frame, bool noFrame, const EncoderError* error) {
  if (!encoder_ || encoder_.get() != encoder) return;
  --encoderJobs_;
  if (error) {
    streaming_ = false;
    if (onError) onError(encoderFailure(*error));
    return;
  }
  if (noFrame || !frame) {
    // The next frame must not depend on the one that is missing. The flag also lets the next tick
    // encode even if the picture has not changed.
    mustSendKeyframe_ = true;
    return;
  }
  if (pictureSize) {
    // The sizes from the framing steps shown here are already whole numbers, so truncating them
    // loses nothing.
    frame->pictureWidth = static_cast<int>(std::trunc(pictureSize->width));
    frame->pictureHeight = static_cast<int>(std::trunc(pictureSize->height));
  } else {
    frame->pictureWidth.reset();
    frame->pictureHeight.reset();
  }
  onFrame_(std::move(*frame));
}

// Copies the state into a plain value. Running on the capture queue keeps the fields consistent
// with each other, since no other job can change them halfway through.
Capture::Snapshot Capture::snapshot() const {
  queue_->requireCurrent("Capture::snapshot");
  Snapshot s;
  s.hasStream = stream_ != nullptr;
  s.hasTimer = timer_ != nullptr;
  s.hasCurrent = current_ != nullptr;
  s.streaming = streaming_;
  s.continuous = continuous_;
  s.mustSendKeyframe = mustSendKeyframe_;
  s.sourcePaused = sourcePaused_;
  s.encoderJobs = encoderJobs_;
  // Without an encoder its size and quality keep the snapshot's defaults.
  if (encoder_) {
    s.encoderSize = PixelSize{encoder_->width(), encoder_->height()};
    s.encoderQuality = encoder_->quality();
  }
  s.sourceBounds = sourceBounds_;
  s.crop = crop_;
  s.pictureSize = pictureSize_;
  s.lastInputTime = lastInputTime_;
  s.inputSession = inputSession_;
  s.cleanFeed = cleanFeed_;
  s.jianyingWindowSize = jianyingWindowSize_;
  s.playerWindowID = playerWindowID_;
  s.playerPID = playerPID_;
  s.playerTitle = playerTitle_;
  s.windowUnavailable = windowUnavailable_;
  s.configuredWindowSize = configuredWindowSize_;
  s.configuredBufferSize = configuredBufferSize_;
  s.jianyingStartedAt = jianyingStartedAt_;
  s.externalViewerEditor = externalViewerEditor_;
  s.premiereCleanFeed = premiereCleanFeed_;
  s.finalCutWindowHeight = finalCutWindowHeight_;
  s.finalCutAllowsUntitled = finalCutAllowsUntitled_;
  s.finalCutAwaitingStableFraming = finalCutAwaitingStableFraming_;
  s.cleanFeedDisplayFrame = cleanFeedDisplayFrame_;
  s.cleanFeedOwnerPIDs = cleanFeedOwnerPIDs_;
  s.cleanFeedStartedAt = cleanFeedStartedAt_;
  s.hasDisplayFilter = displayFilter_.has_value();
  fillExternalViewerSnapshot(s);
  return s;
}

}  // namespace vorne
