/*
 * Simulates a whole desktop in memory, with applications, windows, displays, capture permission
 * and capture streams, behind the platform's service interfaces so that tests can script it. The
 * desktop object, the services from platform(), the streams and the queued jobs share one State,
 * whose mutex guards the simulated data. Asynchronous calls count themselves and take an armed
 * failure at once, then finish on a single service queue that waitUntilIdle() can drain. A frame
 * is planned under the State mutex, painted after that mutex is released, and handed to the
 * stream's handler on the queue given to addOutput(). A stream therefore needs addOutput() before
 * any delivery, and startCapture() before timed deliveries take effect.
 */
#include "platform/sim/SimDesktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/CaptureLayout.h"
#include "platform/Dispatch.h"

namespace vorne::sim {

namespace {

// screens() recognises the clean-feed display by comparing names, so a display added by hand under
// this name is flagged as the program's own too.
constexpr std::string_view kOwnVirtualDisplayName = kCleanFeedName;

struct SimApplication {
  int32_t processID = 0;
  std::optional<std::string> bundleIdentifier;
  std::string name;
  // When false, the application and its ownership of windows vanish from shareable content, while
  // runningApplications() still reports it.
  bool listedInContent = true;
};

struct SimWindow {
  uint32_t id = 0;
  // 0 means no owner: such a window is left out of display captures and is listed without an
  // owning application.
  int32_t ownerPID = 0;
  std::optional<std::string> title;
  // In points and in the same coordinates as the display bounds; planFrame() turns it into pixels.
  Rect frame;
  bool onScreen = true;
  bool minimised = false;
  // When empty, the window is painted mid-grey.
  Painter painter;
  // Kept apart from infoOverride because an override may itself be empty, which makes windowInfo()
  // report nothing for a window that does exist.
  bool hasInfoOverride = false;
  std::optional<WindowListEntry> infoOverride;
};

struct SimDisplay {
  uint32_t id = 0;
  Rect bounds;
  bool isPrimary = false;
  std::string name;
  // When set, it paints the whole display and the windows are not composed at all.
  Painter painter;
};

// Rounds up so that a partly covered pixel still counts, and never returns less than 1, so an
// empty frame still gets a canvas. The small subtraction absorbs floating-point noise: 100 points
// at scale 1.1 multiply to slightly more than 110 and would otherwise become 111 pixels, while
// 100.5 points at scale 1 correctly become 101.
int pixelsFor(double points, double scale) {
  return std::max(1, int(std::ceil(points * scale - 1e-9)));
}

// Pixels are four bytes in the order blue, green, red, alpha. Each row is located through
// bytesPerRow, because a row may be longer than its visible pixels.
void fill(PixelBuffer& buffer, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.mutableBytes() + std::size_t(y) * buffer.bytesPerRow();
    for (int x = 0; x < buffer.width(); ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = a;
    }
  }
}

}  // namespace

// The colour is captured by value, so the painter can be stored and run long after this call
// returns.
Painter solidPainter(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
  return [=](PixelBuffer& buffer) { fill(buffer, blue, green, red, alpha); };
}

// Held by shared_ptr from the desktop, its services, streams and pending jobs, so it lasts until
// the last of them is gone.
struct State {
  explicit State(Clock c)
      : clock(std::move(c)),
        service(std::make_shared<DispatchQueue>("vorne.sim.service",
                                                QualityOfService::userInitiated)) {}
  // The last reference may go inside a service job.
  ~State() { releaseQueue(std::move(service)); }

  // Called without the mutex held, by whichever thread renders.
  Clock clock;
  // Completions run here, one at a time, in call order (as on the X11 capture thread).
  std::shared_ptr<DispatchQueue> service;
  // Separate from the data mutex, so that counting jobs and waiting for them never blocks access
  // to the desktop.
  std::mutex serviceMutex;
  std::condition_variable serviceIdle;
  int servicePending = 0;  // guarded by serviceMutex

  // Guards the fields below. It is not recursive, so code that holds it must not call public
  // desktop methods or run completions, handlers or painters.
  mutable std::mutex mutex;
  double pixelsPerPoint = 1;
  // Starts well above 0 because an owner of 0 means that a window has no application.
  int32_t nextPID = 1000;
  uint32_t nextWindow = 1;
  uint32_t nextDisplay = 1;
  std::vector<SimApplication> applications;
  std::vector<SimWindow> windows;  // front to back
  std::vector<SimDisplay> displays;
  // One-shot failures. Each is used up by the next matching call, and arming one again before that
  // call replaces it.
  std::optional<PlatformError> failContent, failOutput, failStart, failConfiguration, failFilter;
  std::optional<std::string> failCleanFeed;
  bool granted = true;
  bool grantedOnRequest = false;
  std::string hostName = "VORNE Sim";
  Counters counters;
  int activeActivities = 0;
  // Weak, so that registering a stream does not prolong its life. Expired entries stay in the list
  // and are skipped by readers; the order is that of registration.
  std::vector<std::weak_ptr<SimStream>> streams;

  // The caller must hold the mutex, and the pointer is good only until the window list changes,
  // since adding, raising or removing a window moves the elements.
  SimWindow* window(uint32_t id) {
    for (auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  SimDisplay* display(uint32_t id) {
    for (auto& d : displays) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  // Hands over an armed failure and disarms it; the caller must hold the mutex. The reset is
  // needed because a moved-from optional still counts as holding a value, which would make the
  // next call fail as well.
  std::optional<PlatformError> take(std::optional<PlatformError>& armed) {
    auto error = std::move(armed);
    armed.reset();
    return error;
  }
};

namespace {

// Runs work on the service queue and keeps the State alive until it has finished. The count goes
// up before the job is queued, so waitUntilIdle() cannot see zero in between.
void postService(const std::shared_ptr<State>& state, std::function<void()> work) {
  {
    std::lock_guard lock(state->serviceMutex);
    ++state->servicePending;
  }
  state->service->async([state, work = std::move(work)] {
    // Runs without serviceMutex, so a completion may post further work. That work is counted
    // before this job is subtracted (1 to 2, then back to 1), so a waiter sits through the whole
    // chain.
    work();
    std::lock_guard lock(state->serviceMutex);
    if (--state->servicePending == 0) state->serviceIdle.notify_all();
  });
}

// What a frame needs, copied out of the desktop so that painters run unlocked.
struct RenderJob {
  // One window's picture. Its position may be negative or reach past the canvas; paintCanvas()
  // clips it.
  struct Layer {
    Painter painter;
    int x = 0, y = 0, width = 0, height = 0;  // in canvas pixels
  };
  std::optional<FrameStatus> status;
  int canvasWidth = 0, canvasHeight = 0;
  Painter canvasPainter;      // replaces the layers when set
  std::vector<Layer> layers;  // back to front
  Rect screenRect;
  double pixelsPerPoint = 1;
};

// Resolves the filter against the desktop as it is now; the caller must hold the State mutex.
// Windows and displays are looked up by number, so an old filter still sees current frames and
// painters. The result is empty if the target no longer exists, which startCapture() uses as its
// existence check.
std::optional<RenderJob> planFrame(State& state, const ContentFilter& filter) {
  RenderJob job;
  job.pixelsPerPoint = state.pixelsPerPoint;
  const double scale = state.pixelsPerPoint;
  if (const auto* single = filter.window()) {
    const SimWindow* window = single->window ? state.window(single->window->windowID) : nullptr;
    if (!window) return std::nullopt;
    // Minimised is tested first, so a window that is both minimised and off screen reports
    // suspended rather than blank.
    job.status = window->minimised   ? FrameStatus::suspended
                 : !window->onScreen ? FrameStatus::blank
                                     : FrameStatus::complete;
    job.canvasWidth = pixelsFor(window->frame.width(), scale);
    job.canvasHeight = pixelsFor(window->frame.height(), scale);
    job.canvasPainter = window->painter ? window->painter : solidPainter(128, 128, 128);
    job.screenRect = window->frame.standardized();
    return job;
  }
  const auto* content = filter.displayContent();
  const SimDisplay* display =
      content && content->display ? state.display(content->display->displayID) : nullptr;
  if (!display) return std::nullopt;
  job.status = FrameStatus::complete;
  job.canvasWidth = pixelsFor(display->bounds.width(), scale);
  job.canvasHeight = pixelsFor(display->bounds.height(), scale);
  job.screenRect = display->bounds.standardized();
  // A display painter stands for the finished picture, so the window list is not consulted.
  if (display->painter) {
    job.canvasPainter = display->painter;
    return job;
  }
  // The window list runs front to back. Walking it in reverse puts the rearmost window first, so
  // that nearer ones are copied over it later.
  for (auto it = state.windows.rbegin(); it != state.windows.rend(); ++it) {
    if (!it->onScreen || it->minimised || it->ownerPID == 0) continue;
    // Compares process numbers rather than object identity, because each content fetch creates new
    // application objects.
    const bool included = std::any_of(
        content->includedApplications.begin(), content->includedApplications.end(),
        [&](const ShareableApplicationRef& app) { return app && app->processID == it->ownerPID; });
    if (!included) continue;
    RenderJob::Layer layer;
    layer.painter = it->painter ? it->painter : solidPainter(128, 128, 128);
    // Moves the window from desktop to display coordinates before scaling. On a display starting
    // at x = 1920 with scale 2, a window at 2000 lands at pixel 160 and one at 1900 at pixel -40.
    layer.x = int(std::lround((it->frame.minX() - display->bounds.minX()) * scale));
    layer.y = int(std::lround((it->frame.minY() - display->bounds.minY()) * scale));
    layer.width = pixelsFor(it->frame.width(), scale);
    layer.height = pixelsFor(it->frame.height(), scale);
    job.layers.push_back(std::move(layer));
  }
  return job;
}

// Runs the painters, so call it without the State mutex. Returns null if the canvas cannot be
// made; a layer whose own buffer cannot be made is skipped and the rest are still drawn.
PixelBufferRef paintCanvas(const RenderJob& job) {
  auto canvas = PixelBuffer::make(job.canvasWidth, job.canvasHeight);
  if (!canvas) return nullptr;
  if (job.canvasPainter) {
    job.canvasPainter(*canvas);
    return canvas;
  }
  for (const auto& layer : job.layers) {
    auto picture = PixelBuffer::make(layer.width, layer.height);
    if (!picture) continue;
    layer.painter(*picture);
    for (int y = 0; y < layer.height; ++y) {
      const int cy = layer.y + y;
      if (cy < 0 || cy >= canvas->height()) continue;
      // Clips the layer's columns to the canvas. With layer.x = -40, width 100 and a canvas of
      // 1920, x0 is 40 and x1 is 100, so 60 pixels go to canvas columns 0 to 59.
      const int x0 = std::max(0, -layer.x);
      const int x1 = std::min(layer.width, canvas->width() - layer.x);
      // Covers a layer wholly to the left or right of the canvas; without it the negative width
      // would turn into a huge unsigned copy size.
      if (x1 <= x0) continue;
      // Copies the pixels with their alpha and does not blend, so a nearer window replaces what
      // lies behind it even where it is transparent.
      std::memcpy(
          canvas->mutableBytes() + std::size_t(cy) * canvas->bytesPerRow() + 4 * (layer.x + x0),
          picture->mutableBytes() + std::size_t(y) * picture->bytesPerRow() + 4 * x0,
          std::size_t(x1 - x0) * 4);
    }
  }
  return canvas;
}

// Builds a sample from a plan without touching the State. The geometry is filled in for every
// status, but pixels are added only for a complete frame.
CaptureSample renderSample(const RenderJob& job, const StreamConfiguration& configuration,
                           double now) {
  CaptureSample sample;
  sample.status = job.status;
  sample.presentationTime = now;
  sample.screenRect = job.screenRect;
  const CaptureLayout layout = layoutCapture(job.canvasWidth, job.canvasHeight, configuration.width,
                                             configuration.height, configuration.scalesToFit);
  const LayoutAttachments attachments = layoutAttachments(layout, job.pixelsPerPoint);
  sample.contentRect = attachments.contentRect;
  sample.scaleFactor = attachments.scaleFactor;
  if (job.status != FrameStatus::complete) return sample;

  auto canvas = paintCanvas(job);
  auto buffer = PixelBuffer::make(configuration.width, configuration.height);
  // If either buffer could not be made, the sample keeps its complete status and goes out without
  // pixels.
  if (!canvas || !buffer) return sample;
  // Must come before the picture is copied in, since it covers the whole output including the area
  // the layout leaves free.
  if (configuration.backgroundColor == CaptureBackground::opaqueBlack) fill(*buffer, 0, 0, 0, 255);
  // Nearest neighbour is enough for tests; the real backend filters.
  for (int y = 0; y < layout.height; ++y) {
    // layout.scale is output pixels per canvas pixel, so dividing leads back to the source: at
    // scale 0.5, output row 10 reads canvas row 20. The minimum keeps rounding at the far edge
    // from stepping past the last row.
    const int sy = std::min(canvas->height() - 1, int(y / layout.scale));
    const uint8_t* source = canvas->mutableBytes() + std::size_t(sy) * canvas->bytesPerRow();
    // The layout rectangle must lie within the output buffer, because rows and columns are not
    // clipped here as they are in paintCanvas().
    uint8_t* target = buffer->mutableBytes() + std::size_t(layout.y + y) * buffer->bytesPerRow();
    for (int x = 0; x < layout.width; ++x) {
      const int sx = std::min(canvas->width() - 1, int(x / layout.scale));
      std::memcpy(target + 4 * (layout.x + x), source + 4 * sx, 4);
    }
  }
  sample.pixelBuffer = std::move(buffer);
  return sample;
}

}  // namespace

// --- SimStream ------------------------------------------------------------------------

struct SimStream::Inner {
  // Inner is shared with queued jobs and can outlive its SimStream, which is why the jobs hold
  // Inner and not the stream.
  std::shared_ptr<State> state;
  // Valid only while alive is true, and only while mutex is held, since the destructor clears
  // alive under that mutex.
  SimStream* owner = nullptr;
  // Guards the fields below; recursive because a handler may destroy its own stream.
  mutable std::recursive_mutex mutex;
  bool alive = true;
  ContentFilter filter;
  StreamConfiguration configuration;
  StopHandler stopped;
  // Not owned. The queue must outlive the stream's use of it.
  DispatchQueue* queue = nullptr;
  SampleHandler handler;
  // Written by the start and stop jobs and by stopBySystem(). It gates the timer and the stop on
  // window removal, but not deliver(), which a test may call on a stream that was never started.
  bool running = false;
  std::unique_ptr<DispatchTimer> timer;
  std::optional<ReadSchedule> readSchedule;

  Inner(std::shared_ptr<State> s, ContentFilter f, StreamConfiguration c, StopHandler h)
      : state(std::move(s)), filter(std::move(f)), configuration(c), stopped(std::move(h)) {}
};

SimStream::SimStream(std::shared_ptr<State> state, ContentFilter filter,
                     StreamConfiguration configuration, StopHandler stopped)
    : inner_(std::make_shared<Inner>(std::move(state), std::move(filter), configuration,
                                     std::move(stopped))) {
  inner_->owner = this;
}

SimStream::~SimStream() {
  // Declared outside the block so that the timer is destroyed after the mutex is released; its
  // callback takes the same mutex.
  std::unique_ptr<DispatchTimer> timer;
  {
    // Waits for a handler running on another thread to return. After that, queued deliveries find
    // alive false and leave the owner pointer alone.
    std::lock_guard lock(inner_->mutex);
    inner_->alive = false;
    inner_->running = false;
    timer = std::move(inner_->timer);
  }
}

// Unlike the start and update calls, this reports its result directly. An armed failure is taken
// before the check for an existing output, so it is used up even when the call would have been
// refused anyway.
std::optional<PlatformError> SimStream::addOutput(DispatchQueue& queue, SampleHandler handler) {
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.outputsAdded++;
    if (auto error = inner_->state->take(inner_->state->failOutput)) return error;
  }
  std::lock_guard lock(inner_->mutex);
  if (inner_->handler) return PlatformError{"采集输出已存在", "stream already has an output"};
  inner_->queue = &queue;
  inner_->handler = std::move(handler);
  return std::nullopt;
}

// Each call counts and takes its armed failure at once, so that tests arm and call in
// program order; the work and the completion run on the service thread.
void SimStream::startCapture(Completion completion) {
  // Taken on the calling thread and carried into the job, so a failure armed after this call
  // cannot hit it.
  std::optional<PlatformError> armed;
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.captureStarts++;
    armed = inner_->state->take(inner_->state->failStart);
  }
  postService(inner_->state, [inner = inner_, error = std::move(armed),
                              completion = std::move(completion)]() mutable {
    // Reads the settings when the job runs, not when startCapture() was called, so updates posted
    // earlier have already been applied.
    std::unique_lock streamLock(inner->mutex);
    const ContentFilter current = inner->filter;
    const StreamConfiguration configured = inner->configuration;
    streamLock.unlock();
    if (!error && !isSupportedConfiguration(configured)) {
      error = PlatformError{"采集参数无效", "unsupported stream configuration"};
    }
    if (!error) {
      std::lock_guard lock(inner->state->mutex);
      // Asks only whether the target exists. A minimised or off-screen window has a plan too, so
      // capturing it starts normally.
      if (!planFrame(*inner->state, current)) {
        error =
            PlatformError{"找不到要采集的内容", "the filter's window or display does not exist"};
      }
    }
    // Set before the completion runs, so the completion already sees isRunning() as true. A failed
    // start leaves the flag as it was.
    if (!error) {
      std::lock_guard lock(inner->mutex);
      inner->running = true;
    }
    completion(std::move(error));
  });
}

// Reports no error in any case, and is harmless on a stream that is not running. It also drops the
// delivery timer, so deliverEvery() has to be called again after a restart.
void SimStream::stopCapture(Completion completion) {
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.captureStops++;
  }
  postService(inner_->state, [inner = inner_, completion = std::move(completion)] {
    std::unique_ptr<DispatchTimer> timer;
    {
      std::lock_guard lock(inner->mutex);
      inner->running = false;
      timer = std::move(inner->timer);
    }
    // The timer goes before the completion is called, and outside the stream mutex that its
    // callback needs.
    timer.reset();
    completion(std::nullopt);
  });
}

void SimStream::updateConfiguration(const StreamConfiguration& configuration,
                                    Completion completion) {
  std::optional<PlatformError> armed;
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.configurationUpdates++;
    armed = inner_->state->take(inner_->state->failConfiguration);
  }
  // The configuration is copied into the job because the caller's reference may be gone by then.
  // If an error was armed or the values are unsupported, the old configuration stays in force.
  postService(inner_->state, [inner = inner_, configuration, error = std::move(armed),
                              completion = std::move(completion)]() mutable {
    if (!error && !isSupportedConfiguration(configuration)) {
      error = PlatformError{"采集参数无效", "unsupported stream configuration"};
    }
    if (!error) {
      std::lock_guard lock(inner->mutex);
      inner->configuration = configuration;
    }
    completion(std::move(error));
  });
}

// Unlike startCapture(), this does not check that the new target exists. A filter for a missing
// window is accepted, and deliverFrame() without a status then returns false.
void SimStream::updateContentFilter(const ContentFilter& filter, Completion completion) {
  std::optional<PlatformError> armed;
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.filterUpdates++;
    armed = inner_->state->take(inner_->state->failFilter);
  }
  postService(inner_->state, [inner = inner_, filter, error = std::move(armed),
                              completion = std::move(completion)]() mutable {
    if (!error) {
      std::lock_guard lock(inner->mutex);
      inner->filter = filter;
    }
    completion(std::move(error));
  });
}

ContentFilter SimStream::filter() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->filter;
}

// Scripted streams deliver when the test says so; the schedule is only recorded.
void SimStream::alignReads(const ReadSchedule& schedule) {
  std::lock_guard lock(inner_->mutex);
  inner_->readSchedule = schedule;
}

std::optional<ReadSchedule> SimStream::readSchedule() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->readSchedule;
}

StreamConfiguration SimStream::configuration() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->configuration;
}

bool SimStream::isRunning() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->running;
}

bool SimStream::hasOutput() const {
  std::lock_guard lock(inner_->mutex);
  return bool(inner_->handler);
}

// Queues the sample for the handler. False means there is no output; true means only that the
// sample was queued, since the stream may be destroyed before its turn.
bool SimStream::deliver(CaptureSample sample) {
  DispatchQueue* queue = nullptr;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->handler) return false;
    queue = inner_->queue;
  }
  {
    std::lock_guard lock(inner_->state->mutex);
    inner_->state->counters.samplesDelivered++;
  }
  // Weak, so that samples waiting in the queue do not keep a destroyed stream's data around.
  std::weak_ptr<Inner> weak = inner_;
  queue->async([weak, sample = std::move(sample)] {
    // Declared before the lock, so that it is released after it. If the handler destroys its own
    // stream, this reference keeps the mutex and the running handler in existence until the call
    // is over.
    auto inner = weak.lock();
    if (!inner) return;
    std::lock_guard lock(inner->mutex);
    if (!inner->alive || !inner->handler) return;
    inner->handler(*inner->owner, sample);
  });
  return true;
}

// Copies the stream's settings, plans under the State mutex and paints after releasing it, so a
// painter may call the desktop.
CaptureSample SimStream::render(std::optional<FrameStatus> status) const {
  std::optional<RenderJob> job;
  const ContentFilter filter = this->filter();
  const StreamConfiguration configuration = this->configuration();
  double now = 0;
  {
    std::lock_guard lock(inner_->state->mutex);
    job = planFrame(*inner_->state, filter);
  }
  now = inner_->state->clock();
  // With no target there is no geometry to report, so the sample carries just the requested status
  // and the time.
  if (!job) {
    CaptureSample sample;
    sample.status = status;
    sample.presentationTime = now;
    return sample;
  }
  // A requested status overrides the real one: complete produces pixels even for a minimised
  // window, and any other status leaves them out.
  if (status) job->status = status;
  return renderSample(*job, configuration, now);
}

bool SimStream::deliverFrame(std::optional<FrameStatus> status) {
  // Lock order: a stream's mutex may be held while taking the desktop's, never the reverse.
  const ContentFilter current = filter();
  // Without a status the target must exist, otherwise nothing is sent. With one, the sample goes
  // out even when the window is gone, so a test can script such a frame.
  if (!status) {
    std::lock_guard lock(inner_->state->mutex);
    if (!planFrame(*inner_->state, current)) return false;
  }
  return deliver(render(status));
}

// Does nothing before addOutput(), as there is no queue to run on. It may be called before
// startCapture(), because ticks are ignored until the stream runs. A second call replaces the
// earlier timer.
void SimStream::deliverEvery(double interval) {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->queue) return;
  std::weak_ptr<Inner> weak = inner_;
  inner_->timer = std::make_unique<DispatchTimer>(*inner_->queue, [weak] {
    auto inner = weak.lock();
    if (!inner) return;
    // Held throughout so that the stream cannot be destroyed under the call.
    std::lock_guard lock(inner->mutex);
    if (!inner->alive || !inner->running) return;
    // Locks the same mutex again inside, which works because it is recursive. The handler is not
    // called here: the sample is queued behind this tick as a job of its own.
    inner->owner->deliverFrame();
  });
  inner_->timer->schedule(interval, interval);
}

void SimStream::stopDelivering() {
  // Must stay above the lock: locals are destroyed in reverse order, so the timer goes once the
  // mutex is free. The running flag is not changed.
  std::unique_ptr<DispatchTimer> timer;
  std::lock_guard lock(inner_->mutex);
  timer = std::move(inner_->timer);
}

void SimStream::stopBySystem(PlatformError error) {
  StopHandler handler;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->running = false;
    // Copied so that it can be called without the mutex and stays intact if it destroys the
    // stream. It runs on the caller's thread, with isRunning() already false.
    handler = inner_->stopped;
  }
  if (handler) handler(*this, error);
}

// --- Services -------------------------------------------------------------------------

namespace {

class SimScreenCapture final : public ScreenCapture {
 public:
  explicit SimScreenCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The failure is fixed when the call is made, but the content is read when the job runs, so
  // desktop changes made in between show up in the result.
  void getShareableContent(ContentCompletion completion) override {
    std::optional<PlatformError> armed;
    {
      std::lock_guard lock(state_->mutex);
      state_->counters.contentFetches++;
      armed = state_->take(state_->failContent);
    }
    postService(state_, [state = state_, error = std::move(armed),
                         completion = std::move(completion)]() mutable {
      if (error) {
        completion(std::nullopt, std::move(error));
        return;
      }
      ShareableContent content;
      {
        std::lock_guard lock(state->mutex);
        content = snapshot(*state);
      }
      completion(std::move(content), std::nullopt);
    });
  }

  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    auto stream = std::make_shared<SimStream>(state_, filter, configuration, std::move(stopped));
    // Taken after the stream has been built, and registration happens under it, so the list order
    // matches the order that lastStream() relies on.
    std::lock_guard lock(state_->mutex);
    state_->counters.streamsMade++;
    state_->streams.push_back(stream);
    return stream;
  }

  double pixelsPerPoint() const override {
    std::lock_guard lock(state_->mutex);
    return state_->pixelsPerPoint;
  }

 private:
  // The caller must hold the State mutex. The result owns copies, so later desktop changes do not
  // alter content already handed out.
  static ShareableContent snapshot(const State& state) {
    ShareableContent content;
    for (const auto& app : state.applications) {
      if (!app.listedInContent) continue;
      content.applications.push_back(std::make_shared<ShareableApplication>(
          ShareableApplication{app.processID, app.bundleIdentifier, app.name}));
    }
    for (const auto& window : state.windows) {
      // Looked up among the listed applications alone, so a window of an unlisted application
      // still appears, but with a null owner.
      ShareableApplicationRef owner;
      for (const auto& app : content.applications) {
        if (window.ownerPID != 0 && app->processID == window.ownerPID) owner = app;
      }
      content.windows.push_back(std::make_shared<ShareableWindow>(ShareableWindow{
          window.id, window.title, window.frame, window.onScreen && !window.minimised, owner}));
    }
    // Sizes are given in points; callers combine them with pixelsPerPoint() to get pixels.
    for (const auto& display : state.displays) {
      content.displays.push_back(std::make_shared<ShareableDisplay>(ShareableDisplay{
          display.id, display.bounds, display.bounds.width(), display.bounds.height()}));
    }
    return content;
  }

  std::shared_ptr<State> state_;
};

class SimWindowServer final : public WindowServer {
 public:
  explicit SimWindowServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Answers from the override when one was set, even an empty one. A removed window yields
  // nothing, since its override went with it.
  std::optional<WindowListEntry> windowInfo(uint32_t number) override {
    std::lock_guard lock(state_->mutex);
    state_->counters.windowInfoQueries++;
    const SimWindow* window = state_->window(number);
    if (!window) return std::nullopt;
    if (window->hasInfoOverride) return window->infoOverride;
    WindowListEntry entry;
    entry.number = window->id;
    if (window->ownerPID != 0) entry.ownerPID = window->ownerPID;
    entry.isOnScreen = window->onScreen && !window->minimised;
    entry.bounds = window->frame;
    return entry;
  }

  std::vector<RunningApplication> runningApplications() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.runningApplicationQueries++;
    std::vector<RunningApplication> apps;
    for (const auto& app : state_->applications) {
      apps.push_back({app.processID, app.bundleIdentifier, app.name});
    }
    return apps;
  }

  std::vector<Screen> screens() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.screenQueries++;
    std::vector<Screen> screens;
    // If no display is marked primary, the first one takes the role: flags of false, false are
    // reported as true, false.
    const bool anyPrimary = std::any_of(state_->displays.begin(), state_->displays.end(),
                                        [](const SimDisplay& d) { return d.isPrimary; });
    for (std::size_t i = 0; i < state_->displays.size(); ++i) {
      const auto& d = state_->displays[i];
      screens.push_back({d.id, d.bounds, d.isPrimary || (!anyPrimary && i == 0),
                         d.name == kOwnVirtualDisplayName, d.name});
    }
    return screens;
  }

 private:
  std::shared_ptr<State> state_;
};

class SimActivity final : public ActivityToken {
 public:
  explicit SimActivity(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Locks the State mutex, so a token must not be released by code that already holds it.
  ~SimActivity() override {
    std::lock_guard lock(state_->mutex);
    state_->activeActivities--;
    state_->counters.activitiesEnded++;
  }

 private:
  std::shared_ptr<State> state_;
};

class SimSystemServices final : public SystemServices {
 public:
  explicit SimSystemServices(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool preflightScreenCaptureAccess() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.permissionPreflights++;
    return state_->granted;
  }
  bool requestScreenCaptureAccess() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.permissionRequests++;
    // A grant obtained this way lasts, so later preflight calls return true as well.
    if (state_->grantedOnRequest) state_->granted = true;
    return state_->granted;
  }
  std::unique_ptr<ActivityToken> beginActivity(const std::string&) override {
    std::lock_guard lock(state_->mutex);
    state_->activeActivities++;
    state_->counters.activitiesBegun++;
    return std::make_unique<SimActivity>(state_);
  }
  std::string localizedHostName() override {
    std::lock_guard lock(state_->mutex);
    return state_->hostName;
  }
  bool openScreenRecordingSettings() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.settingsOpened++;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// --- SimDesktop -----------------------------------------------------------------------

SimDesktop::SimDesktop(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}
SimDesktop::~SimDesktop() = default;

// The clean-feed display of the simulated desktop: a "VORNE Clean Feed" display of
// 1920 × 1080 points right of the others, there from start() until close().
class SimCleanFeedHandle final : public CleanFeedDisplayHandle {
 public:
  SimCleanFeedHandle(std::weak_ptr<State> state, uint32_t id) : state_(std::move(state)), id_(id) {}
  // Dropping the handle closes the display too; after an explicit close() this has no further
  // effect.
  ~SimCleanFeedHandle() override { close({}); }

  uint32_t displayID() const override { return id_; }
  void close(std::function<void()> completion) override {
    // The exchange lets just the first call remove and count, even when two threads close at once.
    // Later calls still run their completion.
    if (!closed_.exchange(true)) {
      // The handle may outlive the desktop, in which case there is nothing left to remove.
      if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        auto& displays = state->displays;
        displays.erase(std::remove_if(displays.begin(), displays.end(),
                                      [&](const SimDisplay& d) { return d.id == id_; }),
                       displays.end());
        state->counters.cleanFeedCloses++;
      }
    }
    // Runs after the mutex is released, so the completion may query the desktop.
    if (completion) completion();
  }

 private:
  std::weak_ptr<State> state_;
  uint32_t id_;
  std::atomic<bool> closed_{false};
};

class SimCleanFeedDisplayService final : public CleanFeedDisplayService {
 public:
  explicit SimCleanFeedDisplayService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  StartResult start() override {
    std::lock_guard lock(state_->mutex);
    state_->counters.cleanFeedStarts++;
    // Holds a plain string rather than a PlatformError, so take() cannot serve here; the reset
    // disarms it in the same way.
    if (state_->failCleanFeed) {
      StartResult result;
      result.errorDescription = std::move(*state_->failCleanFeed);
      state_->failCleanFeed.reset();
      return result;
    }
    // Begins at 0, so displays lying wholly at negative x do not pull the new one left of the
    // origin. With right edges at 1920 and 4480, it is placed at x = 4480.
    double right = 0;
    for (const SimDisplay& d : state_->displays) right = std::max(right, d.bounds.maxX());
    SimDisplay display;
    display.id = state_->nextDisplay++;
    display.bounds = Rect(right, 0, 1920, 1080);
    display.name = kCleanFeedName;
    state_->displays.push_back(display);
    return StartResult{std::make_unique<SimCleanFeedHandle>(state_, display.id), {}};
  }

 private:
  std::shared_ptr<State> state_;
};

// Each call makes new service objects over the same State, so their counters add up together and
// they keep working after the SimDesktop is gone.
Platform SimDesktop::platform() const {
  return Platform{std::make_shared<SimScreenCapture>(state_),
                  std::make_shared<SimWindowServer>(state_),
                  std::make_shared<SimSystemServices>(state_),
                  std::make_shared<SimCleanFeedDisplayService>(state_)};
}

void SimDesktop::setPixelsPerPoint(double scale) {
  std::lock_guard lock(state_->mutex);
  // Zero, negative and NaN scales fall back to 1, as none of them is greater than 0.
  state_->pixelsPerPoint = scale > 0 ? scale : 1;
}

int32_t SimDesktop::addApplication(std::optional<std::string> bundleIdentifier, std::string name) {
  std::lock_guard lock(state_->mutex);
  const int32_t pid = state_->nextPID++;
  state_->applications.push_back({pid, std::move(bundleIdentifier), std::move(name), true});
  return pid;
}

void SimDesktop::removeApplication(int32_t processID) {
  std::vector<uint32_t> windows;
  {
    std::lock_guard lock(state_->mutex);
    auto& apps = state_->applications;
    apps.erase(std::remove_if(apps.begin(), apps.end(),
                              [&](const SimApplication& a) { return a.processID == processID; }),
               apps.end());
    for (const auto& w : state_->windows) {
      if (w.ownerPID == processID) windows.push_back(w.id);
    }
  }
  // Done after the lock is released, because removeWindow() takes the same mutex and may call stop
  // handlers. Numbers are collected rather than pointers, since each removal shifts the list.
  for (uint32_t id : windows) removeWindow(id);
}

void SimDesktop::setListedInContent(int32_t processID, bool listed) {
  std::lock_guard lock(state_->mutex);
  for (auto& app : state_->applications) {
    if (app.processID == processID) app.listedInContent = listed;
  }
}

// New windows go to the front of the stack. Numbers start at 1 and are not handed out again after
// a removal.
uint32_t SimDesktop::addWindow(int32_t ownerPID, std::optional<std::string> title, Rect frame,
                               bool onScreen) {
  std::lock_guard lock(state_->mutex);
  SimWindow window;
  window.id = state_->nextWindow++;
  window.ownerPID = ownerPID;
  window.title = std::move(title);
  window.frame = frame;
  window.onScreen = onScreen;
  state_->windows.insert(state_->windows.begin(), std::move(window));
  return state_->windows.front().id;
}

// Runs body on the window under the State mutex and does nothing for an unknown number. The body
// must not call anything that locks the State again, and a comma outside parentheses would split
// it into extra macro arguments.
#define VORNE_SIM_WITH_WINDOW(id, body)          \
  do {                                           \
    std::lock_guard lock(state_->mutex);         \
    if (SimWindow* w = state_->window(id)) body; \
  } while (0)

void SimDesktop::setWindowTitle(uint32_t window, std::optional<std::string> title) {
  VORNE_SIM_WITH_WINDOW(window, { w->title = std::move(title); });
}
void SimDesktop::setWindowFrame(uint32_t window, Rect frame) {
  VORNE_SIM_WITH_WINDOW(window, { w->frame = frame; });
}
void SimDesktop::setWindowOnScreen(uint32_t window, bool onScreen) {
  VORNE_SIM_WITH_WINDOW(window, { w->onScreen = onScreen; });
}
void SimDesktop::setWindowMinimised(uint32_t window, bool minimised) {
  VORNE_SIM_WITH_WINDOW(window, { w->minimised = minimised; });
}
void SimDesktop::setWindowPainter(uint32_t window, Painter painter) {
  VORNE_SIM_WITH_WINDOW(window, { w->painter = std::move(painter); });
}
// Passing no entry makes windowInfo() deny the window's existence. The override stays for the
// window's lifetime; another call replaces it.
void SimDesktop::setWindowInfoOverride(uint32_t window, std::optional<WindowListEntry> entry) {
  VORNE_SIM_WITH_WINDOW(window, {
    w->hasInfoOverride = true;
    w->infoOverride = std::move(entry);
  });
}
#undef VORNE_SIM_WITH_WINDOW

void SimDesktop::raiseWindow(uint32_t window) {
  std::lock_guard lock(state_->mutex);
  auto& windows = state_->windows;
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const SimWindow& w) { return w.id == window; });
  // Moves one window to the front and keeps the others in order: raising 1 in 3, 2, 1 gives 1, 3,
  // 2.
  if (it != windows.end()) std::rotate(windows.begin(), it, it + 1);
}

// Removes the window, then stops the running streams that capture it, on the calling thread.
// Streams not yet running are left alone and fail when started.
void SimDesktop::removeWindow(uint32_t window) {
  // Holds strong references beyond the locked block. The streams are examined and stopped after
  // it, because taking a stream's mutex under the State mutex would reverse the lock order.
  std::vector<std::shared_ptr<SimStream>> affected;
  {
    std::lock_guard lock(state_->mutex);
    auto& windows = state_->windows;
    const auto before = windows.size();
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [&](const SimWindow& w) { return w.id == window; }),
                  windows.end());
    // An unknown or already removed number ends here, so no stream is stopped twice for one
    // window.
    if (windows.size() == before) return;
    for (const auto& weak : state_->streams) {
      if (auto stream = weak.lock()) affected.push_back(stream);
    }
  }
  for (const auto& stream : affected) {
    const ContentFilter filter = stream->filter();
    if (filter.window() && filter.window()->window && filter.window()->window->windowID == window &&
        stream->isRunning()) {
      stream->stopBySystem(
          {"监看的窗口已关闭", "window " + std::to_string(window) + " was destroyed"});
    }
  }
}

uint32_t SimDesktop::addDisplay(Rect bounds, bool isPrimary, std::string name, uint32_t displayID) {
  std::lock_guard lock(state_->mutex);
  SimDisplay display;
  // A displayID of 0 asks for the next free number; any other value is used as given.
  display.id = displayID != 0 ? displayID : state_->nextDisplay++;
  display.bounds = bounds;
  display.isPrimary = isPrimary;
  display.name = std::move(name);
  state_->displays.push_back(std::move(display));
  return state_->displays.back().id;
}

// Does not stop streams, unlike removeWindow(). They stay running, but the display can no longer
// be planned, so deliverFrame() without a status returns false.
void SimDesktop::removeDisplay(uint32_t display) {
  std::lock_guard lock(state_->mutex);
  auto& displays = state_->displays;
  displays.erase(std::remove_if(displays.begin(), displays.end(),
                                [&](const SimDisplay& d) { return d.id == display; }),
                 displays.end());
}

void SimDesktop::setDisplayPainter(uint32_t display, Painter painter) {
  std::lock_guard lock(state_->mutex);
  if (SimDisplay* d = state_->display(display)) d->painter = std::move(painter);
}

void SimDesktop::failNextContentFetch(PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->failContent = std::move(error);
}
void SimDesktop::failNextAddOutput(PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->failOutput = std::move(error);
}
void SimDesktop::failNextStreamStart(PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->failStart = std::move(error);
}
void SimDesktop::failNextConfigurationUpdate(PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->failConfiguration = std::move(error);
}
void SimDesktop::failNextFilterUpdate(PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->failFilter = std::move(error);
}

void SimDesktop::failNextCleanFeedStart(std::string errorDescription) {
  std::lock_guard lock(state_->mutex);
  state_->failCleanFeed = std::move(errorDescription);
}

void SimDesktop::setScreenCaptureAccess(bool granted, bool grantedOnRequest) {
  std::lock_guard lock(state_->mutex);
  state_->granted = granted;
  state_->grantedOnRequest = grantedOnRequest;
}

void SimDesktop::setHostName(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->hostName = std::move(name);
}

// Returns the streams still in existence, in the order they were registered; the result keeps them
// alive for as long as it is held.
std::vector<std::shared_ptr<SimStream>> SimDesktop::streams() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<SimStream>> alive;
  for (const auto& weak : state_->streams) {
    if (auto stream = weak.lock()) alive.push_back(stream);
  }
  return alive;
}

// The newest stream that still exists, which is an older one if the latest has been destroyed.
// Null when there is none.
std::shared_ptr<SimStream> SimDesktop::lastStream() const {
  auto all = streams();
  return all.empty() ? nullptr : all.back();
}

Counters SimDesktop::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

void SimDesktop::waitUntilIdle() const {
  // On the service thread the wait could not end, because the job making the call is itself still
  // counted as pending.
  state_->service->requireNotCurrent("SimDesktop::waitUntilIdle");
  std::unique_lock lock(state_->serviceMutex);
  // Covers service jobs and the completions they run. Samples wait on the outputs' own queues and
  // may still be undelivered when this returns.
  state_->serviceIdle.wait(lock, [&] { return state_->servicePending == 0; });
}

bool SimDesktop::isServiceThread() const { return state_->service->isCurrent(); }

int SimDesktop::activeActivities() const {
  std::lock_guard lock(state_->mutex);
  return state_->activeActivities;
}

}  // namespace vorne::sim
