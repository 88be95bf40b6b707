#include "capture/Capture.h"

#include <cmath>
#include <cstring>

#include "analysis/PictureFraming.h"
#include "encoding/VideoEncoder.h"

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

std::shared_ptr<Capture> Capture::create(std::shared_ptr<ScreenCapture> screenCapture,
                                         Options options) {
  return std::shared_ptr<Capture>(new Capture(std::move(screenCapture), std::move(options)));
}

Capture::Capture(std::shared_ptr<ScreenCapture> screenCapture, Options options)
    : screenCapture_(std::move(screenCapture)),
      options_(std::move(options)),
      queue_(std::make_shared<DispatchQueue>("com.vorne.monitor.capture",
                                             QualityOfService::userInitiated)) {}

Capture::~Capture() {
  // The last reference may go on the capture queue itself (a completion that outlived the
  // host's handle); the timer and encoder go first, then the queue.
  timer_.reset();
  encoder_.reset();
  stream_.reset();
  releaseQueue(std::move(queue_));
}

void Capture::start(MonitorSource source, Completion completion) {
  using Kind = MonitorSource::Input::Kind;
  const auto& input = source.input;
  if (input.kind() == Kind::pattern) {
    queue_->async([weak = weak_from_this(), completion = std::move(completion)] {
      if (auto self = weak.lock()) {
        self->pattern_ = true;
        self->startTimer();
      }
      completion(std::nullopt);
    });
    return;
  }

  ShareableWindowRef window;
  if (auto* w = input.as<MonitorSource::Input::Window>()) window = w->window;
  if (!window) {
    // The editor-specific sources are started by their own code paths.
    queue_->async([completion = std::move(completion)] {
      completion(PlatformError{"不支持的监看来源", "unsupported input"});
    });
    return;
  }

  const Size size{window->frame.width() * 2, window->frame.height() * 2};
  const StreamConfiguration configuration =
      captureStreamConfiguration(size, cleanFeed_, jianyingWindowSize_.has_value());
  std::weak_ptr<Capture> weak = weak_from_this();
  CaptureStreamRef stream = screenCapture_->makeStream(
      ContentFilter::desktopIndependentWindow(window), configuration,
      [weak, queue = queue_](const CaptureStream& stopped, const PlatformError& error) {
        queue->async([weak, stopped = &stopped, error] {
          if (auto self = weak.lock()) self->streamStopped(stopped, error);
        });
      });
  if (!stream) {
    queue_->async([completion = std::move(completion)] {
      completion(PlatformError{"无法创建录屏流", "makeStream"});
    });
    return;
  }
  if (auto error = stream->addOutput(
          *queue_, [weak](const CaptureStream& from, const CaptureSample& sample) {
            if (auto self = weak.lock()) self->intake(from, sample);
          })) {
    queue_->async([completion = std::move(completion), error = *error] { completion(error); });
    return;
  }
  queue_->async([weak, stream, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return completion(PlatformError{"监看已停止", "capture released"});
    self->stream_ = stream;
    const Uuid session = self->inputSession_;
    stream->startCapture([weak, stream, session,
                          completion = std::move(completion)](std::optional<PlatformError> error) {
      auto self = weak.lock();
      if (!self) return completion(error);
      self->queue_->async([weak, stream, session, error, completion] {
        auto self = weak.lock();
        if (!self) return completion(error);
        const bool current = self->stream_ == stream && self->inputSession_ == session;
        if (error) {
          if (current) self->stream_.reset();
          return completion(error);
        }
        if (current) self->startTimer();
        completion(std::nullopt);
      });
    });
  });
}

void Capture::stop(Completion completion) {
  queue_->async([weak = weak_from_this(), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    CaptureStreamRef stream = std::move(self->stream_);
    self->stream_.reset();
    self->inputSession_ = Uuid::random();
    self->timer_.reset();
    self->current_.reset();
    self->pictureSize_.reset();
    self->pictureChanged_ = false;
    self->streaming_ = false;
    self->encoder_.reset();
    if (!stream) return completion(std::nullopt);
    stream->stopCapture(
        [stream, completion](std::optional<PlatformError> error) { completion(error); });
  });
}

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

void Capture::setStreaming(bool enabled, bool continuous) {
  queue_->async([weak = weak_from_this(), enabled, continuous] {
    auto self = weak.lock();
    if (!self) return;
    self->streaming_ = enabled;
    self->continuous_ = enabled && continuous;
    self->mustSendKeyframe_ = true;
    if (!enabled) {
      self->encoder_.reset();
      self->encoderJobs_ = 0;
    }
  });
}

void Capture::setQuality(StreamQuality quality) {
  queue_->async([weak = weak_from_this(), quality] {
    if (auto self = weak.lock()) self->quality_ = quality;
  });
}

void Capture::startTimer() {
  queue_->requireCurrent("Capture::startTimer");
  if (!options_.runsTickTimer) return;
  timer_ = std::make_unique<DispatchTimer>(*queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick(self->options_.clock());
  });
  timer_->schedule(0, kTickInterval, kTickLeeway);
}

void Capture::intake(const CaptureStream& stream, const CaptureSample& sample) {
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
  setSourcePaused(false);
  current_ = buffer;
  if (!reportedFrameAvailable_) {
    reportedFrameAvailable_ = true;
    if (onFrameAvailable) onFrameAvailable();
  }
  sourceBounds_ = Rect(0, 0, buffer->width(), buffer->height());
  lastInputTime_ = sample.presentationTime;
}

void Capture::streamStopped(const CaptureStream* stream, const PlatformError& error) {
  // Only the address is compared: the stopped stream may be gone by now.
  if (!stream_ || stream != stream_.get()) return;
  if (!playerWindowID_) {
    if (onError) onError(error);
    return;
  }
  stream_.reset();
}

void Capture::setSourcePaused(bool paused) {
  if (!cleanFeed_ && !jianyingWindowSize_) return;
  if (sourcePaused_ == paused) return;
  sourcePaused_ = paused;
  if (paused) pausedAt_ = options_.clock();
  if (onSourcePaused) onSourcePaused(paused);
}

void Capture::tick(double now) {
  queue_->requireCurrent("Capture::tick");
  // The Jianying, Final Cut Pro, Premiere Pro and recovery steps come before composing;
  // they do nothing for the sources this capture handles.
  PixelBufferRef image = composeImage(now);
  if (!image) return;
  encode(image, now);
}

PixelBufferRef Capture::composeImage(double now) {
  if (pattern_) {
    // A buffer the encoder has let go of already holds the bars; only the block moves.
    for (auto& buffer : patternBuffers_) {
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
  if (current_) return current_;
  if (sourceBounds_) {
    const int w = static_cast<int>(sourceBounds_->width());
    const int h = static_cast<int>(sourceBounds_->height());
    if (!blackBuffer_ || blackBuffer_->width() != w || blackBuffer_->height() != h) {
      blackBuffer_ = PixelBuffer::make(w, h);
      if (!blackBuffer_) return nullptr;
      uint8_t* bytes = blackBuffer_->mutableBytes();
      for (int y = 0; y < h; ++y) {
        uint8_t* row = bytes + std::size_t(y) * blackBuffer_->bytesPerRow();
        for (int x = 0; x < w; ++x) row[x * 4 + 3] = 255;
      }
    }
    return blackBuffer_;
  }
  return nullptr;
}

void Capture::encode(const PixelBufferRef& image, double now) {
  if (!streaming_) return;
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
  if (auto error = encoder_->encode(image, now, forceKeyframe, encodeRect, completion)) {
    // Not submitted, so no completion will come for it.
    --encoderJobs_;
    streaming_ = false;
    if (onError) onError(encoderFailure(*error));
  }
}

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
    mustSendKeyframe_ = true;
    return;
  }
  if (pictureSize) {
    frame->pictureWidth = static_cast<int>(std::trunc(pictureSize->width));
    frame->pictureHeight = static_cast<int>(std::trunc(pictureSize->height));
  } else {
    frame->pictureWidth.reset();
    frame->pictureHeight.reset();
  }
  onFrame_(std::move(*frame));
}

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
  if (encoder_) {
    s.encoderSize = PixelSize{encoder_->width(), encoder_->height()};
    s.encoderQuality = encoder_->quality();
  }
  s.sourceBounds = sourceBounds_;
  s.crop = crop_;
  s.inputSession = inputSession_;
  return s;
}

}  // namespace vorne
