#include "platform/x11/X11FrameGrabber.h"

#include <libyuv/scale_argb.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include "platform/CaptureLayout.h"
#include "platform/Clock.h"

namespace vorne::x11 {

class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> create(const std::shared_ptr<XcbConnection>& connection,
                                            std::size_t bytes) {
    XcbConnection& x = *connection;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* data = shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    auto segment =
        std::unique_ptr<ShmSegment>(new ShmSegment(connection, static_cast<uint8_t*>(data), bytes));
    segment->seg_ = xcb_generate_id(x.raw());
    const xcb_void_cookie_t attach =
        xcb_shm_attach_checked(x.raw(), segment->seg_, uint32_t(id), 0);
    const bool answered = x.awaitReplies();
    Error error(xcb_request_check(x.raw(), attach));
    // Marked for removal at once: the segment goes away with the last attachment.
    shmctl(id, IPC_RMID, nullptr);
    if (error || !answered) {
      segment->seg_ = 0;
      return nullptr;
    }
    return segment;
  }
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
  xcb_shm_seg_t seg_ = 0;
};

// Buffers of one size in shared memory, at most `limit` alive; a buffer comes back when
// its last reference goes, from any thread.
class ShmBufferPool : public std::enable_shared_from_this<ShmBufferPool> {
 public:
  ShmBufferPool(std::shared_ptr<XcbConnection> x, int width, int height, int limit)
      : x_(std::move(x)), width_(width), height_(height), limit_(limit) {}

  int width() const { return width_; }
  int height() const { return height_; }
  int limit() const { return limit_; }

  // Nothing when `limit` buffers are alive (`exhausted` then says so) or shared memory is
  // refused.
  std::optional<std::pair<PixelBufferRef, xcb_shm_seg_t>> acquire(bool* exhausted) {
    std::unique_ptr<ShmSegment> segment;
    {
      std::lock_guard lock(mutex_);
      *exhausted = live_ >= limit_;
      if (*exhausted) return std::nullopt;
      if (!free_.empty()) {
        segment = std::move(free_.back());
        free_.pop_back();
      }
      ++live_;
    }
    if (!segment) segment = ShmSegment::create(x_, std::size_t(width_) * std::size_t(height_) * 4);
    if (!segment) {
      std::lock_guard lock(mutex_);
      --live_;
      return std::nullopt;
    }
    ShmSegment* raw = segment.release();
    std::weak_ptr<ShmBufferPool> weak = weak_from_this();
    auto buffer =
        PixelBuffer::wrap(width_, height_, std::size_t(width_) * 4, raw->data(), [weak, raw] {
          std::unique_ptr<ShmSegment> back(raw);
          if (auto pool = weak.lock()) pool->giveBack(std::move(back));
        });
    if (!buffer) return std::nullopt;
    return std::pair{std::move(buffer), raw->seg()};
  }

 private:
  void giveBack(std::unique_ptr<ShmSegment> segment) {
    std::lock_guard lock(mutex_);
    --live_;
    free_.push_back(std::move(segment));
  }

  std::shared_ptr<XcbConnection> x_;
  int width_, height_, limit_;
  std::mutex mutex_;
  int live_ = 0;
  std::vector<std::unique_ptr<ShmSegment>> free_;
};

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
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  for (; x + 4 <= count; x += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(pixels, alpha));
  }
#endif
  for (; x < count; ++x) out[x] = in[x] | 0xFF000000u;
}

// Copies BGRX/BGRA rows; opaque sources get alpha 255 on the way.
void copyRows(const uint8_t* source, std::size_t sourceStride, uint8_t* target,
              std::size_t targetStride, int width, int height, bool opaque) {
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
  return configuration.backgroundColor == CaptureBackground::opaqueBlack ? 0xFF000000u : 0u;
}

void fillRows(uint8_t* target, std::size_t stride, int x, int y, int width, int height,
              uint32_t pixel) {
  for (int row = 0; row < height; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(target + std::size_t(y + row) * stride) + x;
    std::fill(out, out + width, pixel);
  }
}

// Fills everything outside the layout with the background.
void fillOutside(PixelBuffer& buffer, const CaptureLayout& layout, uint32_t pixel) {
  const int w = buffer.width(), h = buffer.height();
  const std::size_t stride = buffer.bytesPerRow();
  uint8_t* bytes = buffer.mutableBytes();
  fillRows(bytes, stride, 0, 0, w, layout.y, pixel);
  fillRows(bytes, stride, 0, layout.y + layout.height, w, h - layout.y - layout.height, pixel);
  fillRows(bytes, stride, 0, layout.y, layout.x, layout.height, pixel);
  fillRows(bytes, stride, layout.x + layout.width, layout.y, w - layout.x - layout.width,
           layout.height, pixel);
}

// Puts a w × h BGRA picture into the buffer as the layout says.
void placePicture(const uint8_t* source, std::size_t stride, int width, int height,
                  PixelBuffer& buffer, const CaptureLayout& layout, bool makeOpaque) {
  uint8_t* target = buffer.mutableBytes() + std::size_t(layout.y) * buffer.bytesPerRow() +
                    std::size_t(layout.x) * 4;
  if (layout.width == width && layout.height == height) {
    copyRows(source, stride, target, buffer.bytesPerRow(), width, height, makeOpaque);
    return;
  }
  if (layout.scale == 1.0) {  // not scaled to fit: the top-left part
    copyRows(source, stride, target, buffer.bytesPerRow(), layout.width, layout.height, makeOpaque);
    return;
  }
  const bool shrinking = layout.width < width / 2 || layout.height < height / 2;
  libyuv::ARGBScale(source, int(stride), width, height, target, int(buffer.bytesPerRow()),
                    layout.width, layout.height,
                    shrinking ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  if (makeOpaque) {
    for (int y = 0; y < layout.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(target + std::size_t(y) * buffer.bytesPerRow());
      setOpaque(row, row, layout.width);
    }
  }
}

}  // namespace

X11FrameGrabber::X11FrameGrabber(std::shared_ptr<XcbConnection> connection)
    : x_(std::move(connection)), desktop_(x_), destroyListener_(x_->addDestroyListener()) {}

X11FrameGrabber::~X11FrameGrabber() {
  reset();
  x_->removeDestroyListener(destroyListener_);
}

void X11FrameGrabber::forgetDestroyedWindows() {
  for (xcb_window_t window : x_->takeDestroyed(destroyListener_)) {
    // Its redirection and damage went with it; the id may come back as another window.
    redirected_.erase(window);
    if (window == damageWindow_) {
      damage_ = 0;  // freed by the server with the window
      damageWindow_ = 0;
      mustRead_ = true;
    }
    if (window == sizedWindow_) sizedWindow_ = 0;
    if (window == ownedWindow_) destroyedWindow_ = window;
  }
}

void X11FrameGrabber::watchDamage(uint32_t window) {
  if (!x_->hasDamage() || damageWindow_ == window) return;
  forgetWatch();
  damage_ = xcb_generate_id(x_->raw());
  damageWindow_ = window;
  // Non-empty level: one notification each time the damage goes from none to some, so
  // subtracting before every read re-arms it.
  xcb_damage_create(x_->raw(), damage_, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  mustRead_ = true;
}

void X11FrameGrabber::forgetWatch() {
  if (damage_ && !x_->hasError()) {
    xcb_damage_destroy(x_->raw(), damage_);
    x_->forgetDamage(damage_);
  }
  damage_ = 0;
  damageWindow_ = 0;
  mustRead_ = true;
}

void X11FrameGrabber::reset() {
  forgetDestroyedWindows();
  forgetWatch();
  if (!x_->hasError()) {
    for (uint32_t window : redirected_) {
      xcb_composite_unredirect_window(x_->raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
  }
  redirected_.clear();
  x_->unwatchAll(destroyListener_);
  staging_.reset();
  canvas_.clear();
  canvas_.shrink_to_fit();
  if (!x_->hasError()) xcb_flush(x_->raw());
}

bool X11FrameGrabber::targetExists(const ContentFilter& filter) {
  if (const auto* single = filter.window())
    return single->window && desktop_.window(single->window->windowID);
  const auto* content = filter.displayContent();
  return content && content->display && findMonitor(content->display->displayID, true);
}

const X11Monitor* X11FrameGrabber::findMonitor(uint32_t id, bool refresh) {
  const double now = systemUptime();
  if (refresh || monitorsReadAt_ < 0 || now - monitorsReadAt_ >= 1.0) {
    monitors_ = desktop_.monitors();
    monitorsReadAt_ = now;
  }
  for (const auto& m : monitors_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

void X11FrameGrabber::redirect(uint32_t window) {
  if (redirected_.insert(window).second) {
    // Its destruction must reach us before X gives the id to another window.
    x_->watchDestroy(destroyListener_, window);
    // Automatic redirection keeps the server painting the screen; another client's
    // manual redirection (a compositing manager) makes this fail harmlessly.
    xcb_composite_redirect_window(x_->raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
}

uint8_t* X11FrameGrabber::stagingFor(std::size_t bytes) {
  if (!staging_ || staging_->size() < bytes) {
    staging_.reset();
    staging_ = ShmSegment::create(x_, bytes);
  }
  return staging_ ? staging_->data() : nullptr;
}

bool X11FrameGrabber::readWindow(uint32_t window, int x0, int y0, int width, int height) {
  if (!stagingFor(std::size_t(width) * std::size_t(height) * 4)) return false;
  return readWindowInto(window, x0, y0, width, height, staging_->seg());
}

bool X11FrameGrabber::readWindowInto(uint32_t window, int x0, int y0, int width, int height,
                                     uint32_t segment) {
  xcb_connection_t* c = x_->raw();
  redirect(window);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, window, pixmap);
  // Fails harmlessly when the pixmap could not be named (unmapped meanwhile).
  const xcb_shm_get_image_cookie_t imageCookie =
      xcb_shm_get_image(c, pixmap, int16_t(x0), int16_t(y0), uint16_t(width), uint16_t(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
  xcb_free_pixmap(c, pixmap);
  x_->awaitReplies();
  Error nameError(xcb_request_check(c, named));
  auto image = takeReply(xcb_shm_get_image_reply(c, imageCookie, nullptr), nullptr);
  return !nameError && image != nullptr;
}

X11FrameGrabber::Result X11FrameGrabber::grab(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              const MakeRoom& makeRoom) {
  forgetDestroyedWindows();
  if (x_->hasError()) return connectionBroken();
  if (const auto* single = filter.window()) {
    return grabWindow(single->window ? single->window->windowID : 0, configuration, makeRoom);
  }
  return grabDisplay(*filter.displayContent(), configuration, makeRoom);
}

std::optional<X11FrameGrabber::Lease> X11FrameGrabber::lease(
    const StreamConfiguration& configuration, const MakeRoom& makeRoom) {
  if (!pool_ || pool_->width() != configuration.width || pool_->height() != configuration.height ||
      pool_->limit() != configuration.queueDepth) {
    pool_ = std::make_shared<ShmBufferPool>(x_, configuration.width, configuration.height,
                                            configuration.queueDepth);
  }
  bool exhausted = false;
  auto got = pool_->acquire(&exhausted);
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

X11FrameGrabber::Result X11FrameGrabber::picture(PixelBufferRef buffer, const CaptureLayout& layout,
                                                 Rect screenRect) {
  const LayoutAttachments attachments = layoutAttachments(layout, x_->pixelsPerPoint());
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

X11FrameGrabber::Result X11FrameGrabber::grabWindow(uint32_t id,
                                                    const StreamConfiguration& configuration,
                                                    const MakeRoom& makeRoom) {
  xcb_connection_t* c = x_->raw();
  if (id == destroyedWindow_)
    return {Result::Kind::gone, {}, {"监看的窗口已关闭", "window " + hexID(id) + " was destroyed"}};
  watchDamage(id);
  // Unchanged since the last picture: only the state is read, and the sample says idle.
  const bool changed = mustRead_ || !damage_ || x_->takeDamage(damage_);
  // A buffer only for a picture that will be read: making room drops the picture still
  // waiting for the output queue, which an idle tick must not lose.
  std::optional<Lease> target;
  const auto leaseTarget = [&] {
    if (!target) target = lease(configuration, makeRoom);
    // The change is taken; without a buffer it must be read next time.
    if (!target) mustRead_ = true;
    return target.has_value();
  };
  if (changed && !leaseTarget()) return {};
  const bool sized = sizedWindow_ == id && sizedWidth_ > 0;
  const CaptureLayout sizedLayout = layoutCapture(sizedWidth_, sizedHeight_, configuration.width,
                                                  configuration.height, configuration.scalesToFit);
  // Read straight into the buffer when the window fills it 1:1.
  const auto fillsBuffer = [&](const CaptureLayout& layout, int width, int height) {
    return target && target->segment != 0 && layout.x == 0 && layout.y == 0 &&
           layout.width == width && layout.height == height && width == configuration.width &&
           height == configuration.height;
  };

  // One round trip: the window's state and, with the size of the last picture, its pixels.
  const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(c, id);
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c, id);
  const xcb_translate_coordinates_cookie_t positionCookie =
      xcb_translate_coordinates(c, id, x_->root(), 0, 0);
  const xcb_get_property_cookie_t stateCookie = requestProperty(*x_, id, x_->atom("WM_STATE"));
  const xcb_get_property_cookie_t netStateCookie =
      requestProperty(*x_, id, x_->atom("_NET_WM_STATE"));
  const xcb_get_property_cookie_t pidCookie = requestProperty(*x_, id, x_->atom("_NET_WM_PID"));
  std::optional<xcb_shm_get_image_cookie_t> imageCookie;
  bool direct = false;
  if (sized && changed) {
    if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    direct = fillsBuffer(sizedLayout, sizedWidth_, sizedHeight_);
    if (direct || stagingFor(std::size_t(sizedWidth_) * std::size_t(sizedHeight_) * 4)) {
      redirect(id);
      const xcb_pixmap_t pixmap = xcb_generate_id(c);
      xcb_composite_name_window_pixmap(c, id, pixmap);
      imageCookie = xcb_shm_get_image(c, pixmap, 0, 0, uint16_t(sizedWidth_),
                                      uint16_t(sizedHeight_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      direct ? target->segment : staging_->seg(), 0);
      xcb_free_pixmap(c, pixmap);
    }
  }
  if (!x_->awaitReplies()) {
    if (imageCookie) xcb_discard_reply(c, imageCookie->sequence);
    return connectionBroken();
  }
  auto attributes =
      takeReply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr), nullptr);
  auto geometry = takeReply(xcb_get_geometry_reply(c, geometryCookie, nullptr), nullptr);
  auto position = takeReply(xcb_translate_coordinates_reply(c, positionCookie, nullptr), nullptr);
  auto state = readProperty(*x_, stateCookie);
  auto netState = readProperty(*x_, netStateCookie);
  std::optional<uint32_t> pid;
  if (auto property = readProperty(*x_, pidCookie); property && !property->cardinals().empty()) {
    pid = property->cardinals()[0];
  }
  auto discardImage = [&] {
    if (imageCookie) xcb_discard_reply(c, imageCookie->sequence);
    imageCookie.reset();
  };
  // X hands a closed client's ids to the next client: a different owner means the window
  // we captured is gone, even though its id answers.
  if (ownedWindow_ != id) {
    ownedWindow_ = id;
    ownerPID_ = pid;
  }
  if (x_->hasError()) {
    discardImage();
    return connectionBroken();
  }
  if (!attributes || !geometry || !position || pid != ownerPID_) {
    discardImage();
    return {Result::Kind::gone, {}, {"监看的窗口已关闭", "window " + hexID(id) + " was destroyed"}};
  }
  bool iconic = false;
  if (state && !state->cardinals().empty() && state->cardinals()[0] == 3) iconic = true;
  if (netState) {
    for (uint32_t atom : netState->cardinals()) {
      if (atom == x_->atom("_NET_WM_STATE_HIDDEN")) iconic = true;
    }
  }
  findMonitor(0, false);
  const int width = geometry->width, height = geometry->height;
  const Rect screenRect =
      desktop_.toPoints(Rect(position->dst_x, position->dst_y, width, height), monitors_);
  Result status;
  status.kind = Result::Kind::status;
  status.sample.presentationTime = systemUptime();
  status.sample.screenRect = screenRect;
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || iconic) {
    discardImage();
    mustRead_ = true;
    status.sample.status = iconic ? FrameStatus::suspended : FrameStatus::blank;
    return status;
  }
  const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                             configuration.height, configuration.scalesToFit);
  if (!changed && sized && width == sizedWidth_ && height == sizedHeight_) {
    const LayoutAttachments attachments = layoutAttachments(layout, x_->pixelsPerPoint());
    status.sample.status = FrameStatus::idle;
    status.sample.contentRect = attachments.contentRect;
    status.sample.scaleFactor = attachments.scaleFactor;
    return status;
  }
  bool read = false;
  if (imageCookie && width == sizedWidth_ && height == sizedHeight_) {
    read = takeReply(xcb_shm_get_image_reply(c, *imageCookie, nullptr), nullptr) != nullptr;
  } else {
    // First picture or a new size: read again at the size just learnt.
    discardImage();
    if (!leaseTarget()) return {};
    if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    sizedWindow_ = id;
    sizedWidth_ = width;
    sizedHeight_ = height;
    direct = fillsBuffer(layout, width, height);
    if (direct) {
      redirect(id);
      const xcb_pixmap_t pixmap = xcb_generate_id(c);
      xcb_composite_name_window_pixmap(c, id, pixmap);
      const auto cookie = xcb_shm_get_image(c, pixmap, 0, 0, uint16_t(width), uint16_t(height), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, target->segment, 0);
      xcb_free_pixmap(c, pixmap);
      x_->awaitReplies();
      read = takeReply(xcb_shm_get_image_reply(c, cookie, nullptr), nullptr) != nullptr;
    } else {
      read = readWindow(id, 0, 0, width, height);
    }
  }
  if (x_->hasError()) return connectionBroken();
  if (!read) {
    mustRead_ = true;
    status.sample.status = FrameStatus::blank;
    return status;
  }
  mustRead_ = false;
  PixelBuffer& buffer = *target->buffer;
  if (direct) {
    if (geometry->depth != 32) {
      // Depth-24 pixels carry no alpha: the content is opaque.
      for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(buffer.mutableBytes() +
                                                std::size_t(y) * buffer.bytesPerRow());
        setOpaque(row, row, width);
      }
    }
  } else {
    fillOutside(buffer, layout, backgroundPixel(configuration));
    placePicture(staging_->data(), std::size_t(width) * 4, width, height, buffer, layout,
                 geometry->depth != 32);
  }
  return picture(std::move(target->buffer), layout, screenRect);
}

X11FrameGrabber::Result X11FrameGrabber::grabDisplay(const ContentFilter::Display& content,
                                                     const StreamConfiguration& configuration,
                                                     const MakeRoom& makeRoom) {
  const uint32_t id = content.display ? content.display->displayID : 0;
  const X11Monitor* found = findMonitor(id, false);
  if (!found)
    return {Result::Kind::gone,
            {},
            {"监看的显示器已断开", "monitor " + std::to_string(id) + " is gone"}};
  const X11Monitor monitor = *found;
  const Rect screenRect = desktop_.toPoints(monitor.rootRect, monitors_);
  const int width = int(monitor.rootRect.width()), height = int(monitor.rootRect.height());
  auto target = lease(configuration, makeRoom);
  if (!target) return {};
  PixelBufferRef buffer = std::move(target->buffer);
  const CaptureLayout layout = layoutCapture(width, height, configuration.width,
                                             configuration.height, configuration.scalesToFit);
  // Composed in place when the monitor maps 1:1 onto the buffer, else on a canvas.
  const bool direct =
      layout.x == 0 && layout.y == 0 && layout.width == width && layout.height == height;
  uint8_t* canvas = buffer->mutableBytes();
  std::size_t stride = buffer->bytesPerRow();
  if (!direct) {
    canvas_.resize(std::size_t(width) * std::size_t(height) * 4);
    canvas = canvas_.data();
    stride = std::size_t(width) * 4;
  }
  const uint32_t background = backgroundPixel(configuration);

  std::set<int32_t> included;
  for (const auto& app : content.includedApplications) {
    if (app) included.insert(app->processID);
  }
  std::vector<X11Window> shown;
  bool covered = false;  // an opaque window hides the whole background
  for (X11Window& window : desktop_.clientWindows()) {  // bottom to top
    if (!window.pid || !included.count(*window.pid) || !window.onScreen()) continue;
    const auto overlap = window.rootRect.intersection(monitor.rootRect);
    if (!overlap || overlap->isEmpty()) continue;
    if (*overlap == monitor.rootRect && window.depth != 32) {
      covered = true;
      shown.clear();  // windows below it cannot show
    }
    shown.push_back(std::move(window));
  }
  if (!covered) fillRows(canvas, stride, 0, 0, width, height, background);
  for (const X11Window& window : shown) {
    const auto overlap = window.rootRect.intersection(monitor.rootRect);
    const int ox = int(overlap->minX()), oy = int(overlap->minY());
    const int ow = int(overlap->width()), oh = int(overlap->height());
    if (covered && shown.size() == 1 && direct && target->segment != 0) {
      // The usual clean feed: one full-screen window, read straight into the buffer.
      if (readWindowInto(window.id, ox - int(window.rootRect.minX()),
                         oy - int(window.rootRect.minY()), ow, oh, target->segment)) {
        for (int y = 0; y < oh; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(canvas + std::size_t(y) * stride);
          setOpaque(row, row, ow);
        }
      } else {
        fillRows(canvas, stride, 0, 0, width, height, background);
      }
      continue;
    }
    if (!readWindow(window.id, ox - int(window.rootRect.minX()), oy - int(window.rootRect.minY()),
                    ow, oh))
      continue;
    copyRows(staging_->data(), std::size_t(ow) * 4,
             canvas + std::size_t(oy - int(monitor.rootRect.minY())) * stride +
                 std::size_t(ox - int(monitor.rootRect.minX())) * 4,
             stride, ow, oh, window.depth != 32);
  }
  if (x_->hasError()) return connectionBroken();
  if (!direct) {
    fillOutside(*buffer, layout, background);
    placePicture(canvas_.data(), stride, width, height, *buffer, layout, false);
  }
  return picture(std::move(buffer), layout, screenRect);
}

}  // namespace vorne::x11
