#include "platform/x11/X11CaptureStream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/x11/X11FrameGrabber.h"

namespace vorne::x11 {
namespace {

// One thread for every stream's pictures; it lives as long as the process so that no
// stream ever has to tear it down from inside its own work.
DispatchQueue& captureThread() {
  return processQueue("vorne.x11.capture", QualityOfService::userInitiated);
}

// How long recent pictures took from the start of their read to their delivery on the
// output queue. Aligned reads start that long (the slowest of the recent ones, plus a
// margin for the consumer's own timer) ahead of a tick.
class ReadCosts {
 public:
  static constexpr std::size_t kKept = 16;

  void add(double seconds) {
    costs_[next_++ % kKept] = seconds;
    count_ = std::min(count_ + 1, kKept);
  }

  double lead(double interval) const {
    constexpr double kMargin = 0.002;
    // Before any picture: a 1080p read through MIT-SHM and a hop to the output queue.
    double slowest = 0.006;
    if (count_ > 0) slowest = *std::max_element(costs_.begin(), costs_.begin() + count_);
    // Past half an interval a late read is no fresher than one right after the tick.
    return std::clamp(slowest + kMargin, kMargin, interval / 2);
  }

 private:
  std::array<double, kKept> costs_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(std::shared_ptr<XcbConnection> connection, ContentFilter f, StreamConfiguration c,
             CaptureStream::StopHandler s)
      : x(std::move(connection)),
        grabber(x),
        filter(std::move(f)),
        configuration(c),
        stopped(std::move(s)) {}

  std::shared_ptr<XcbConnection> x;

  // Output side, any thread. Recursive: a handler may destroy its own stream.
  std::recursive_mutex outputMutex;
  bool alive = true;
  CaptureStream* owner = nullptr;
  DispatchQueue* queue = nullptr;
  CaptureStream::SampleHandler handler;
  std::mutex pendingMutex;
  std::optional<CaptureSample> pending;
  double pendingReadAt = 0;  // when the pending picture's read started
  bool deliveryPosted = false;
  // Read start to delivery of recent pictures, measured on the output queue; guarded by
  // pendingMutex.
  std::vector<double> deliveredCosts;

  // Capture thread only.
  X11FrameGrabber grabber;
  ContentFilter filter;
  StreamConfiguration configuration;
  CaptureStream::StopHandler stopped;
  bool running = false;
  std::unique_ptr<DispatchTimer> timer;
  std::optional<FrameStatus> lastStatus;
  double lastStatusAt = 0;
  std::optional<ReadSchedule> schedule;
  std::optional<int64_t> scheduledTick;  // the tick read for last
  ReadCosts costs;
  // Reads on change: the connection's socket (a duplicate, so the watch may close it)
  // wakes the thread, and a reported damage is read at once or when the interval allows.
  bool readsOnChange = false;
  std::unique_ptr<asio::posix::stream_descriptor> changeWatch;
  std::unique_ptr<DispatchTimer> changeTimer;
  double lastPictureReadAt = -1;
  // Damage reads keep to one per interval on average, each up to a whole interval ahead
  // of its slot. A strict interval from the last read would ratchet on content drawn at
  // the read rate, one late read holding every later one back; a shorter lead leaves such
  // content lagging for good by whatever its phase is against the slots (set by the first
  // picture, or by a late read), since a read that waits for its slot keeps the slots.
  double readSlot = 0;
  double nextReadAllowedAt() const {
    return lastPictureReadAt < 0 ? 0 : readSlot - configuration.minimumFrameInterval;
  }
  std::optional<double> damageSince;  // damage not read yet: its first report, its last
  double lastDamageAt = kNever;
  // Quiet after the last damage that counts as a finished picture, and the longest wait.
  static constexpr double kSettle = 0.001;
  static constexpr double kSettleAtMost = 0.006;
  // While damage is reported, the aligned reads only look for it: a read of their own
  // would land on the editor's drawing at some phase of its rate against the ticks. They
  // read again, for content that reports no damage, after this long without a report.
  static constexpr double kBackstopAfter = 0.1;
  static constexpr double kNever = -1e300;

  std::optional<PlatformError> checkTarget() {
    if (x->hasError()) return PlatformError{"与 X 显示服务器的连接已断开", "X connection broken"};
    if (grabber.targetExists(filter)) return std::nullopt;
    if (filter.window()) return PlatformError{"找不到要采集的窗口", "the window does not exist"};
    return PlatformError{"找不到要采集的显示器", "the monitor does not exist"};
  }

  void start() {
    running = true;
    lastStatus.reset();
    armTimer();
    if (readsOnChange) watchChanges();
  }

  void watchChanges() {
    // Monitors have no damage to wait for; they keep the timed reads.
    if (changeWatch || !filter.window() || !x->hasDamage() || x->hasError()) return;
    const int fd = ::dup(xcb_get_file_descriptor(x->raw()));
    if (fd < 0) return;
    changeWatch = std::make_unique<asio::posix::stream_descriptor>(captureThread().context(), fd);
    // The timed reads take the first picture, which starts the window's damage report.
    awaitChange();
  }

  void awaitChange() {
    if (!changeWatch) return;
    std::weak_ptr<StreamCore> weak = weak_from_this();
    changeWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak](const asio::error_code& error) {
                              if (error) return;
                              if (auto core = weak.lock()) core->changeReported();
                            });
  }

  // Anything arrived on the connection: events are drained, and damage of the window
  // starts a read once the drawing has settled (a client may draw one picture in many
  // requests, and the first of them reports the damage), no sooner than the interval
  // after the last picture's read.
  void changeReported() {
    if (!running || !changeWatch) return;
    noteDamage(systemUptime());
    awaitChange();
  }

  void noteDamage(double now) {
    if (!grabber.takeFreshDamage()) return;
    if (!damageSince) damageSince = now;
    lastDamageAt = now;
    armChangeRead();
  }

  void armChangeRead() {
    if (!changeTimer) {
      std::weak_ptr<StreamCore> weak = weak_from_this();
      changeTimer = std::make_unique<DispatchTimer>(captureThread(), [weak] {
        if (auto core = weak.lock()) core->changeTimerFired();
      });
    }
    double at = nextReadAllowedAt();
    if (damageSince) {
      at = std::max(at, std::min(lastDamageAt + kSettle, *damageSince + kSettleAtMost));
    }
    changeTimer->schedule(std::max(0.0, at - systemUptime()), 0);
  }

  void changeTimerFired() {
    if (!running || !changeWatch) return;
    const double now = systemUptime();
    // Damage another round trip took off the socket, or drawing still going on.
    noteDamage(now);
    if (!damageSince) return;
    const double due = std::max(nextReadAllowedAt(),
                                std::min(lastDamageAt + kSettle, *damageSince + kSettleAtMost));
    if (now + 1e-4 < due) return armChangeRead();
    damageSince.reset();
    tick(now);
  }

  void stopWatchingChanges() {
    changeTimer.reset();
    damageSince.reset();
    lastDamageAt = kNever;
    if (changeWatch) {
      asio::error_code ignored;
      changeWatch->cancel(ignored);
      changeWatch->close(ignored);
      changeWatch.reset();
    }
  }

  void armTimer() {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    scheduledTick.reset();
    if (schedule) {
      timer = std::make_unique<DispatchTimer>(captureThread(), [weak] {
        if (auto core = weak.lock()) core->alignedTick();
      });
      scheduleAlignedRead();
      return;
    }
    timer = std::make_unique<DispatchTimer>(captureThread(), [weak] {
      if (auto core = weak.lock()) core->timedRead(systemUptime());
    });
    // Pictures at most at the configured rate; missed deadlines are skipped, not queued.
    const double interval = std::max(configuration.minimumFrameInterval, 1.0 / 240.0);
    timer->schedule(0, interval, interval / 10);
  }

  void scheduleAlignedRead() {
    collectDeliveredCosts();
    const AlignedRead next =
        nextAlignedRead(*schedule, systemUptime(), costs.lead(schedule->interval), scheduledTick,
                        configuration.minimumFrameInterval);
    scheduledTick = next.tick;
    timer->schedule(std::max(0.0, next.startTime - systemUptime()), 0);
  }

  void alignedTick() {
    const double startedAt = systemUptime();
    timedRead(startedAt);
    // The tick may have stopped the stream (its window went away).
    if (running && timer && schedule) scheduleAlignedRead();
  }

  void align(const ReadSchedule& s) {
    schedule = s;
    if (running) armTimer();
  }

  void collectDeliveredCosts() {
    std::vector<double> delivered;
    {
      std::lock_guard lock(pendingMutex);
      delivered.swap(deliveredCosts);
    }
    for (double cost : delivered) costs.add(cost);
  }

  // A read of the timers. While damage is watched they only catch what no report
  // announced: a window being drawn is left to the damage's read once it settles, since a
  // read now could take half a picture and hold the whole one back an interval. They still
  // look at each tick, for damage another thread's round trip took off the socket.
  void timedRead(double startedAt) {
    if (changeWatch) {
      noteDamage(startedAt);
      if (damageSince) return;
      if (startedAt - lastDamageAt < kBackstopAfter) return;
    }
    tick(startedAt);
  }

  void halt() {
    running = false;
    timer.reset();
    stopWatchingChanges();
    grabber.reset();
  }

  void stopBySystem(const PlatformError& error) {
    halt();
    std::lock_guard lock(outputMutex);
    if (alive && owner && stopped) stopped(*owner, error);
  }

  // The consumer holds every other buffer: the one still waiting is stale, drop it.
  void dropPendingPicture() {
    std::lock_guard lock(pendingMutex);
    if (pending && pending->pixelBuffer) pending.reset();
  }

  void tick(double startedAt = systemUptime()) {
    if (!running) return;
    auto result = grabber.grab(filter, configuration, [this] { dropPendingPicture(); });
    switch (result.kind) {
      case X11FrameGrabber::Result::Kind::picture:
        readSlot = (lastPictureReadAt < 0 ? startedAt : std::max(readSlot, startedAt)) +
                   configuration.minimumFrameInterval;
        lastPictureReadAt = startedAt;
        // A look when the next read is allowed, for damage whose event a round trip of
        // this read took off the socket.
        damageSince.reset();
        if (changeWatch) armChangeRead();
        lastStatus = FrameStatus::complete;
        publish(std::move(result.sample), startedAt);
        break;
      case X11FrameGrabber::Result::Kind::status: {
        // Statuses without a picture go out when they change and then once a second.
        const double now = systemUptime();
        if (lastStatus == result.sample.status && now - lastStatusAt < 1.0) break;
        lastStatus = result.sample.status;
        lastStatusAt = now;
        publish(std::move(result.sample), std::nullopt);
        break;
      }
      case X11FrameGrabber::Result::Kind::skipped:
        break;
      case X11FrameGrabber::Result::Kind::gone:
        stopBySystem(result.error);
        break;
    }
    // The read's round trip may have taken a damage event off the socket, which then wakes
    // nobody: without this look, a picture drawn during an idle read would wait a tick.
    if (running && changeWatch) noteDamage(systemUptime());
  }

  // `readAt`: when a picture's read started, to learn how far ahead aligned reads must go.
  void publish(CaptureSample sample, std::optional<double> readAt) {
    // Held while posting: once the stream's destructor has cleared `alive`, its queue may be
    // gone, and nothing may be posted to it.
    std::lock_guard outputLock(outputMutex);
    if (!alive || !handler) return;
    {
      std::lock_guard lock(pendingMutex);
      // The newest wins over one not yet taken, but "unchanged" says nothing the picture
      // it would replace does not.
      if (sample.status == FrameStatus::idle && pending && pending->pixelBuffer) return;
      pending = std::move(sample);
      pendingReadAt = readAt.value_or(0);
      if (deliveryPosted) return;
      deliveryPosted = true;
    }
    std::weak_ptr<StreamCore> weak = weak_from_this();
    queue->async([weak] {
      auto core = weak.lock();
      if (!core) return;
      std::optional<CaptureSample> next;
      {
        std::lock_guard lock(core->pendingMutex);
        next = std::move(core->pending);
        core->pending.reset();
        core->deliveryPosted = false;
        if (next && core->pendingReadAt > 0 && core->deliveredCosts.size() < ReadCosts::kKept)
          core->deliveredCosts.push_back(systemUptime() - core->pendingReadAt);
      }
      if (!next) return;
      std::lock_guard lock(core->outputMutex);
      if (core->alive && core->handler) core->handler(*core->owner, *next);
    });
  }
};

class X11CaptureStream final : public CaptureStream {
 public:
  explicit X11CaptureStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {
    core_->owner = this;
  }

  ~X11CaptureStream() override {
    {
      std::lock_guard lock(core_->outputMutex);
      core_->alive = false;
      core_->handler = nullptr;
    }
    // The capture thread releases the X resources; the core lives until then.
    captureThread().async([core = core_] { core->halt(); });
  }

  std::optional<PlatformError> addOutput(DispatchQueue& queue, SampleHandler handler) override {
    std::lock_guard lock(core_->outputMutex);
    if (core_->handler) return PlatformError{"采集输出已存在", "stream already has an output"};
    core_->queue = &queue;
    core_->handler = std::move(handler);
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    run(std::move(completion), [](StreamCore& core) -> std::optional<PlatformError> {
      if (core.running) return std::nullopt;
      if (!isSupportedConfiguration(core.configuration))
        return PlatformError{"采集参数无效", "unsupported configuration"};
      if (auto error = core.checkTarget()) return error;
      core.start();
      return std::nullopt;
    });
  }

  void stopCapture(Completion completion) override {
    run(std::move(completion), [](StreamCore& core) -> std::optional<PlatformError> {
      core.halt();
      return std::nullopt;
    });
  }

  void updateConfiguration(const StreamConfiguration& configuration,
                           Completion completion) override {
    run(std::move(completion), [configuration](StreamCore& core) -> std::optional<PlatformError> {
      if (!isSupportedConfiguration(configuration))
        return PlatformError{"采集参数无效", "unsupported configuration"};
      core.configuration = configuration;
      if (core.running) {
        core.halt();
        core.start();
      }
      return std::nullopt;
    });
  }

  void alignReads(const ReadSchedule& schedule) override {
    captureThread().async([core = core_, schedule] { core->align(schedule); });
  }

  void readOnChange() override {
    captureThread().async([core = core_] {
      core->readsOnChange = true;
      if (core->running) core->watchChanges();
    });
  }

  void updateContentFilter(const ContentFilter& filter, Completion completion) override {
    run(std::move(completion), [filter](StreamCore& core) -> std::optional<PlatformError> {
      const ContentFilter previous = core.filter;
      core.filter = filter;
      if (auto error = core.checkTarget()) {
        core.filter = previous;
        return error;
      }
      if (core.running) {
        core.halt();
        core.start();
      }
      return std::nullopt;
    });
  }

 private:
  template <class Work>
  void run(Completion completion, Work work) {
    captureThread().async([core = core_, completion = std::move(completion), work]() mutable {
      completion(work(*core));
    });
  }

  std::shared_ptr<StreamCore> core_;
};

}  // namespace

CaptureStreamRef makeX11CaptureStream(std::shared_ptr<XcbConnection> connection,
                                      const ContentFilter& filter,
                                      const StreamConfiguration& configuration,
                                      CaptureStream::StopHandler stopped) {
  auto core = std::make_shared<StreamCore>(std::move(connection), filter, configuration,
                                           std::move(stopped));
  return std::make_shared<X11CaptureStream>(std::move(core));
}

}  // namespace vorne::x11
