// Reads one picture of a window (its own pixels through XComposite, even where covered)
// or of a RandR monitor (the included applications' windows in stacking order on the
// background) with MIT-SHM, into a buffer of exactly the configured size, the content
// scaled to fit: shrunk by the X server (RENDER) straight into the buffer where it can, so
// that a large window never passes through a copy of its own size here; else read whole
// and scaled with libyuv. Internal to platform/x11.
//
// Thread: one at a time (the owner's thread); holds X resources until reset() or its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <xcb/shm.h>

#include "platform/CaptureLayout.h"
#include "platform/ScreenCapture.h"
#include "platform/x11/X11Desktop.h"

namespace vorne::x11 {

class ShmSegment;
class ShmBufferPool;

// Reads windows' own pixels through XComposite into shared memory: the pool's segment of a
// buffer, or a staging segment of its own. Knows nothing of what the windows are doing.
class X11WindowPixels {
 public:
  X11WindowPixels(std::shared_ptr<XcbConnection> connection, uint64_t destroyListener);
  ~X11WindowPixels();

  // Sends the requests for a rectangle (window coordinates) of the window's pixels into
  // `segment`, or into staging() when 0; nothing when there is no staging memory. The
  // answer comes with the caller's next round trip: finish() or discard() it.
  std::optional<xcb_shm_get_image_cookie_t> request(uint32_t window, int x, int y, int width,
                                                    int height, uint32_t segment = 0);
  // Whether the pixels arrived; false when the window could not be read (unmapped
  // meanwhile, say).
  bool finish(xcb_shm_get_image_cookie_t cookie);
  void discard(std::optional<xcb_shm_get_image_cookie_t>& cookie);
  // request(), one round trip, finish().
  bool read(uint32_t window, int x, int y, int width, int height, uint32_t segment = 0);
  // What the last read into staging left there, `width` pixels a row.
  const uint8_t* staging() const;

  // A read the X server scales: finish() or discard() it like request()'s.
  struct ScaledRead {
    xcb_shm_get_image_cookie_t image;
    xcb_void_cookie_t named;  // the window's pixmap; fails when it cannot be read
  };
  // Whether the server can scale `source` (pixels of a window of `depth`) into `layout`:
  // RENDER with a format for the depth, shrinking (never enlarging) by at most 2:1 (bilinear, which
  // averages 2 × 2 pixels exactly at 2:1; beyond that it would skip pixels).
  bool canScale(int depth, const PixelRect& source, const CaptureLayout& layout) const;
  // Sends the requests for the window's `source` rectangle scaled into `layout`'s place in
  // a bufferWidth × bufferHeight picture, the rest filled with `background` (ARGB), read
  // into `segment`. Alpha comes out right: 255 for a window without alpha.
  ScaledRead requestScaled(uint32_t window, int depth, const PixelRect& source,
                           const CaptureLayout& layout, int bufferWidth, int bufferHeight,
                           uint32_t background, uint32_t segment);
  bool finish(const ScaledRead& read);
  void discard(const ScaledRead& read);

  void forget(uint32_t window);  // destroyed: its redirection went with it
  // Undoes the redirections of the windows that still exist and frees the staging memory.
  void reset();

 private:
  void redirect(uint32_t window);
  bool ensureStaging(std::size_t bytes);
  void releaseCanvas();

  std::shared_ptr<XcbConnection> x_;
  uint64_t destroyListener_;
  std::unique_ptr<ShmSegment> staging_;
  // The server-side picture that scaled reads are drawn into, of the buffers' size.
  uint32_t canvasPixmap_ = 0;
  uint32_t canvasPicture_ = 0;
  int canvasWidth_ = 0;
  int canvasHeight_ = 0;
  std::set<uint32_t> redirected_;  // by us, and not destroyed since
};

// What the grabber remembers of the captured window between pictures: whether it has
// changed (Damage), the size of its last picture, and the owner it had at first.
class X11WindowWatch {
 public:
  explicit X11WindowWatch(std::shared_ptr<XcbConnection> connection);

  // Starts watching `window` (no-op when it is watched); the next picture must be read.
  void watch(uint32_t window);
  // Whether the window changed since its last picture (or has none yet); the damage is
  // taken, so a caller that cannot read now calls mustRead().
  bool takeChange();
  // Takes damage reported since the last look and re-arms the report, so that damage
  // after this call is reported again; the next picture must then be read. False when
  // nothing new was reported (or the window is not watched yet).
  bool takeFreshDamage();
  void mustRead() { mustRead_ = true; }
  void read() { mustRead_ = false; }
  // Re-arms the damage report before the pixels are read, so changes during the read
  // count for the next picture.
  void subtractDamage();

  // The size of the window's last picture, when there was one.
  std::optional<std::pair<int, int>> lastSize(uint32_t window) const;
  void noteSize(uint32_t window, int width, int height, int depth);
  // The depth of the window whose size was noted last.
  int lastDepth() const { return sizedDepth_; }
  // The process id the window had when its capture began (recorded on the first call for
  // a window).
  std::optional<uint32_t> owner(uint32_t window, std::optional<uint32_t> pid);

  // Whether `window`, the captured window, was destroyed.
  bool wasDestroyed(uint32_t window) const { return window != 0 && window == destroyed_; }
  void forget(uint32_t window);  // destroyed
  void reset();

 private:
  std::shared_ptr<XcbConnection> x_;
  uint32_t damage_ = 0;  // watches damageWindow_; mustRead_ until its first picture
  uint32_t damageWindow_ = 0;
  bool mustRead_ = true;
  uint32_t ownedWindow_ = 0;  // the captured window and the process id it had first
  std::optional<uint32_t> ownerPID_;
  uint32_t sizedWindow_ = 0;  // the window whose size was last read, and that size
  int sizedWidth_ = 0;
  int sizedHeight_ = 0;
  int sizedDepth_ = 0;
  uint32_t destroyed_ = 0;  // the captured window, once destroyed
};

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

  // Whether the window being captured reported damage since the last look (see
  // X11WindowWatch::takeFreshDamage); false for monitors and without Damage.
  bool takeFreshDamage() { return watch_.takeFreshDamage(); }

  // Whether the filter's window or monitor exists now.
  bool targetExists(const ContentFilter& filter);

  // Undoes the redirections of the windows that still exist and frees the shared memory.
  void reset();

 private:
  struct Lease;
  struct WindowQuery;
  std::optional<Lease> lease(const StreamConfiguration& configuration, const MakeRoom& makeRoom);
  Result grabWindow(uint32_t id, const StreamConfiguration& configuration,
                    const MakeRoom& makeRoom);
  Result grabDisplay(const ContentFilter::Display& content,
                     const StreamConfiguration& configuration, const MakeRoom& makeRoom);
  WindowQuery requestWindowState(uint32_t id);
  const X11Monitor* findMonitor(uint32_t id, bool refresh);
  // `compared`: sameAsLast() has been asked already.
  Result picture(PixelBufferRef buffer, const CaptureLayout& layout, Rect screenRect,
                 bool compared = false);
  static constexpr uint32_t kAllBits = 0xFFFFFFFFu;
  static constexpr uint32_t kColourBits = 0x00FFFFFFu;  // BGRX read of an opaque window
  bool sameAsLast(const PixelBuffer& buffer, const CaptureLayout& layout, Rect screenRect,
                  uint32_t mask) const;
  Result unchanged(const CaptureLayout& layout, Rect screenRect);
  static Result connectionBroken();
  static Result windowGone(uint32_t id);
  void forgetDestroyedWindows();

  std::shared_ptr<XcbConnection> x_;
  X11Desktop desktop_;
  uint64_t destroyListener_ = 0;
  std::shared_ptr<ShmBufferPool> pool_;
  X11WindowPixels pixels_;
  X11WindowWatch watch_;
  std::vector<uint8_t> canvas_;
  std::vector<X11Monitor> monitors_;
  double monitorsReadAt_ = -1;
  // The last picture handed out, while its consumer still holds it (a buffer back in the
  // pool may be overwritten): a new read with the same pixels and placement is reported as
  // idle, as if nothing had been drawn. Editors repaint a paused picture all the same.
  std::weak_ptr<PixelBuffer> lastPicture_;
  CaptureLayout lastLayout_;
  Rect lastScreenRect_;
};

}  // namespace vorne::x11
