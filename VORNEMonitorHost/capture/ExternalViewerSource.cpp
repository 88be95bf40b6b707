// External viewers and clean feeds: Final Cut Pro's viewer window, the full-screen output
// of Premiere Pro and DaVinci Resolve on a display, and Resolve's picture-size hook: the
// start-time window lookup, the Final Cut Pro and Premiere Pro framing steps, the recovery
// after a pause and the Resolve observer.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/ViewerWindow.h"
#include "capture/Capture.h"
#include "capture/DiagnosticNumber.h"
#include "capture/SourceSetup.h"
#include "platform/Diagnostics.h"

namespace vorne {
namespace {

// Thresholds compared against differences of uptimes: a difference that is the threshold
// up to floating-point noise counts as reaching it.
constexpr double kTimeTolerance = 1e-9;
constexpr double kProvisionalNoteDelay = 1.2;
constexpr double kNoPictureDelay = 0.6;
constexpr double kViewerRecoveryInterval = 1;
constexpr double kViewerRecoveryAfterSwitch = 2;
constexpr double kDisplaySwitchDelay = 0.35;
constexpr double kRestoreDisplayDelay = 1.2;
// A full-screen window's edges lie within this many points of the display's.
constexpr double kFullScreenSlack = 2;

const PlatformError kFinalCutViewerGone{"Final Cut Pro 的第二显示器检视器已关闭或移走",
                                        "VORNE.FinalCut code=1"};

const char* const kProvisionalNote =
    "已找到 FCP 检视器，未确认成片边界 · 请将检视器缩放设为「适合」";

bool reached(double now, double since, double delay) {
  return now - since + kTimeTolerance >= delay;
}

// Work for the capture queue from a platform thread. The queue is held only for the post:
// a completion must never become the queue's last owner on a foreign thread for long.
void postTo(const std::weak_ptr<DispatchQueue>& queue, std::function<void()> work) {
  auto target = queue.lock();
  if (!target) return;
  target->async(std::move(work));
  releaseQueue(std::move(target));
}

bool coversDisplay(const Rect& frame, const Rect& display) {
  const Rect f = frame.standardized();
  const Rect d = display.standardized();
  return f.width() > 0 && f.height() > 0 && std::fabs(f.minX() - d.minX()) <= kFullScreenSlack &&
         std::fabs(f.minY() - d.minY()) <= kFullScreenSlack &&
         std::fabs(f.maxX() - d.maxX()) <= kFullScreenSlack &&
         std::fabs(f.maxY() - d.maxY()) <= kFullScreenSlack;
}

// The one window of the owner applications that covers the display, on screen or not;
// none when none or several do.
ShareableWindowRef singleFullScreenWindow(const ShareableContent& content,
                                          const std::set<int32_t>& ownerPIDs,
                                          const Rect& displayFrame) {
  ShareableWindowRef found;
  for (const auto& window : content.windows) {
    if (!window || !window->owningApplication ||
        !ownerPIDs.count(window->owningApplication->processID) ||
        !coversDisplay(window->frame, displayFrame)) {
      continue;
    }
    if (found) return nullptr;
    found = window;
  }
  return found;
}

// Chooses the filter and size once the shareable content is known (or could not be
// fetched); an error only for Final Cut Pro, whose viewer must be found.
std::optional<PlatformError> chooseCleanFeedCapture(
    SourceSetup& setup, MonitorEditor editor, const std::optional<ShareableContent>& content) {
  const bool finalCut = editor == MonitorEditor::finalCut;
  if (!content) {
    if (finalCut) return kFinalCutViewerGone;
    return std::nullopt;  // the display filter at the display size, as set up
  }
  if (finalCut) {
    // Untitled windows count here: the display was named as the source.
    ShareableWindowRef window =
        chooseViewerWindow(content->windows, setup.cleanFeedOwnerPIDs, ViewerKind::finalCutViewer,
                           true, setup.cleanFeedDisplayFrame);
    if (!window) return kFinalCutViewerGone;
    setup.cleanFeedWindow = ContentFilter::desktopIndependentWindow(window);
    setup.filter = setup.cleanFeedWindow;
    setup.configurationSize = window->frame.standardized().size;
    setup.finalCutWindowHeight = window->frame.standardized().height();
    return std::nullopt;
  }
  ShareableWindowRef window =
      singleFullScreenWindow(*content, setup.cleanFeedOwnerPIDs, setup.cleanFeedDisplayFrame);
  if (!window) return std::nullopt;
  setup.cleanFeedWindow = ContentFilter::desktopIndependentWindow(window);
  // Resolve keeps the display filter and holds the window back for its one-time switch.
  if (setup.externalViewerEditor && window->isOnScreen) setup.filter = setup.cleanFeedWindow;
  return std::nullopt;
}

Size roundedPictureSize(const Rect& crop, const PixelBuffer& buffer) {
  return framedPictureSize(crop, buffer.width(), buffer.height());
}

std::string formatPictureSize(Size size) {
  return std::to_string(int64_t(size.width)) + "x" + std::to_string(int64_t(size.height));
}

std::string formatRect(const Rect& r) {
  return "(" + diagnosticNumber(r.origin.x) + ", " + diagnosticNumber(r.origin.y) + ", " +
         diagnosticNumber(r.size.width) + ", " + diagnosticNumber(r.size.height) + ")";
}

}  // namespace

Size framedPictureSize(const Rect& crop, int bufferWidth, int bufferHeight) {
  // Rounded, not truncated: a crop edge a hair inside a pixel boundary keeps the pixel.
  return Size{std::round(crop.width() * bufferWidth), std::round(crop.height() * bufferHeight)};
}

std::string finalCutFormatLine(Size picture) {
  return "VORNE_FCP_FORMAT picture=" + formatPictureSize(picture);
}

void Capture::startCleanFeed(SourceSetup setup, MonitorEditor editor, Completion done) {
  const bool resolve = editor == MonitorEditor::resolve;
  std::weak_ptr<Capture> weak = weak_from_this();
  // The observer is attached on the capture queue once the stream runs.
  Completion started = [weak, resolve, done](std::optional<PlatformError> error) {
    if (!error && resolve) {
      if (auto self = weak.lock()) self->attachPictureObservation();
    }
    done(std::move(error));
  };
  auto pending = std::make_shared<SourceSetup>(std::move(setup));
  screenCapture_->getShareableContent(
      [weak, pending, editor, started](std::optional<ShareableContent> content,
                                       std::optional<PlatformError>) {
        auto self = weak.lock();
        if (!self) return started(PlatformError{"监看已停止", "capture released"});
        if (auto error = chooseCleanFeedCapture(*pending, editor, content)) return started(*error);
        self->openStream(std::move(*pending), started);
      });
}

void Capture::attachPictureObservation() {
  queue_->requireCurrent("Capture::attachPictureObservation");
  if (pictureObservation_ || !stream_) return;
  std::weak_ptr<CaptureStream> stream = stream_;
  // Holds neither the capture nor its queue: the observer's thread must never be where
  // the capture is destroyed (the observer's destructor waits on that thread).
  auto onSize = [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_),
                 stream](Size size) {
    postTo(queue, [weak, stream, size] {
      if (auto self = weak.lock()) self->pictureSizeReported(stream, size);
    });
  };
  pictureObservation_ = std::make_unique<ResolvePictureMetadata::Observation>(
      std::move(onSize), options_.pictureObservation);
  pictureObservation_->start();
}

void Capture::detachPictureObservation() {
  queue_->requireCurrent("Capture::detachPictureObservation");
  auto observation = std::move(pictureObservation_);
  if (!observation) return;
  // Stopped on its own queue before anything else of the capture goes; a size it had
  // already posted finds the stream gone and is dropped.
  observation->stop();
}

void Capture::pictureSizeReported(const std::weak_ptr<CaptureStream>& stream, Size size) {
  if (!isCurrentStream(stream)) return;
  if (pictureSize_ && *pictureSize_ == size) return;
  // Only the frames carry Resolve's size: the crop stays the whole surface.
  pictureSize_ = size;
  pictureChanged_ = true;
}

bool Capture::isCurrentStream(const std::weak_ptr<CaptureStream>& stream) const {
  // Identity by owner, so that a stream that has gone since still compares unequal.
  return !stream.owner_before(stream_) && !stream_.owner_before(stream);
}

void Capture::finalCutFramingStep(double now) {
  if (sourcePaused_ || !finalCutWindowHeight_ || !finalCutFramingBuffer_) return;
  const double interval = finalCutFraming_.confirmed ? 0.2 : 0.08;
  if (now - lastFinalCutFramingCheck_ + kTimeTolerance < interval) return;
  lastFinalCutFramingCheck_ = now;
  const PixelBufferRef buffer = finalCutFramingBuffer_;
  const std::optional<Rect> guess = FinalCutPictureFraming::guess(*buffer, *finalCutWindowHeight_);
  finalCutAwaitingStableFraming_ = guess && finalCutFraming_.differsFromConfirmed(*guess);
  const std::optional<Rect> r = finalCutFraming_.observe(guess);
  if (!r) return noteUnconfirmedFinalCutFraming(now);
  finalCutAwaitingStableFraming_ = false;
  const Size picture = roundedPictureSize(*r, *buffer);
  applyFraming(*r, picture);
  if (onSourceResolution) onSourceResolution(picture);
  if (onPictureFraming) onPictureFraming(*r);
  writeDiagnosticLine(finalCutFormatLine(picture));
}

void Capture::noteUnconfirmedFinalCutFraming(double now) {
  if (pictureSize_ || finalCutReportedProvisional_) return;
  if (!reached(now, cleanFeedStartedAt_, kProvisionalNoteDelay)) return;
  finalCutReportedProvisional_ = true;
  if (onSourceMessage) onSourceMessage(std::string(kProvisionalNote));
}

void Capture::premiereFramingStep(double now) {
  if (!premiereCleanFeed_ || !premiereFramingBuffer_) return;
  if (now - lastPremiereFramingCheck_ + kTimeTolerance < 0.25) return;
  lastPremiereFramingCheck_ = now;
  const PixelBufferRef buffer = premiereFramingBuffer_;
  const std::optional<Rect> r = premiereFraming_.observe(PremierePictureFraming::guess(*buffer));
  if (!r) return;
  const Size picture = roundedPictureSize(*r, *buffer);
  applyFraming(*r, picture);
  if (onSourceResolution) onSourceResolution(picture);
  if (onPictureFraming) onPictureFraming(*r);
  writeDiagnosticLine("VORNE_PREMIERE_FORMAT picture=" + formatPictureSize(picture) +
                      " crop=" + formatRect(*r));
}

void Capture::externalViewerRecoveryStep(double now) {
  if (!cleanFeed_) return;
  if (externalViewerEditor_) return viewerRecoveryStep(now);
  displayRecoveryStep(now);
}

void Capture::viewerRecoveryStep(double now) {
  if (!stream_) return;
  if (!reportedFrameAvailable_ && reached(now, cleanFeedStartedAt_, kNoPictureDelay))
    setSourcePaused(true);
  if (!sourcePaused_ || cleanFeedRecoveryInFlight_ || now + kTimeTolerance < cleanFeedRecoveryAt_)
    return;
  cleanFeedRecoveryAt_ = now + kViewerRecoveryInterval;
  cleanFeedRecoveryInFlight_ = true;
  const Uuid session = inputSession_;
  const std::weak_ptr<CaptureStream> stream = stream_;
  const std::set<int32_t> owners = cleanFeedOwnerPIDs_;
  const Rect displayFrame = cleanFeedDisplayFrame_;
  const ViewerKind kind = *externalViewerEditor_ == MonitorEditor::finalCut
                              ? ViewerKind::finalCutViewer
                              : ViewerKind::cleanFeed;
  const bool allowsUntitled = finalCutAllowsUntitled_;
  screenCapture_->getShareableContent(
      [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_), session, stream,
       owners, displayFrame, kind,
       allowsUntitled](std::optional<ShareableContent> content, std::optional<PlatformError>) {
        ShareableWindowRef chosen;
        if (content)
          chosen = chooseViewerWindow(content->windows, owners, kind, allowsUntitled, displayFrame);
        const bool fetched = content.has_value();
        postTo(queue, [weak, session, stream, chosen, fetched] {
          auto self = weak.lock();
          if (!self || self->inputSession_ != session || !self->isCurrentStream(stream)) return;
          if (!fetched) {
            self->cleanFeedRecoveryInFlight_ = false;
            return;
          }
          self->viewerRecoveryChose(session, stream, chosen);
        });
      });
}

void Capture::viewerRecoveryChose(const Uuid& session, const std::weak_ptr<CaptureStream>& stream,
                                  ShareableWindowRef window) {
  if (!window || !sourcePaused_) {
    cleanFeedRecoveryInFlight_ = false;
    return;
  }
  const uint32_t windowID = window->windowID;
  stream_->updateContentFilter(
      ContentFilter::desktopIndependentWindow(std::move(window)),
      [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_), session, stream,
       windowID](std::optional<PlatformError> error) {
        if (error) writeDiagnosticLine("VORNE_PREMIERE_RECOVER filter error=" + error->description);
        postTo(queue, [weak, session, stream, windowID] {
          if (auto self = weak.lock()) self->viewerRecoverySwitched(session, stream, windowID);
        });
      });
}

void Capture::viewerRecoverySwitched(const Uuid& session,
                                     const std::weak_ptr<CaptureStream>& stream,
                                     uint32_t windowID) {
  if (inputSession_ != session || !isCurrentStream(stream)) return;
  cleanFeedRecoveryInFlight_ = false;
  cleanFeedRecoveryAt_ = options_.clock() + kViewerRecoveryAfterSwitch;
  writeDiagnosticLine(
      "VORNE_EXTERNAL_VIEWER_RECOVER editor=" + std::string(externalViewerEditor_->rawValue()) +
      " window=" + std::to_string(windowID));
}

void Capture::displayRecoveryStep(double now) {
  if (!sourcePaused_ || !stream_) return;
  if (restoreDisplayAt_ && now + kTimeTolerance >= *restoreDisplayAt_ && displayFilter_) {
    restoreDisplayAt_.reset();
    stream_->updateContentFilter(*displayFilter_, [](std::optional<PlatformError>) {});
    return;
  }
  if (recoveryAttempted_ || !cleanFeedWindow_ || !reached(now, pausedAt_, kDisplaySwitchDelay))
    return;
  recoveryAttempted_ = true;
  const std::weak_ptr<CaptureStream> stream = stream_;
  stream_->updateContentFilter(
      *cleanFeedWindow_, [weak = weak_from_this(), queue = std::weak_ptr<DispatchQueue>(queue_),
                          stream](std::optional<PlatformError> error) {
        if (error) return;  // a failed switch changes nothing
        postTo(queue, [weak, stream] {
          auto self = weak.lock();
          if (!self || !self->isCurrentStream(stream) || !self->sourcePaused_) return;
          self->restoreDisplayAt_ = self->options_.clock() + kRestoreDisplayDelay;
        });
      });
}

void Capture::fillExternalViewerSnapshot(Snapshot& s) const {
  s.hasCleanFeedWindow = cleanFeedWindow_.has_value();
  s.recoveryAttempted = recoveryAttempted_;
  s.restoreDisplayAt = restoreDisplayAt_;
  s.cleanFeedRecoveryInFlight = cleanFeedRecoveryInFlight_;
  s.cleanFeedRecoveryAt = cleanFeedRecoveryAt_;
  s.finalCutReportedProvisional = finalCutReportedProvisional_;
  s.hasPictureObservation = pictureObservation_ != nullptr;
  s.pictureChanged = pictureChanged_;
}

}  // namespace vorne
