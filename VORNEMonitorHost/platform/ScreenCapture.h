// The screen-capture service: shareable content, content filters, stream configurations
// and capture streams that deliver pictures of one window or one display.
//
// Threads. Completions run exactly once, on a service thread of the backend's own (shared
// by every stream: one slow completion stalls them all), never on the calling thread
// before the call returns; they run even when the stream has been destroyed meanwhile.
// They must not block and should hop to the caller's own queue. Samples are delivered on
// the queue given to addOutput(), one at a time. The stop handler may run on any thread.
//
// Ownership. The caller owns a stream through its shared pointer and identifies it by that
// pointer. A stream holds its output and stop handlers until it is destroyed; handlers
// should hold their owner weakly. Destroying a running stream stops it without a stop
// handler call; no sample is delivered once the destructor has returned, though samples
// already queued on the output queue still run (compare the stream identity).
//
// Pacing. A stream reads on its own clock, at most once per minimumFrameInterval, until
// its consumer hands it a read schedule (alignReads): from then on it reads just ahead
// of the consumer's ticks, so that the picture a tick takes is as young as the stream's
// own read and delivery time allow rather than up to an interval older. A backend that
// cannot align keeps its own clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"
#include "platform/PlatformError.h"
#include "platform/ShareableContent.h"

namespace vorne {

class DispatchQueue;

// What a stream shows: one window on its own (its own pixels, even where other windows
// cover it), or one display limited to the windows of the included applications (no
// windows excepted).
class ContentFilter {
 public:
  struct DesktopIndependentWindow {
    ShareableWindowRef window;
  };
  struct Display {
    ShareableDisplayRef display;
    std::vector<ShareableApplicationRef> includedApplications;
  };

  static ContentFilter desktopIndependentWindow(ShareableWindowRef window) {
    return ContentFilter(DesktopIndependentWindow{std::move(window)});
  }
  static ContentFilter display(ShareableDisplayRef display,
                               std::vector<ShareableApplicationRef> includedApplications) {
    return ContentFilter(Display{std::move(display), std::move(includedApplications)});
  }

  const DesktopIndependentWindow* window() const {
    return std::get_if<DesktopIndependentWindow>(&value_);
  }
  const Display* displayContent() const { return std::get_if<Display>(&value_); }

 private:
  template <class T>
  explicit ContentFilter(T value) : value_(std::move(value)) {}
  std::variant<DesktopIndependentWindow, Display> value_;
};

enum class CaptureColorSpace { sRGB };
enum class CaptureBackground { opaqueBlack, transparent };
enum class CaptureResolution { automatic, best, nominal };

struct StreamConfiguration {
  int width = 1920;  // pixels of every delivered buffer
  int height = 1080;
  bool scalesToFit = true;  // content scaled to fit the buffer, aspect kept, centred
  bool showsCursor = false;
  int queueDepth = 4;  // buffers alive at most; the newest wins
  // Seconds between pictures, at least; on average once the reads are aligned to ticks or
  // follow the content's changes (readOnChange).
  double minimumFrameInterval = 1.0 / 30.0;
  uint32_t pixelFormat = PixelBuffer::kFormatBGRA;
  CaptureColorSpace colorSpace = CaptureColorSpace::sRGB;
  CaptureBackground backgroundColor = CaptureBackground::opaqueBlack;  // outside the content
  CaptureResolution captureResolution = CaptureResolution::automatic;

  bool operator==(const StreamConfiguration&) const = default;
};

// What both backends deliver: BGRA buffers from 1 × 1 to 16384 × 16384, at least one
// buffer in the queue.
inline bool isSupportedConfiguration(const StreamConfiguration& c) {
  return c.width >= 1 && c.height >= 1 && c.width <= 16384 && c.height <= 16384 &&
         c.queueDepth >= 1 && c.minimumFrameInterval >= 0 &&
         c.pixelFormat == PixelBuffer::kFormatBGRA;
}

// A consumer's ticks: `firstTick` + k × `interval` for k = 0, 1, …, in seconds of system
// uptime.
struct ReadSchedule {
  double firstTick = 0;
  double interval = 1.0 / 30.0;

  bool operator==(const ReadSchedule&) const = default;
};

// Which tick an aligned stream reads for next, and when that read starts: the first tick
// still ahead of `now` that lies at least `minimumInterval` after `previousTick` (the
// tick read for last, if any), read `lead` seconds before it, or at once when that moment
// has passed. Ticks are counted by index so that a long-running schedule does not drift.
struct AlignedRead {
  int64_t tick = 0;
  double tickTime = 0;
  double startTime = 0;
};
inline AlignedRead nextAlignedRead(const ReadSchedule& schedule, double now, double lead,
                                   std::optional<int64_t> previousTick, double minimumInterval) {
  const double interval = std::max(schedule.interval, 1e-4);
  // A minimum interval that equals the tick interval but for rounding (1/30 s against a
  // tick of 33,333,333 ns) allows every tick.
  const int64_t step = std::max<int64_t>(1, int64_t(std::ceil(minimumInterval / interval - 1e-6)));
  int64_t tick =
      std::max<int64_t>(0, int64_t(std::floor((now - schedule.firstTick) / interval)) + 1);
  // The division may round a tick at `now` down to it.
  while (schedule.firstTick + double(tick) * interval <= now) ++tick;
  if (previousTick) tick = std::max(tick, *previousTick + step);
  const double tickTime = schedule.firstTick + double(tick) * interval;
  return AlignedRead{tick, tickTime, std::max(now, tickTime - lead)};
}

// The raw values are the capture service's status numbers.
enum class FrameStatus : int {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5
};

struct CaptureSample {
  std::optional<FrameStatus> status;  // absent: the sample carries no status at all
  PixelBufferRef pixelBuffer;         // set for complete samples
  double presentationTime = 0;        // seconds of system uptime
  std::optional<Rect> screenRect;     // the captured content's rect, global points
  std::optional<Rect>
      contentRect;  // where it lies in the buffer, in points (× scaleFactor = pixels)
  std::optional<double> scaleFactor;  // buffer pixels per point
};

class CaptureStream {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;
  using SampleHandler = std::function<void(const CaptureStream&, const CaptureSample&)>;
  using StopHandler = std::function<void(const CaptureStream&, const PlatformError&)>;

  virtual ~CaptureStream() = default;

  // Installs the one screen output; samples run on `queue`, which must outlive the stream.
  // An error means no output was added (e.g. a second output).
  virtual std::optional<PlatformError> addOutput(DispatchQueue& queue, SampleHandler handler) = 0;
  virtual void startCapture(Completion completion) = 0;
  // Idempotent: stopping a stream that is not running completes without error.
  virtual void stopCapture(Completion completion) = 0;
  // Changes apply to the pictures after the completion; on error nothing changed.
  virtual void updateConfiguration(const StreamConfiguration& configuration,
                                   Completion completion) = 0;
  virtual void updateContentFilter(const ContentFilter& filter, Completion completion) = 0;
  // Reads from now on just ahead of `schedule`'s ticks (see Pacing above), at most one read
  // per tick and, on average, no more often than minimumFrameInterval; the schedule holds
  // across stops, restarts and changes of configuration or filter until it is replaced.
  // Applies once it reaches the stream's thread; backends that cannot align ignore it.
  virtual void alignReads(const ReadSchedule& schedule) { (void)schedule; }
  // Reads also as soon as the content reports a change (a window's damage), on average no
  // more often than minimumFrameInterval (two may come within one interval, so that content
  // drawn at that rate is read as it is drawn, whatever its phase). The aligned reads then
  // only catch what no report announced: they read once no change has been reported for
  // 100 ms, and never in place of a reported one. Holds like the schedule; backends without
  // change reports ignore it.
  virtual void readOnChange() {}
};

using CaptureStreamRef = std::shared_ptr<CaptureStream>;

class ScreenCapture {
 public:
  using ContentCompletion =
      std::function<void(std::optional<ShareableContent>, std::optional<PlatformError>)>;

  virtual ~ScreenCapture() = default;

  // Desktop windows (backgrounds, docks) are left out; windows that are not on screen are
  // included. Exactly one of the two results is set.
  virtual void getShareableContent(ContentCompletion completion) = 0;
  // `stopped` reports a stream that the system stopped (its window closed, the display
  // server went away); it is not called for stops the caller asked for.
  virtual CaptureStreamRef makeStream(const ContentFilter& filter,
                                      const StreamConfiguration& configuration,
                                      CaptureStream::StopHandler stopped) = 0;
  // Pixels per point of the desktop (its scale; 1 unless the desktop is scaled up). Windows
  // and displays are measured in points; a capture that wants a window's own pixels asks
  // for its size times this.
  virtual double pixelsPerPoint() const { return 1; }
};

}  // namespace vorne
