// Reads one picture of a window (its own pixels through XComposite, even where covered)
// or of a RandR monitor (the included applications' windows in stacking order on the
// background) with MIT-SHM, into a buffer of exactly the configured size, the content
// scaled to fit with libyuv. Internal to platform/x11.
//
// Thread: one at a time (the owner's thread); holds X resources until reset() or its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/CaptureLayout.h"
#include "platform/ScreenCapture.h"
#include "platform/x11/X11Desktop.h"

namespace vorne::x11 {

class ShmSegment;
class ShmBufferPool;

class X11FrameGrabber {
 public:
  struct Result {
    enum class Kind {
      picture,  // sample is complete, with its buffer and attachments
      status,   // sample carries a status only: blank, suspended, or idle (unchanged)
      skipped,  // no buffer was free; nothing read
      gone,     // the window or monitor no longer exists; error says so
    };
    Kind kind = Kind::skipped;
    CaptureSample sample;
    PlatformError error;
  };
  // Called when every buffer of the pool is still held, to let go of one (the owner's
  // stale, undelivered picture); the grab is skipped when that frees none.
  using MakeRoom = std::function<void()>;

  explicit X11FrameGrabber(std::shared_ptr<XcbConnection> connection);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  // Buffers come from a pool of queue-depth shared-memory buffers of the configured size,
  // so that a window that fills the buffer 1:1 is read straight into it.
  Result grab(const ContentFilter& filter, const StreamConfiguration& configuration,
              const MakeRoom& makeRoom = {});

  // Whether the filter's window or monitor exists now.
  bool targetExists(const ContentFilter& filter);

  // Undoes the redirections of the windows that still exist and frees the shared memory.
  void reset();

 private:
  struct Lease;
  std::optional<Lease> lease(const StreamConfiguration& configuration, const MakeRoom& makeRoom);
  Result grabWindow(uint32_t id, const StreamConfiguration& configuration,
                    const MakeRoom& makeRoom);
  Result grabDisplay(const ContentFilter::Display& content,
                     const StreamConfiguration& configuration, const MakeRoom& makeRoom);
  const X11Monitor* findMonitor(uint32_t id, bool refresh);
  void watchDamage(uint32_t window);
  void forgetWatch();
  void redirect(uint32_t window);
  uint8_t* stagingFor(std::size_t bytes);
  // The window's own pixels of a rectangle (window coordinates), into the staging segment
  // or the given one; false when the window cannot be read now.
  bool readWindow(uint32_t window, int x, int y, int width, int height);
  bool readWindowInto(uint32_t window, int x, int y, int width, int height, uint32_t segment);
  Result picture(PixelBufferRef buffer, const CaptureLayout& layout, Rect screenRect);
  static Result connectionBroken();
  void forgetDestroyedWindows();

  std::shared_ptr<XcbConnection> x_;
  X11Desktop desktop_;
  std::shared_ptr<ShmBufferPool> pool_;
  std::unique_ptr<ShmSegment> staging_;
  uint32_t damage_ = 0;  // watches damageWindow_; mustRead_ until its first picture
  uint32_t damageWindow_ = 0;
  bool mustRead_ = true;
  uint32_t ownedWindow_ = 0;  // the captured window and the process id it had first
  std::optional<uint32_t> ownerPID_;
  uint32_t sizedWindow_ = 0;  // the window whose size was last read, and that size
  int sizedWidth_ = 0;
  int sizedHeight_ = 0;
  std::vector<uint8_t> canvas_;
  std::set<uint32_t> redirected_;  // by us, and not destroyed since
  uint64_t destroyListener_ = 0;
  uint32_t destroyedWindow_ = 0;  // the captured window, once destroyed
  std::vector<X11Monitor> monitors_;
  double monitorsReadAt_ = -1;
};

}  // namespace vorne::x11
