/*
 * Turns a window, or the chosen applications' windows on a monitor, into pixel buffers read from
 * the X server through shared memory, or into a status when there is no new picture. A grab first
 * drops what it remembers of destroyed windows, then reads one window or composes a display bottom
 * to top. Pixels arrive directly in a pooled buffer, through a canvas the server scales, or
 * through a staging segment scaled here. Damage and the last size let a quiet window skip the
 * read, and let a changed one answer state and pixels in one round trip. Damage must be subtracted
 * before pixels are requested.
 */
#include "platform/x11/X11FrameGrabber.h"

#include <libyuv/scale_argb.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include "platform/CaptureLayout.h"
#include "platform/Clock.h"
#include "platform/x11/X11WindowStatus.h"

namespace vorne::x11 {

// A System V segment mapped into this process and attached to the X server, so that image replies
// need not carry pixels over the socket. The object owns both attachments and gives them up in its
// destructor.
class ShmSegment {
 public:
  // Returns null if the segment cannot be made, mapped or attached by the server; callers then
  // fall back or report no pixels.
  static std::unique_ptr<ShmSegment> create(const std::shared_ptr<XcbConnection>& connection,
                                            std::size_t bytes) {
    XcbConnection& x = *connection;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* data = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. With nothing attached, the id must be removed here or
    // the segment would outlive the process.
    if (data == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    // From here the object owns the mapping, so the failing return below still unmaps it through
    // the destructor.
    auto segment =
        std::unique_ptr<ShmSegment>(new ShmSegment(connection, static_cast<uint8_t*>(data), bytes));
    segment->seg_ = xcb_generate_id(x.raw());
    const xcb_void_cookie_t attach =
        xcb_shm_attach_checked(x.raw(), segment->seg_, uint32_t(id), 0);
    const bool answered = x.awaitReplies();
    Error error(xcb_request_check(x.raw(), attach));
    // Marked for removal at once: the segment goes away with the last attachment.
    shmctl(id, IPC_RMID, nullptr);
    // Clearing seg_ keeps the destructor from detaching an id that the server never attached; the
    // local mapping is still dropped.
    if (error || !answered) {
      segment->seg_ = 0;
      return nullptr;
    }
    return segment;
  }
  // The detach is skipped on a broken connection. It is flushed at once because no later request
  // may come along to push it out; the local mapping goes in either case.
  ~ShmSegment() {
    if (seg_ && !x_->hasError()) {
      xcb_shm_detach(x_->raw(), seg_);
      xcb_flush(x_->raw());
    }
    shmdt(data_);
  }
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  ShmSegment(std::shared_ptr<XcbConnection> x, uint8_t* data, std::size_t size)
      : x_(std::move(x)), data_(data), size_(size) {}
  std::shared_ptr<XcbConnection> x_;
  uint8_t* data_;
  std::size_t size_;
  // 0 means the server holds no attachment under this object.
  xcb_shm_seg_t seg_ = 0;
};

// Buffers of one size in shared memory, at most `limit` alive; a buffer comes back when
// its last reference goes, from any thread.
class ShmBufferPool : public std::enable_shared_from_this<ShmBufferPool> {
 public:
  // Allocates nothing yet; segments are made on demand in acquire().
  ShmBufferPool(std::shared_ptr<XcbConnection> x, int width, int height, int limit)
      : x_(std::move(x)), width_(width), height_(height), limit_(limit) {}

  int width() const { return width_; }
  int height() const { return height_; }
  int limit() const { return limit_; }

  // Nothing when `limit` buffers are alive (`exhausted` then says so) or shared memory is
  // refused.
  std::optional<std::pair<PixelBufferRef, xcb_shm_seg_t>> acquire(bool* exhausted) {
    // Stays empty when no returned segment is waiting; the slow creation then happens after the
    // lock is released.
    std::unique_ptr<ShmSegment> segment;
    {
      std::lock_guard lock(mutex_);
      *exhausted = live_ >= limit_;
      if (*exhausted) return std::nullopt;
      if (!free_.empty()) {
        segment = std::move(free_.back());
        free_.pop_back();
      }
      // Counted before the segment exists, so that two threads creating at once cannot together
      // pass the limit. With a limit of 3 and 2 alive, the first caller makes it 3 and the second
      // is refused.
      ++live_;
    }
    // Four bytes a pixel with no row padding: 1920 × 1080 takes 8,294,400 bytes. A reused segment
    // always fits, since one pool has one size.
    if (!segment) segment = ShmSegment::create(x_, std::size_t(width_) * std::size_t(height_) * 4);
    if (!segment) {
      // Gives back the place reserved above; `exhausted` stays false, which tells the caller that
      // memory was the reason and not the limit.
      std::lock_guard lock(mutex_);
      --live_;
      return std::nullopt;
    }
    // Ownership passes to the release callback below; from here on, no unique_ptr holds the
    // segment until that callback runs.
    ShmSegment* raw = segment.release();
    // The callback holds the pool weakly, so buffers still out do not keep a replaced pool alive.
    std::weak_ptr<ShmBufferPool> weak = weak_from_this();
    auto buffer =
        PixelBuffer::wrap(width_, height_, std::size_t(width_) * 4, raw->data(), [weak, raw] {
          // If the pool is gone, `back` destroys the segment at the end of the callback; otherwise
          // the segment goes onto the free list.
          std::unique_ptr<ShmSegment> back(raw);
          if (auto pool = weak.lock()) pool->giveBack(std::move(back));
        });
    if (!buffer) return std::nullopt;
    return std::pair{std::move(buffer), raw->seg()};
  }

 private:
  // Runs on whichever thread drops the last reference to the buffer, hence the lock.
  void giveBack(std::unique_ptr<ShmSegment> segment) {
    std::lock_guard lock(mutex_);
    --live_;
    free_.push_back(std::move(segment));
  }

  std::shared_ptr<XcbConnection> x_;
  int width_, height_, limit_;
  std::mutex mutex_;
  // Buffers handed out or being made. Segments waiting in free_ are not counted.
  int live_ = 0;
  // Segments ready for reuse, still attached to the server and still holding their old pixels;
  // whoever acquires one must overwrite it all.
  std::vector<std::unique_ptr<ShmSegment>> free_;
};

// A target for one picture. Segment 0 means ordinary memory that the server cannot write to, so
// the pixels must come through staging.
struct X11FrameGrabber::Lease {
  PixelBufferRef buffer;
  xcb_shm_seg_t segment = 0;
};

namespace {

std::string hexID(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

// Sets alpha to 255 (or copies and sets it): the hot loop of every picture, sixteen bytes
// at a time.
void setOpaque(const uint32_t* in, uint32_t* out, int count) {
  int x = 0;
#ifdef __SSE2__
  // The top byte of each 32-bit pixel is alpha, so OR-ing this in leaves the colours alone. Loads
  // and stores are unaligned, and `in` may equal `out`.
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  for (; x + 4 <= count; x += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(pixels, alpha));
  }
#endif
  // Takes what the vector loop left over: for 7 pixels it handles 4, 5 and 6. Without SSE2 it does
  // the whole row.
  for (; x < count; ++x) out[x] = in[x] | 0xFF000000u;
}

// Whether two rows hold the same pixels in the bits of `mask`.
bool sameRow(const uint32_t* a, const uint32_t* b, int count, uint32_t mask) {
  int x = 0;
#ifdef __SSE2__
  const __m128i bits = _mm_set1_epi32(int(mask));
  // Collects the differences of the whole row, so there is one test at the end instead of a branch
  // for every four pixels.
  __m128i differ = _mm_setzero_si128();
  for (; x + 4 <= count; x += 4) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    differ = _mm_or_si128(differ, _mm_and_si128(_mm_xor_si128(left, right), bits));
  }
  // Each byte of `differ` that is zero sets one of 16 mask bits, so 0xFFFF means that no masked
  // bit differed.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
  // The last count % 4 pixels, or the whole row without SSE2.
  for (; x < count; ++x) {
    if ((a[x] ^ b[x]) & mask) return false;
  }
  return true;
}

// Copies BGRX/BGRA rows; opaque sources get alpha 255 on the way.
void copyRows(const uint8_t* source, std::size_t sourceStride, uint8_t* target,
              std::size_t targetStride, int width, int height, bool opaque) {
  // Source and target rows may be padded differently, so each row starts from its own stride.
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(source + std::size_t(y) * sourceStride);
    auto* out = reinterpret_cast<uint32_t*>(target + std::size_t(y) * targetStride);
    if (opaque) {
      setOpaque(in, out, width);
    } else {
      std::memcpy(out, in, std::size_t(width) * 4);
    }
  }
}

uint32_t backgroundPixel(const StreamConfiguration& configuration) {
  // Both values are black; they differ in alpha, 255 for the opaque background and 0 for any other
  // setting.
  return configuration.backgroundColor == CaptureBackground::opaqueBlack ? 0xFF000000u : 0u;
}

// x, y, width and height are in pixels, stride in bytes. A height or width of 0 writes nothing.
void fillRows(uint8_t* target, std::size_t stride, int x, int y, int width, int height,
              uint32_t pixel) {
  for (int row = 0; row < height; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(target + std::size_t(y + row) * stride) + x;
    std::fill(out, out + width, pixel);
  }
}

// What lies outside the layout's content in a w × h buffer: above, below, left, right
// (any of them may be empty).
std::array<PixelRect, 4> outsideRects(const CaptureLayout& layout, int w, int h) {
  // Above and below span the full width; left and right cover just the content's rows, so no pixel
  // is filled twice. Content of 1920 × 1080 at y = 60 in a 1920 × 1200 buffer gives 60 rows above,
  // 60 rows from 1140 below, and two rectangles of width 0 at the sides.
  return {PixelRect{0, 0, w, layout.y},
          PixelRect{0, layout.y + layout.height, w, h - layout.y - layout.height},
          PixelRect{0, layout.y, layout.x, layout.height},
          PixelRect{layout.x + layout.width, layout.y, w - layout.x - layout.width, layout.height}};
}

// Fills everything outside the layout with the background.
void fillOutside(PixelBuffer& buffer, const CaptureLayout& layout, uint32_t pixel) {
  for (const PixelRect& r : outsideRects(layout, buffer.width(), buffer.height())) {
    fillRows(buffer.mutableBytes(), buffer.bytesPerRow(), r.x, r.y, r.width, r.height, pixel);
  }
}

// Puts a w × h BGRA picture into the buffer as the layout says.
void placePicture(const uint8_t* source, std::size_t stride, int width, int height,
                  PixelBuffer& buffer, const CaptureLayout& layout, bool makeOpaque) {
  // The first pixel of the content; rows still advance by the buffer's stride, so what surrounds
  // the content is left untouched.
  uint8_t* target = buffer.mutableBytes() + std::size_t(layout.y) * buffer.bytesPerRow() +
                    std::size_t(layout.x) * 4;
  // Same size: a plain copy, with alpha set on the way if asked.
  if (layout.width == width && layout.height == height) {
    copyRows(source, stride, target, buffer.bytesPerRow(), width, height, makeOpaque);
    return;
  }
  if (layout.scale == 1.0) {  // not scaled to fit: the top-left part
    copyRows(source, stride, target, buffer.bytesPerRow(), layout.width, layout.height, makeOpaque);
    return;
  }
  // Bilinear looks at few source pixels, so strong shrinking would skip some; the box filter
  // averages them. From 3000 wide, 1000 is below 1500 and takes the box; from 1920, 960 is not
  // below 960 and stays bilinear.
  const bool shrinking = layout.width < width / 2 || layout.height < height / 2;
  libyuv::ARGBScale(source, int(stride), width, height, target, int(buffer.bytesPerRow()),
                    layout.width, layout.height,
                    shrinking ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  // Alpha is set after scaling, in place, because the bytes of an opaque source's fourth channel
  // have no defined value.
  if (makeOpaque) {
    for (int y = 0; y < layout.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(target + std::size_t(y) * buffer.bytesPerRow());
      setOpaque(row, row, layout.width);
    }
  }
}

}  // namespace

X11WindowPixels::X11WindowPixels(std::shared_ptr<XcbConnection> connection,
                                 uint64_t destroyListener)
    : x_(std::move(connection)), destroyListener_(destroyListener) {}

X11WindowPixels::~X11WindowPixels() = default;

// Asks for an off-screen pixmap of the window, which naming it later depends on. The set makes
// this happen once for each window until forget() or reset().
void X11WindowPixels::redirect(uint32_t window) {
  if (redirected_.insert(window).second) {
    // Its destruction must reach us before X gives the id to another window.
    x_->watchDestroy(destroyListener_, window);
    // Automatic redirection keeps the server painting the screen; another client's
    // manual redirection (a compositing manager) makes this fail harmlessly.
    xcb_composite_redirect_window(x_->raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
}

bool X11WindowPixels::ensureStaging(std::size_t bytes) {
  // Grows but never shrinks before reset(), so windows of different sizes share one segment. The
  // old one is dropped first, so the two are not held together.
  if (!staging_ || staging_->size() < bytes) {
    staging_.reset();
    staging_ = ShmSegment::create(x_, bytes);
  }
  return staging_ != nullptr;
}

const uint8_t* X11WindowPixels::staging() const { return staging_ ? staging_->data() : nullptr; }

// Sends a read of part of the window without waiting. Segment 0 chooses staging, where rows lie
// width × 4 bytes apart. The target must not be used until finish() has taken the reply, and an
// unwanted cookie must go to discard().
std::optional<xcb_shm_get_image_cookie_t> X11WindowPixels::request(uint32_t window, int x0, int y0,
                                                                   int width, int height,
                                                                   uint32_t segment) {
  if (!segment) {
    // Nothing has been sent yet at this point, so a refusal leaves no reply to discard.
    if (!ensureStaging(std::size_t(width) * std::size_t(height) * 4)) return std::nullopt;
    segment = staging_->seg();
  }
  xcb_connection_t* c = x_->raw();
  redirect(window);
  // Naming fails harmlessly when the window was unmapped meanwhile; the image then fails.
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // The pixmap holds the window's own contents, including parts covered by other windows on the
  // screen.
  xcb_composite_name_window_pixmap(c, window, pixmap);
  const xcb_shm_get_image_cookie_t cookie =
      xcb_shm_get_image(c, pixmap, int16_t(x0), int16_t(y0), uint16_t(width), uint16_t(height),
                        kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
  // Can be sent before the image reply is in: the server handles a connection's requests in order,
  // so the image has been read by then.
  xcb_free_pixmap(c, pixmap);
  return cookie;
}

bool X11WindowPixels::finish(xcb_shm_get_image_cookie_t cookie) {
  // A failed read gives an error instead of a reply, which arrives here as null.
  return takeReply(xcb_shm_get_image_reply(x_->raw(), cookie, nullptr), nullptr) != nullptr;
}

void X11WindowPixels::discard(std::optional<xcb_shm_get_image_cookie_t>& cookie) {
  // An abandoned cookie must be discarded, or its reply would stay queued in the connection.
  if (cookie) xcb_discard_reply(x_->raw(), cookie->sequence);
  cookie.reset();
}

// The waiting form of request() and finish(), used when a display is composed window by window.
// Each call through staging overwrites the pixels of the one before.
bool X11WindowPixels::read(uint32_t window, int x0, int y0, int width, int height,
                           uint32_t segment) {
  const auto cookie = request(window, x0, y0, width, height, segment);
  if (!cookie) return false;
  x_->awaitReplies();
  return finish(*cookie);
}

bool X11WindowPixels::canScale(int depth, const PixelRect& source,
                               const CaptureLayout& layout) const {
  // RENDER needs a picture format for both the window's depth and the canvas. The bilinear filter
  // blends just the nearest source pixels, so stronger shrinking, enlarging and unscaled layouts
  // are left to the other paths.
  return x_->renderFormat(depth) != 0 && x_->renderFormat(kAlphaDepth) != 0 && layout.scale < 1.0 &&
         layout.width > 0 && layout.height > 0 && layout.width <= source.width &&
         layout.height <= source.height && shrinksAtMostByHalf(source.width, layout.width) &&
         shrinksAtMostByHalf(source.height, layout.height);
}

// Has the server shrink the window into a canvas of the buffer's size, paint the letterbox, and
// write the whole canvas into `segment`. Callers check canScale() first and pass a real segment,
// since there is no staging fallback here. The result must go to finish() or discard().
X11WindowPixels::ScaledRead X11WindowPixels::requestScaled(uint32_t window, int depth,
                                                           const PixelRect& source,
                                                           const CaptureLayout& layout,
                                                           int bufferWidth, int bufferHeight,
                                                           uint32_t background, uint32_t segment) {
  xcb_connection_t* c = x_->raw();
  // The canvas is kept between pictures and remade when the buffer size changes. It therefore
  // still holds the previous picture when drawing fails.
  if (canvasWidth_ != bufferWidth || canvasHeight_ != bufferHeight) {
    releaseCanvas();
    canvasPixmap_ = xcb_generate_id(c);
    xcb_create_pixmap(c, kAlphaDepth, canvasPixmap_, x_->root(), uint16_t(bufferWidth),
                      uint16_t(bufferHeight));
    canvasPicture_ = xcb_generate_id(c);
    xcb_render_create_picture(c, canvasPicture_, canvasPixmap_, x_->renderFormat(kAlphaDepth), 0,
                              nullptr);
    canvasWidth_ = bufferWidth;
    canvasHeight_ = bufferHeight;
  }
  redirect(window);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Checked, unlike in request(): reading the canvas succeeds even if the window could not be
  // named, so the image reply alone would not show the failure.
  const xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, window, pixmap);
  const xcb_render_picture_t picture = xcb_generate_id(c);
  // Edge pixels repeat outward, so the filter blends nothing dark into the picture's edges.
  const uint32_t repeat = XCB_RENDER_REPEAT_PAD;
  xcb_render_create_picture(c, picture, pixmap, x_->renderFormat(depth), XCB_RENDER_CP_REPEAT,
                            &repeat);
  // Maps canvas pixels (relative to the layout's origin) to window pixels.
  const auto fixed = [](double value) { return int32_t(std::lround(value * 65536.0)); };
  // A row-major 3 × 3 matrix from target to source, so the factors are source over target.
  // Shrinking 3840 × 2160 to 1920 × 1080 gives 2.0 on both axes, and target column 100 reads
  // around source column 200.
  const xcb_render_transform_t transform = {fixed(double(source.width) / layout.width),
                                            0,
                                            fixed(source.x),
                                            0,
                                            fixed(double(source.height) / layout.height),
                                            fixed(source.y),
                                            0,
                                            0,
                                            fixed(1)};
  xcb_render_set_picture_transform(c, picture, transform);
  static constexpr char kBilinear[] = "bilinear";
  xcb_render_set_picture_filter(c, picture, sizeof kBilinear - 1, kBilinear, 0, nullptr);
  // SRC replaces the canvas pixels, alpha included, so nothing of the previous picture shows
  // through the content.
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, canvasPicture_, 0, 0, 0, 0,
                       int16_t(layout.x), int16_t(layout.y), uint16_t(layout.width),
                       uint16_t(layout.height));
  xcb_render_free_picture(c, picture);
  // The server runs the requests in order, so the composite above is done before the pixmap goes.
  xcb_free_pixmap(c, pixmap);
  // Around the content: the letterbox, as the configuration's background.
  std::vector<xcb_rectangle_t> outside;
  for (const PixelRect& r : outsideRects(layout, bufferWidth, bufferHeight)) {
    // Empty rectangles are left out; content that fills the buffer sends no fill request.
    if (r.width > 0 && r.height > 0)
      outside.push_back({int16_t(r.x), int16_t(r.y), uint16_t(r.width), uint16_t(r.height)});
  }
  if (!outside.empty()) {
    // RENDER colours have 16 bits a channel; multiplying by 257 spreads 8 bits over them, so 0
    // stays 0 and 255 becomes 65535.
    const auto channel = [&](int shift) { return uint16_t(((background >> shift) & 0xFF) * 257); };
    // The fields are red, green, blue, alpha, taken from a pixel that has alpha in its top byte
    // and blue in its lowest.
    const xcb_render_color_t colour = {channel(16), channel(8), channel(0), channel(24)};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, canvasPicture_, colour,
                               uint32_t(outside.size()), outside.data());
  }
  const xcb_shm_get_image_cookie_t image =
      xcb_shm_get_image(c, canvasPixmap_, 0, 0, uint16_t(bufferWidth), uint16_t(bufferHeight),
                        kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
  return ScaledRead{image, named};
}

bool X11WindowPixels::finish(const ScaledRead& read) {
  // The image reply is taken first, and its result kept, so that the naming error is also
  // collected when the image failed.
  const bool got = finish(read.image);
  // The window's pixmap could not be named (unmapped meanwhile, say): the canvas holds an
  // older picture. Its answer is in once the image's is.
  const Error error(xcb_request_check(x_->raw(), read.named));
  return got && !error;
}

void X11WindowPixels::discard(const ScaledRead& read) {
  xcb_discard_reply(x_->raw(), read.image.sequence);
  // Frees the error, if there was one; left uncollected, it would stay with the connection.
  const Error ignored(xcb_request_check(x_->raw(), read.named));
}

void X11WindowPixels::releaseCanvas() {
  // On a broken connection nothing is sent; the server frees a client's resources when it goes.
  if (canvasPixmap_ && !x_->hasError()) {
    xcb_render_free_picture(x_->raw(), canvasPicture_);
    xcb_free_pixmap(x_->raw(), canvasPixmap_);
  }
  canvasPixmap_ = canvasPicture_ = 0;
  // Zero sizes make the next requestScaled() build a new canvas.
  canvasWidth_ = canvasHeight_ = 0;
}

// Sends nothing, as the window no longer exists. Without this, a new window with the same id would
// count as redirected and never be so.
void X11WindowPixels::forget(uint32_t window) { redirected_.erase(window); }

// Returns to the starting state: undoes each redirection still recorded, then frees staging and
// canvas. Later reads set them up again.
void X11WindowPixels::reset() {
  if (!x_->hasError()) {
    for (uint32_t window : redirected_) {
      xcb_composite_unredirect_window(x_->raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
  }
  redirected_.clear();
  staging_.reset();
  releaseCanvas();
}

X11WindowWatch::X11WindowWatch(std::shared_ptr<XcbConnection> connection)
    : x_(std::move(connection)) {}

// Moves the damage object to `window`, and does nothing if it is already there. Without the DAMAGE
// extension damage_ stays 0, so takeChange() reports a change on each call.
void X11WindowWatch::watch(uint32_t window) {
  if (!x_->hasDamage() || damageWindow_ == window) return;
  reset();
  damage_ = xcb_generate_id(x_->raw());
  damageWindow_ = window;
  // Non-empty level: one notification each time the damage goes from none to some, so
  // subtracting before every read re-arms it.
  xcb_damage_create(x_->raw(), damage_, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  // Damage tells of painting from now on; what the window already shows has to be read once
  // without it.
  mustRead_ = true;
}

// Asks the connection last, so a notification is not used up when a read is due anyway.
bool X11WindowWatch::takeChange() { return mustRead_ || !damage_ || x_->takeDamage(damage_); }

// Tells whether new damage came in, and re-arms the notification at once. That uses up the change,
// so mustRead_ carries it over to the next takeChange().
bool X11WindowWatch::takeFreshDamage() {
  if (!damage_ || !x_->takeDamage(damage_)) return false;
  subtractDamage();
  xcb_flush(x_->raw());
  mustRead_ = true;
  return true;
}

void X11WindowWatch::subtractDamage() {
  // With neither a repair nor a parts region, the whole damage is cleared.
  if (damage_) xcb_damage_subtract(x_->raw(), damage_, XCB_NONE, XCB_NONE);
}

std::optional<std::pair<int, int>> X11WindowWatch::lastSize(uint32_t window) const {
  // Holds one window's size; another id, or a window never sized, gets nothing and its first read
  // waits for the geometry.
  if (sizedWindow_ != window || sizedWidth_ <= 0) return std::nullopt;
  return std::pair{sizedWidth_, sizedHeight_};
}

// The depth is kept with the size because the next grab chooses its path and sends its pixel
// request before the geometry reply is in.
void X11WindowWatch::noteSize(uint32_t window, int width, int height, int depth) {
  sizedWindow_ = window;
  sizedWidth_ = width;
  sizedHeight_ = height;
  sizedDepth_ = depth;
}

// Keeps the process id first seen for a window and returns it on later calls, whatever `pid` then
// is. The caller compares the two to notice an id that now belongs to another process.
std::optional<uint32_t> X11WindowWatch::owner(uint32_t window, std::optional<uint32_t> pid) {
  if (ownedWindow_ != window) {
    ownedWindow_ = window;
    ownerPID_ = pid;
  }
  return ownerPID_;
}

void X11WindowWatch::forget(uint32_t window) {
  if (window == damageWindow_) {
    // No destroy request here: the id is already invalid on the server.
    damage_ = 0;  // freed by the server with the window
    damageWindow_ = 0;
    mustRead_ = true;
  }
  if (window == sizedWindow_) sizedWindow_ = 0;
  // Noted for the window being grabbed, so that its id is not taken for the same window if X hands
  // it out again.
  if (window == ownedWindow_) destroyed_ = window;
}

// Drops the damage object but keeps the last size, the owner and the destroyed mark. Setting
// mustRead_ makes the next grab read the window in full.
void X11WindowWatch::reset() {
  if (damage_ && !x_->hasError()) {
    xcb_damage_destroy(x_->raw(), damage_);
    x_->forgetDamage(damage_);
  }
  damage_ = 0;
  damageWindow_ = 0;
  mustRead_ = true;
}

// Members initialise in the order they are declared, so x_ must come before the rest and
// destroyListener_ before pixels_, which is given its value.
X11FrameGrabber::X11FrameGrabber(std::shared_ptr<XcbConnection> connection)
    : x_(std::move(connection)),
      desktop_(x_),
      destroyListener_(x_->addDestroyListener()),
      pixels_(x_, destroyListener_),
      watch_(x_) {}

X11FrameGrabber::~X11FrameGrabber() {
  // The reset comes first because it still uses the destroy listener.
  reset();
  x_->removeDestroyListener(destroyListener_);
}

// Must run before any other use of the remembered ids, so grab() and reset() both start with it.
void X11FrameGrabber::forgetDestroyedWindows() {
  for (xcb_window_t window : x_->takeDestroyed(destroyListener_)) {
    // Its redirection and damage went with it; the id may come back as another window.
    pixels_.forget(window);
    watch_.forget(window);
  }
}

void X11FrameGrabber::reset() {
  // First, so that the requests below are not sent for windows that no longer exist.
  forgetDestroyedWindows();
  watch_.reset();
  pixels_.reset();
  x_->unwatchAll(destroyListener_);
  canvas_.clear();
  // clear() alone would keep the memory of a full display canvas.
  canvas_.shrink_to_fit();
  if (!x_->hasError()) xcb_flush(x_->raw());
}

// Asks the server afresh instead of using the monitor list read up to a second ago.
bool X11FrameGrabber::targetExists(const ContentFilter& filter) {
  if (const auto* single = filter.window())
    return single->window && desktop_.window(single->window->windowID);
  const auto* content = filter.displayContent();
  return content && content->display && findMonitor(content->display->displayID, true);
}

// The pointer leads into monitors_ and holds until the next refresh; null when no monitor has the
// id.
const X11Monitor* X11FrameGrabber::findMonitor(uint32_t id, bool refresh) {
  const double now = systemUptime();
  // Read at 100.0 s, the list is still used at 100.9 s and read again from 101.0 s on. The
  // negative start value forces the first read.
  if (refresh || monitorsReadAt_ < 0 || now - monitorsReadAt_ >= 1.0) {
    monitors_ = desktop_.monitors();
    monitorsReadAt_ = now;
  }
  for (const auto& m : monitors_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

X11FrameGrabber::Result X11FrameGrabber::grab(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              const MakeRoom& makeRoom) {
  // Before the target is looked at, so that a reused id starts without the old window's
  // redirection and damage.
  forgetDestroyedWindows();
  if (x_->hasError()) return connectionBroken();
  if (const auto* single = filter.window()) {
    return grabWindow(single->window ? single->window->windowID : 0, configuration, makeRoom);
  }
  return grabDisplay(*filter.displayContent(), configuration, makeRoom);
}

// Gets a buffer of the configured size. An empty result means that this tick has no picture,
// either because the limit is reached or because no memory was given.
std::optional<X11FrameGrabber::Lease> X11FrameGrabber::lease(
    const StreamConfiguration& configuration, const MakeRoom& makeRoom) {
  // A changed size or depth of queue replaces the pool. Buffers of the old one stay valid with
  // their holders and free their segments when released.
  if (!pool_ || pool_->width() != configuration.width || pool_->height() != configuration.height ||
      pool_->limit() != configuration.queueDepth) {
    pool_ = std::make_shared<ShmBufferPool>(x_, configuration.width, configuration.height,
                                            configuration.queueDepth);
  }
  bool exhausted = false;
  auto got = pool_->acquire(&exhausted);
  // makeRoom may drop a picture that is still waiting, which returns its buffer to the pool; hence
  // one more try. It is not called when shared memory was refused, as that would gain nothing.
  if (!got && exhausted && makeRoom) {
    makeRoom();
    got = pool_->acquire(&exhausted);
  }
  if (got) return Lease{std::move(got->first), got->second};
  // The consumer holds them all: no more than queue-depth buffers, so skip this one.
  if (exhausted) return std::nullopt;
  // Without shared memory for the pool: an ordinary buffer, read through the staging segment.
  if (auto buffer = PixelBuffer::make(configuration.width, configuration.height,
                                      std::size_t(configuration.width) * 4)) {
    return Lease{std::move(buffer), 0};
  }
  return std::nullopt;
}

X11FrameGrabber::Result X11FrameGrabber::connectionBroken() {
  return {Result::Kind::gone, {}, {"与 X 显示服务器的连接已断开", "X connection broken"}};
}

X11FrameGrabber::Result X11FrameGrabber::windowGone(uint32_t id) {
  return {Result::Kind::gone, {}, {"监看的窗口已关闭", "window " + hexID(id) + " was destroyed"}};
}

// Compares with the last picture delivered, in the bits of `mask`. That picture is held weakly so
// that its buffer can return to the pool; once it is gone, the answer is no and the new picture
// goes out.
bool X11FrameGrabber::sameAsLast(const PixelBuffer& buffer, const CaptureLayout& layout,
                                 Rect screenRect, uint32_t mask) const {
  const auto last = lastPicture_.lock();
  // The pool may hand out the same buffer again; comparing it with itself would call any picture
  // unchanged.
  if (!last || last.get() == &buffer || layout != lastLayout_ || screenRect != lastScreenRect_ ||
      last->width() != buffer.width() || last->height() != buffer.height())
    return false;
  const auto left = last->lockReadOnly();
  const auto right = buffer.lockReadOnly();
  for (int y = 0; y < buffer.height(); ++y) {
    if (!sameRow(reinterpret_cast<const uint32_t*>(left.row(y)),
                 reinterpret_cast<const uint32_t*>(right.row(y)), buffer.width(), mask))
      return false;
  }
  return true;
}

// An idle sample has no pixel buffer but still carries fresh time and geometry.
X11FrameGrabber::Result X11FrameGrabber::unchanged(const CaptureLayout& layout, Rect screenRect) {
  const LayoutAttachments attachments = layoutAttachments(layout, x_->pixelsPerPoint());
  Result idle;
  idle.kind = Result::Kind::status;
  idle.sample.status = FrameStatus::idle;
  idle.sample.presentationTime = systemUptime();
  idle.sample.screenRect = screenRect;
  idle.sample.contentRect = attachments.contentRect;
  idle.sample.scaleFactor = attachments.scaleFactor;
  return idle;
}

// Delivers the buffer, or an idle sample if it equals the last picture. `compared` says that the
// caller has already made that check, so it is not repeated.
X11FrameGrabber::Result X11FrameGrabber::picture(PixelBufferRef buffer, const CaptureLayout& layout,
                                                 Rect screenRect, bool compared) {
  if (!compared && sameAsLast(*buffer, layout, screenRect, kAllBits)) {
    return unchanged(layout, screenRect);
  }
  const LayoutAttachments attachments = layoutAttachments(layout, x_->pixelsPerPoint());
  // Must come before the buffer is moved into the result below.
  lastPicture_ = buffer;
  lastLayout_ = layout;
  lastScreenRect_ = screenRect;
  Result result;
  result.kind = Result::Kind::picture;
  result.sample.status = FrameStatus::complete;
  result.sample.pixelBuffer = std::move(buffer);
  result.sample.presentationTime = systemUptime();
  result.sample.screenRect = screenRect;
  result.sample.contentRect = attachments.contentRect;
  result.sample.scaleFactor = attachments.scaleFactor;
  return result;
}

// The requests for a window's state, sent together so that they share one round trip.
struct X11FrameGrabber::WindowQuery {
  // Each cookie must have its reply taken or discarded exactly once.
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t wmState, netState, pid;
};

// Sends six requests and waits for none of them.
X11FrameGrabber::WindowQuery X11FrameGrabber::requestWindowState(uint32_t id) {
  xcb_connection_t* c = x_->raw();
  return {xcb_get_window_attributes(c, id),
          xcb_get_geometry(c, id),
          xcb_translate_coordinates(c, id, x_->root(), 0, 0),
          requestProperty(*x_, id, x_->atom("WM_STATE")),
          requestProperty(*x_, id, x_->atom("_NET_WM_STATE")),
          requestProperty(*x_, id, x_->atom("_NET_WM_PID"))};
}

// Sends the state queries together with a pixel request at the last known size, then judges the
// state and keeps the pixels if the size still fits. Failing and hidden paths leave a read due, so
// that a change is not lost.
X11FrameGrabber::Result X11FrameGrabber::grabWindow(uint32_t id,
                                                    const StreamConfiguration& configuration,
                                                    const MakeRoom& makeRoom) {
  xcb_connection_t* c = x_->raw();
  // Checked before anything is sent, since the id may by now name another window.
  if (watch_.wasDestroyed(id)) return windowGone(id);
  // Before takeChange(), because switching to another window makes a read due.
  watch_.watch(id);
  // Unchanged since the last picture: only the state is read, and the sample says idle.
  const bool changed = watch_.takeChange();
  // A buffer only for a picture that will be read: making room drops the picture still
  // waiting for the output queue, which an idle tick must not lose.
  std::optional<Lease> target;
  const auto leaseTarget = [&] {
    if (!target) target = lease(configuration, makeRoom);
    // The change is taken; without a buffer it must be read next time.
    if (!target) watch_.mustRead();
    return target.has_value();
  };
  if (changed && !leaseTarget()) return {};
  // Read straight into the buffer when the window fills it 1:1, or shrunk into it by the
  // server; else into staging at the window's size, scaled here.
  enum class Path { direct, serverScaled, staged };
  const auto pathFor = [&](int width, int height, int depth) {
    const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                               configuration.height, configuration.scalesToFit);
    // No buffer, or one in ordinary memory: the server cannot write into it.
    if (!target || target->segment == 0) return Path::staged;
    // An image read fills its segment with rows of exactly the window's width, so direct needs
    // equal sizes as well as a layout at the origin. An 800 × 600 window in a 1920 × 1080 buffer
    // fails this test.
    if (layout.x == 0 && layout.y == 0 && layout.width == width && layout.height == height &&
        width == configuration.width && height == configuration.height)
      return Path::direct;
    if (pixels_.canScale(depth, PixelRect{0, 0, width, height}, layout)) return Path::serverScaled;
    return Path::staged;
  };
  // The pixels asked for, if any: a plain read (staging or direct) or a scaled one.
  struct Pending {
    bool sent = false;
    bool scaled = false;
    xcb_shm_get_image_cookie_t image{};
    X11WindowPixels::ScaledRead scaledRead{};
  } pending;
  const auto requestPixels = [&](Path path, int width, int height, int depth) {
    // The caller must have finished or discarded an earlier request; its cookies are forgotten
    // here.
    pending = Pending{};
    if (path == Path::serverScaled) {
      const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                                 configuration.height, configuration.scalesToFit);
      pending.scaledRead = pixels_.requestScaled(id, depth, PixelRect{0, 0, width, height}, layout,
                                                 configuration.width, configuration.height,
                                                 backgroundPixel(configuration), target->segment);
      pending.sent = pending.scaled = true;
    } else if (auto cookie = pixels_.request(id, 0, 0, width, height,
                                             path == Path::direct ? target->segment : 0)) {
      // `sent` stays false when staging could not be made, and finishPixels() then reports a
      // failed read.
      pending.image = *cookie;
      pending.sent = true;
    }
  };
  const auto discardPixels = [&] {
    // Every early return after the requests goes through here, so that no reply is left behind.
    if (pending.sent && pending.scaled) pixels_.discard(pending.scaledRead);
    if (pending.sent && !pending.scaled) xcb_discard_reply(c, pending.image.sequence);
    pending = Pending{};
  };
  const auto finishPixels = [&] {
    if (!pending.sent) return false;
    return pending.scaled ? pixels_.finish(pending.scaledRead) : pixels_.finish(pending.image);
  };

  // One round trip: the window's state and, with the size of the last picture, its pixels.
  const WindowQuery query = requestWindowState(id);
  const auto last = watch_.lastSize(id);
  Path path = Path::staged;
  // Without a known size, on the first grab of a window, the pixels have to wait for the geometry
  // reply.
  if (last && changed) {
    // Before the image request: anything painted after the subtraction raises a new notification.
    // The other way round, painting between the two would be cleared unseen.
    watch_.subtractDamage();
    path = pathFor(last->first, last->second, watch_.lastDepth());
    requestPixels(path, last->first, last->second, watch_.lastDepth());
  }
  if (!x_->awaitReplies()) {
    discardPixels();
    return connectionBroken();
  }
  auto attributes =
      takeReply(xcb_get_window_attributes_reply(c, query.attributes, nullptr), nullptr);
  auto geometry = takeReply(xcb_get_geometry_reply(c, query.geometry, nullptr), nullptr);
  auto position = takeReply(xcb_translate_coordinates_reply(c, query.position, nullptr), nullptr);
  WindowReport report;
  report.wmState = firstCardinal(readProperty(*x_, query.wmState));
  report.netState = cardinals(readProperty(*x_, query.netState));
  report.pid = firstCardinal(readProperty(*x_, query.pid));
  report.ownerPID = watch_.owner(id, report.pid);
  if (x_->hasError()) {
    discardPixels();
    return connectionBroken();
  }
  // Windows can vanish between ticks; one missing answer of the three is enough.
  report.answered = attributes && geometry && position;
  report.hiddenAtom = x_->atom("_NET_WM_STATE_HIDDEN");
  report.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  report.changed = changed;
  // Zero without a geometry reply; such a size must not reach the layout below.
  const int width = geometry ? geometry->width : 0, height = geometry ? geometry->height : 0;
  const int depth = geometry ? geometry->depth : 0;
  report.sameSize = last && last->first == width && last->second == height;
  const WindowStatus verdict = windowStatus(report);
  // position is dereferenced below, so windowStatus must answer gone whenever `answered` is false.
  if (verdict == WindowStatus::gone) {
    discardPixels();
    return windowGone(id);
  }

  // Called for its refresh alone: toPoints() needs a recent monitor list, and the returned pointer
  // is not used.
  findMonitor(0, false);
  const Rect screenRect =
      desktop_.toPoints(Rect(position->dst_x, position->dst_y, width, height), monitors_);
  Result status;
  status.kind = Result::Kind::status;
  status.sample.presentationTime = systemUptime();
  status.sample.screenRect = screenRect;
  if (verdict == WindowStatus::suspended || verdict == WindowStatus::blank) {
    discardPixels();
    // The change was already taken above, so without this the window could come back and be
    // reported idle with its new contents unread.
    watch_.mustRead();
    status.sample.status =
        verdict == WindowStatus::suspended ? FrameStatus::suspended : FrameStatus::blank;
    return status;
  }
  const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                             configuration.height, configuration.scalesToFit);
  // Returns without a buffer and without a pixel request to discard.
  if (verdict == WindowStatus::idle) {
    const LayoutAttachments attachments = layoutAttachments(layout, x_->pixelsPerPoint());
    status.sample.status = FrameStatus::idle;
    status.sample.contentRect = attachments.contentRect;
    status.sample.scaleFactor = attachments.scaleFactor;
    return status;
  }
  bool read = false;
  // The pixels were asked for at the last size. If a window grew from 800 × 600 to 1000 × 600,
  // that image lacks 200 columns, so it is thrown away and the read repeated.
  if (pending.sent && report.sameSize) {
    read = finishPixels();
  } else {
    // First picture or a new size: read again at the size just learnt.
    discardPixels();
    // Needed here too: a changed size can lead to this point without damage, when no buffer was
    // leased above.
    if (!leaseTarget()) return {};
    watch_.subtractDamage();
    // Noted before the read, so that the next grab can send its pixel request at once.
    watch_.noteSize(id, width, height, depth);
    path = pathFor(width, height, depth);
    requestPixels(path, width, height, depth);
    x_->awaitReplies();
    read = finishPixels();
  }
  if (x_->hasError()) return connectionBroken();
  if (!read) {
    // The window may have been unmapped between its state and its pixels; the next grab tries
    // again.
    watch_.mustRead();
    status.sample.status = FrameStatus::blank;
    return status;
  }
  watch_.read();
  PixelBuffer& buffer = *target->buffer;
  // A window without an alpha channel leaves the fourth byte undefined, so it must be set to 255
  // before the buffer goes out.
  const bool opaque = depth != kAlphaDepth;
  bool compared = false;
  if (path == Path::direct) {
    // Compared before alpha is set: the pass over every pixel is skipped for a repaint.
    if (sameAsLast(buffer, layout, screenRect, opaque ? kColourBits : kAllBits)) {
      // An opaque window's fresh pixels do not have alpha set yet, while the last picture has 255;
      // comparing the colour bits alone keeps that from counting as a change.
      return unchanged(layout, screenRect);
    }
    compared = true;
    if (opaque) {
      for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(buffer.mutableBytes() +
                                                std::size_t(y) * buffer.bytesPerRow());
        setOpaque(row, row, width);
      }
    }
  } else if (path == Path::staged) {
    // The pooled buffer may hold an older picture, so the border is painted each time. The
    // server-scaled path skips both steps: its canvas came with the letterbox painted.
    fillOutside(buffer, layout, backgroundPixel(configuration));
    placePicture(pixels_.staging(), std::size_t(width) * 4, width, height, buffer, layout, opaque);
  }
  return picture(std::move(target->buffer), layout, screenRect, compared);
}

// Composes the monitor's picture from the windows of the included applications; everything else
// shows as background. It reads the windows on each call without asking for damage, and picture()
// turns an equal result into idle.
X11FrameGrabber::Result X11FrameGrabber::grabDisplay(const ContentFilter::Display& content,
                                                     const StreamConfiguration& configuration,
                                                     const MakeRoom& makeRoom) {
  const uint32_t id = content.display ? content.display->displayID : 0;
  const X11Monitor* found = findMonitor(id, false);
  if (!found)
    return {Result::Kind::gone,
            {},
            {"监看的显示器已断开", "monitor " + std::to_string(id) + " is gone"}};
  // A copy, since `found` points into monitors_ and a refresh would replace what it points to.
  const X11Monitor monitor = *found;
  const Rect screenRect = desktop_.toPoints(monitor.rootRect, monitors_);
  const int width = int(monitor.rootRect.width()), height = int(monitor.rootRect.height());
  auto target = lease(configuration, makeRoom);
  if (!target) return {};
  // Moves the buffer alone; target->segment is still used below.
  PixelBufferRef buffer = std::move(target->buffer);
  const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                             configuration.height, configuration.scalesToFit);
  // Composed in place when the monitor maps 1:1 onto the buffer, else on a canvas.
  const bool direct =
      layout.x == 0 && layout.y == 0 && layout.width == width && layout.height == height;
  const uint32_t background = backgroundPixel(configuration);

  std::set<int32_t> included;
  for (const auto& app : content.includedApplications) {
    if (app) included.insert(app->processID);
  }
  std::vector<X11Window> shown;
  bool covered = false;  // an opaque window hides the whole background
  for (X11Window& window : desktop_.clientWindows()) {  // bottom to top
    // A window that names no process cannot be matched to an application and is left out.
    if (!window.pid || !included.count(*window.pid) || !window.onScreen()) continue;
    const auto overlap = window.rootRect.intersection(monitor.rootRect);
    if (!overlap || overlap->isEmpty()) continue;
    // An alpha window does not count as covering, even at full size, because it may be
    // see-through.
    if (*overlap == monitor.rootRect && window.depth != kAlphaDepth) {
      covered = true;
      shown.clear();  // windows below it cannot show
    }
    shown.push_back(std::move(window));
  }
  // The usual clean feed of a large display: one window exactly on it, shrunk by the server
  // straight into the buffer.
  if (covered && shown.size() == 1 && !direct && target->segment != 0 &&
      shown.front().rootRect == monitor.rootRect) {
    // Pixels go from the server straight into the buffer, letterbox included, so neither canvas
    // nor staging is needed.
    const X11Window& window = shown.front();
    const PixelRect source{0, 0, width, height};
    if (pixels_.canScale(window.depth, source, layout)) {
      const auto read =
          pixels_.requestScaled(window.id, window.depth, source, layout, configuration.width,
                                configuration.height, background, target->segment);
      x_->awaitReplies();
      const bool got = pixels_.finish(read);
      if (x_->hasError()) return connectionBroken();
      if (!got)
        fillRows(buffer->mutableBytes(), buffer->bytesPerRow(), 0, 0, buffer->width(),
                 buffer->height(), background);
      // A failed read was painted over with the background first, as the buffer may hold the
      // pixels of an earlier picture.
      return picture(std::move(buffer), layout, screenRect);
    }
  }
  uint8_t* canvas = buffer->mutableBytes();
  std::size_t stride = buffer->bytesPerRow();
  if (!direct) {
    // Keeps its memory between grabs of the same size, and its old pixels too; a newly added part
    // is zero.
    canvas_.resize(std::size_t(width) * std::size_t(height) * 4);
    canvas = canvas_.data();
    stride = std::size_t(width) * 4;
  }
  // Skipped when an opaque window spans the monitor, as its pixels replace every one of these.
  if (!covered) fillRows(canvas, stride, 0, 0, width, height, background);
  for (const X11Window& window : shown) {
    // Always has a value here: windows without an overlap were left out of `shown`.
    const auto overlap = window.rootRect.intersection(monitor.rootRect);
    // The overlap is in root pixels and is shifted twice: by the window's corner for reading and
    // by the monitor's for writing. With the monitor at x = 1920 and a 500 wide window at x =
    // 1800, ox is 1920, the read starts at window column 120, is 380 wide, and lands in canvas
    // column 0.
    const int ox = int(overlap->minX()), oy = int(overlap->minY());
    const int ow = int(overlap->width()), oh = int(overlap->height());
    if (covered && shown.size() == 1 && direct && target->segment != 0) {
      // The usual clean feed: one full-screen window, read straight into the buffer.
      if (pixels_.read(window.id, ox - int(window.rootRect.minX()),
                       oy - int(window.rootRect.minY()), ow, oh, target->segment)) {
        // Set afterwards, in place, because the server wrote the rows without going through
        // copyRows().
        for (int y = 0; y < oh; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(canvas + std::size_t(y) * stride);
          setOpaque(row, row, ow);
        }
      } else {
        fillRows(canvas, stride, 0, 0, width, height, background);
      }
      continue;
    }
    // A window that cannot be read is skipped, and the others are still drawn.
    if (!pixels_.read(window.id, ox - int(window.rootRect.minX()), oy - int(window.rootRect.minY()),
                      ow, oh))
      continue;
    // Staging holds just the overlap, with rows ow × 4 bytes apart. It must be copied out before
    // the next window's read overwrites it.
    copyRows(pixels_.staging(), std::size_t(ow) * 4,
             canvas + std::size_t(oy - int(monitor.rootRect.minY())) * stride +
                 std::size_t(ox - int(monitor.rootRect.minX())) * 4,
             stride, ow, oh, window.depth != kAlphaDepth);
  }
  // Checked once after the loop: on a broken connection the reads fail one after another, and the
  // half-made picture must not go out.
  if (x_->hasError()) return connectionBroken();
  if (!direct) {
    fillOutside(*buffer, layout, background);
    // Alpha is already right in the canvas, from the background fill or from copyRows(), so it is
    // not forced to 255 here.
    placePicture(canvas_.data(), stride, width, height, *buffer, layout, false);
  }
  return picture(std::move(buffer), layout, screenRect);
}

}  // namespace vorne::x11
