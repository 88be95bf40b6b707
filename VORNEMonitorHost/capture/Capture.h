// Capture turns one MonitorSource into a sequence of encoded H.264 frames. The host makes
// a new Capture for every source it binds, sets the callbacks, calls start(), switches
// streaming on and off as a client comes and goes, and finally calls stop(). A Capture is
// never restarted.
//
// Thread: every piece of state below lives on the capture queue. The sample intake, the
// 30 Hz tick, encoder completions and the control operations all run there, one at a
// time; every callback is invoked there. start() and stop() may be called from any other
// thread and report through completions that also run on the capture queue, never on a
// thread of the platform's. Each completion runs exactly once: when the Capture is released
// before it could run on the queue, it runs on the thread that let go of the queue (start
// then reports an error). Callbacks must not call start() or stop() synchronously, and must
// not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/JianyingPictureFraming.h"
#include "analysis/JianyingWindowPresence.h"
#include "analysis/PremierePictureFraming.h"
#include "capture/ContentPacing.h"
#include "capture/FrameComposition.h"
#include "editors/MonitorSource.h"
#include "encoding/EncodedFrame.h"
#include "encoding/EncoderError.h"
#include "encoding/StreamQuality.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"
#include "platform/Platform.h"
#include "platform/PlatformError.h"
#include "platform/ScreenCapture.h"
#include "platform/Uuid.h"
#include "platform/WindowServer.h"
#include "resolve/ResolvePictureMetadata.h"

namespace vorne {

class VideoEncoder;
struct SourceSetup;

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  // Makes the encoder for a size and level; nothing with `error` set when it cannot.
  using EncoderFactory = std::function<std::shared_ptr<VideoEncoder>(
      int width, int height, StreamQuality quality, EncoderError* error)>;
  struct Options {
    Clock clock = systemUptimeClock();
    EncoderFactory makeEncoder;  // empty: the x264 encoder
    // Off in tests that call tick() themselves.
    bool runsTickTimer = true;
    // tick: every tick encodes. content: each new picture is encoded as it arrives (at most
    // 30 a second); the tick only repeats the last one after 100 ms without a new one.
    Pacing pacing = Pacing::tick;
    // Where a Resolve source finds Resolve's scripting tool and the picture-size script.
    ResolvePictureMetadata::ObservationOptions pictureObservation;
  };

  using Completion = std::function<void(std::optional<PlatformError>)>;

  // The window server answers where the Jianying player window is; without one the
  // window's frame from the content snapshot is used.
  static std::shared_ptr<Capture> create(const Platform& platform, Options options);
  static std::shared_ptr<Capture> create(std::shared_ptr<ScreenCapture> screenCapture,
                                         Options options);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Set before start().
  std::function<void()> onFrameAvailable;  // once, at the first accepted picture
  std::function<void(bool paused)> onSourcePaused;
  std::function<void(Rect normalised)> onPictureFraming;
  std::function<void(std::optional<std::string>)> onSourceMessage;
  std::function<void(Size pixels)> onSourceResolution;
  // An error that ends this capture's usefulness; after an encode error streaming is off.
  std::function<void(PlatformError)> onError;

  // Fails with a user-facing error when the source cannot be captured; a failed start
  // leaves no stream and no timer.
  void start(MonitorSource source, Completion completion);
  // Reports the stream's stop error, if any; the capture is reset either way.
  void stop(Completion completion);

  // Enqueued on the capture queue.
  void setOutput(std::function<void(EncodedFrame)> onFrame, std::function<bool()> canEncodeFrame);
  void setStreaming(bool enabled, bool continuous);
  void setQuality(StreamQuality quality);

  // One pass of the periodic work; on the capture queue only.
  void tick(double now);

  DispatchQueue& queue() { return *queue_; }

  // A snapshot of the state, for tests; on the capture queue only.
  struct Snapshot {
    bool hasStream = false;
    bool hasTimer = false;
    bool hasCurrent = false;
    bool streaming = false;
    bool continuous = false;
    bool mustSendKeyframe = false;
    bool sourcePaused = false;
    int encoderJobs = 0;
    std::optional<PixelSize> encoderSize;
    std::optional<StreamQuality> encoderQuality;
    std::optional<Rect> sourceBounds;
    Rect crop;
    std::optional<Size> pictureSize;
    std::optional<double> lastInputTime;  // of the newest accepted picture
    Uuid inputSession;
    // What start() recorded about the source.
    bool cleanFeed = false;
    std::optional<Size> jianyingWindowSize;
    std::optional<uint32_t> playerWindowID;
    std::optional<int32_t> playerPID;
    std::string playerTitle;
    bool windowUnavailable = false;
    std::optional<Size> configuredWindowSize;
    std::optional<Size> configuredBufferSize;
    double jianyingStartedAt = 0;
    std::optional<MonitorEditor> externalViewerEditor;
    bool premiereCleanFeed = false;
    std::optional<double> finalCutWindowHeight;
    bool finalCutAllowsUntitled = false;
    bool finalCutAwaitingStableFraming = false;
    Rect cleanFeedDisplayFrame;
    std::set<int32_t> cleanFeedOwnerPIDs;
    double cleanFeedStartedAt = 0;
    bool hasDisplayFilter = false;
    // External viewers and clean feeds.
    bool hasCleanFeedWindow = false;
    bool recoveryAttempted = false;
    std::optional<double> restoreDisplayAt;
    bool cleanFeedRecoveryInFlight = false;
    double cleanFeedRecoveryAt = 0;
    bool finalCutReportedProvisional = false;
    bool hasPictureObservation = false;
    bool pictureChanged = false;
  };
  Snapshot snapshot() const;

  // ---- Jianying player source (JianyingSource.cpp) ----
  // What the player source is doing, for tests; on the capture queue only.
  struct JianyingSnapshot {
    bool resizeInFlight = false;
    bool reframingWindow = false;
    bool rebindingWindow = false;
    bool hasFramingBuffer = false;
    int recoveryFailures = 0;
    double nextRecoveryAt = 0;
    double lastRecoveryCheck = 0;
    std::optional<double> unavailableSince;
    std::optional<double> lastUsableFrame;
    const CaptureStream* stream = nullptr;  // whether there is one; not an identity
    uint64_t streamGeneration = 0;          // which one; 0 when there is none
  };
  JianyingSnapshot jianyingSnapshot() const;
  // ---- end of the Jianying player source ----

 private:
  Capture(std::shared_ptr<ScreenCapture> screenCapture, std::shared_ptr<WindowServer> windowServer,
          Options options);

  void openStream(SourceSetup setup, Completion completion);
  void adoptSetup(SourceSetup setup);
  void intake(const CaptureStream& stream, const CaptureSample& sample);
  void streamStopped(uint64_t generation, const PlatformError& error);
  void setSourcePaused(bool paused);
  void startTimer();
  // Sources whose whole picture is encoded: the buffer shrinks to what the encoder takes at
  // the current quality (and grows back), so that the picture is scaled once.
  void fitBufferToEncoder();
  void applyFraming(const Rect& crop, Size pictureSize);
  PixelBufferRef composeImage(double now);
  void encode(const PixelBufferRef& image, double now);
  // Content pacing: encodes now if the pacing allows, else asks again when it says.
  void pacedEncode(const PixelBufferRef& image, double now);
  void pacedEncodeNow(double now);
  void completeEncode(const VideoEncoder* encoder, std::optional<Size> pictureSize,
                      EncodedFrame* frame, bool noFrame, const EncoderError* error);
  void fail(PlatformError error);
  // A stream whose samples and system stop come back to this capture, with the generation
  // it is installed under; no stream, with the reason in `error`, when it cannot be made or
  // given its output.
  struct OwnedStream {
    CaptureStreamRef stream;
    uint64_t generation = 0;
  };
  OwnedStream makeOwnedStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              PlatformError* error = nullptr);
  // Whether a completion of the stream made as `generation` is about the current stream.
  // An address would not do: a stream freed and made again may land on the same one.
  bool isCurrentGeneration(uint64_t generation) const {
    return stream_ && streamGeneration_ == generation;
  }

  // ---- External viewers and clean feeds (ExternalViewerSource.cpp) ----
  // Start of a clean feed: the shareable-content lookup for the editor's full-screen
  // window, then the stream; a Resolve source then attaches its picture-size observer.
  void startCleanFeed(SourceSetup setup, MonitorEditor editor, Completion done);
  void attachPictureObservation();
  void detachPictureObservation();
  void pictureSizeReported(const std::weak_ptr<CaptureStream>& stream, Size size);
  void finalCutFramingStep(double now);
  void noteUnconfirmedFinalCutFraming(double now);
  void premiereFramingStep(double now);
  void externalViewerRecoveryStep(double now);
  void viewerRecoveryStep(double now);
  void displayRecoveryStep(double now);
  void viewerRecoveryChose(const Uuid& session, const std::weak_ptr<CaptureStream>& stream,
                           ShareableWindowRef window);
  void viewerRecoverySwitched(const Uuid& session, const std::weak_ptr<CaptureStream>& stream,
                              uint32_t windowID);
  bool isCurrentStream(const std::weak_ptr<CaptureStream>& stream) const;
  void fillExternalViewerSnapshot(Snapshot& snapshot) const;

  bool finalCutReportedProvisional_ = false;
  double cleanFeedRecoveryAt_ = 0;
  bool cleanFeedRecoveryInFlight_ = false;
  std::optional<ContentFilter> cleanFeedWindow_;
  bool recoveryAttempted_ = false;
  std::optional<double> restoreDisplayAt_;
  std::unique_ptr<ResolvePictureMetadata::Observation> pictureObservation_;
  // ---- end of external viewers and clean feeds ----

  // ---- Jianying player source (JianyingSource.cpp) ----
  // False when the player intake keeps the buffer from becoming `current`.
  bool playerIntake(const CaptureSample& sample, const PixelBufferRef& buffer);
  void requestPlayerResize(double width, double height, double scale);
  void completePlayerResize(uint64_t generation, const Uuid& session, Size windowSize,
                            Size bufferSize, std::optional<PlatformError> error);
  void pauseJianyingSource(const std::string& reason, const std::string& message);
  void jianyingPresenceCheck(double now);
  void jianyingFramingStep(double now);
  // Runs on a thread of its own; re-enters the capture queue for every change.
  static void rebindPlayer(std::weak_ptr<Capture> weak, int32_t pid, uint32_t oldWindowID,
                           Uuid session, double startedAt);
  // False once stop() has run (tests that drive the tick by hand have no timer).
  bool capturing() const { return timer_ != nullptr || !options_.runsTickTimer; }
  // ---- end of the Jianying player source ----

  const std::shared_ptr<ScreenCapture> screenCapture_;
  const std::shared_ptr<WindowServer> windowServer_;
  const Options options_;
  std::shared_ptr<DispatchQueue> queue_;

  // Owned by the capture queue.
  std::function<void(EncodedFrame)> onFrame_ = [](EncodedFrame) {};
  std::function<bool()> canEncodeFrame_ = [] { return true; };
  CaptureStreamRef stream_;
  uint64_t streamGeneration_ = 0;  // of stream_, set with it
  // Counts streams made; they are also made off the queue (a rebind).
  std::atomic<uint64_t> streamsMade_{0};
  std::unique_ptr<DispatchTimer> timer_;
  ContentPacing contentPacing_;
  ContentPacing::State pacingState_;
  // Content pacing's one-shot wake for news that came too soon after the last encode.
  std::unique_ptr<DispatchTimer> pacingTimer_;
  std::optional<double> pacingTimerAt_;
  // The running timer's ticks, which every stream reads just ahead of. Guarded by its mutex
  // rather than the queue: streams are also made off the queue.
  mutable std::mutex tickScheduleMutex_;
  std::optional<ReadSchedule> tickSchedule_;
  PixelBufferRef current_;
  std::optional<Rect> sourceBounds_;
  bool pattern_ = false;
  bool stopped_ = false;  // set by stop(); a start still under way then installs nothing
  bool streaming_ = false;
  bool continuous_ = false;
  bool cleanFeed_ = false;  // clean feeds and viewers: pauses tracked, transparent background
  std::optional<MonitorEditor> externalViewerEditor_;
  bool premiereCleanFeed_ = false;
  std::optional<double> finalCutWindowHeight_;  // points; marks a Final Cut Pro source
  PremierePictureFraming finalCutFraming_;
  PixelBufferRef finalCutFramingBuffer_;
  double lastFinalCutFramingCheck_ = 0;
  bool finalCutAwaitingStableFraming_ = false;
  PremierePictureFraming premiereFraming_;
  PixelBufferRef premiereFramingBuffer_;
  double lastPremiereFramingCheck_ = 0;
  Rect cleanFeedDisplayFrame_;
  bool finalCutAllowsUntitled_ = false;
  std::set<int32_t> cleanFeedOwnerPIDs_;
  double cleanFeedStartedAt_ = 0;
  std::optional<ContentFilter> displayFilter_;
  // Jianying's player window; jianyingWindowSize_ marks the source.
  std::optional<Size> jianyingWindowSize_;  // points
  JianyingPictureFraming jianyingFraming_;
  double lastFramingCheck_ = 0;
  std::optional<Size> configuredWindowSize_;
  std::optional<Size> configuredBufferSize_;
  // The configuration a stream started with and the source size it was fitted from, for
  // fitBufferToEncoder(); one change of the buffer at a time.
  std::optional<StreamConfiguration> startConfiguration_;
  Size startSourceSize_;
  bool bufferFitInFlight_ = false;
  bool resizeInFlight_ = false;
  bool reframingWindow_ = false;
  PixelBufferRef framingBuffer_;
  std::optional<Size> framingWindowSize_;
  std::optional<Rect> framingContentRect_;  // pixels
  double framingTime_ = 0;
  std::optional<uint32_t> playerWindowID_;
  std::optional<int32_t> playerPID_;
  std::string playerTitle_;
  bool windowUnavailable_ = false;
  double jianyingStartedAt_ = 0;
  std::optional<double> jianyingLastUsableFrame_;
  bool reportedFrameAvailable_ = false;
  bool sourcePaused_ = false;
  double pausedAt_ = 0;
  StreamQuality quality_ = StreamQuality::balanced;
  Rect crop_{0, 0, 1, 1};
  std::shared_ptr<VideoEncoder> encoder_;
  int encoderJobs_ = 0;
  double lastEncodedAt_ = 0;
  bool mustSendKeyframe_ = true;
  bool cropChanged_ = false;
  std::optional<double> lastPresentation_;
  std::optional<double> lastInputTime_;
  std::optional<Size> pictureSize_;
  bool pictureChanged_ = false;
  Uuid inputSession_ = Uuid::random();
  // ---- Jianying player source (JianyingSource.cpp) ----
  double lastResizeRequest_ = 0;
  bool rebindingWindow_ = false;
  double lastWindowCheck_ = 0;
  double lastRecoveryCheck_ = 0;
  int recoveryFailures_ = 0;
  double nextRecoveryAt_ = 0;  // no pause for missing pictures and no rebind before this
  JianyingWindowPresence windowPresence_;
  bool reportedJianyingFramingWait_ = false;
  // ---- end of the Jianying player source ----
  // Reused while nobody else holds them: test-pattern pictures and the black picture.
  std::vector<PixelBufferRef> patternBuffers_;
  PixelBufferRef blackBuffer_;
};

// The picture size a Final Cut Pro or Premiere Pro framing reports for a crop of a buffer:
// whole pixels, halves away from zero.
Size framedPictureSize(const Rect& crop, int bufferWidth, int bufferHeight);
// The line a confirmed Final Cut Pro framing writes.
std::string finalCutFormatLine(Size picture);

// The stream configuration every capture uses, for a size in points or pixels.
StreamConfiguration captureStreamConfiguration(Size size, bool cleanFeed, bool bestResolution);

}  // namespace vorne
