#include "platform/wayland/pipewire/VideoStream.h"

#include <errno.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/wayland/pipewire/VideoFormatParams.h"

namespace vorne::wayland::pipewire {

struct VideoStream::Loop {
  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  int eventFd = -1;

  // Written on the loop thread, read by the owner; both under the loop's lock.
  StreamState state = StreamState::connecting;
  bool wasConnected = false;
  std::string failure;
  std::optional<VideoFormat> format;
  std::atomic<uint64_t> returned{0};

  void changed() {
    const uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    pw_thread_loop_signal(thread, false);
  }
  void fail(std::string why) {
    if (state == StreamState::failed) return;
    state = StreamState::failed;
    failure = std::move(why);
    changed();
  }

  ~Loop() {
    if (thread) pw_thread_loop_lock(thread);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (thread) {
      pw_thread_loop_unlock(thread);
      pw_thread_loop_stop(thread);
    }
    if (context) pw_context_destroy(context);
    if (thread) pw_thread_loop_destroy(thread);
    if (eventFd >= 0) ::close(eventFd);
  }
};

namespace {

class Lock {
 public:
  explicit Lock(pw_thread_loop* thread) : thread_(thread) { pw_thread_loop_lock(thread_); }
  ~Lock() { pw_thread_loop_unlock(thread_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pw_thread_loop* thread_;
};

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* loop = static_cast<VideoStream::Loop*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      loop->fail(error ? error : "the stream failed");
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (loop->wasConnected) loop->fail("the producer went away");
      break;
    case PW_STREAM_STATE_CONNECTING:
      break;
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING:
      loop->wasConnected = true;
      if (loop->state != StreamState::failed) {
        loop->state =
            state == PW_STREAM_STATE_PAUSED ? StreamState::paused : StreamState::streaming;
        loop->changed();
      }
      break;
  }
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* loop = static_cast<VideoStream::Loop*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  loop->format = parseVideoFormat(param);
  loop->changed();
}

// Nobody reads the picture: every buffer goes straight back so the producer never waits.
void onProcess(void* data) {
  auto* loop = static_cast<VideoStream::Loop*>(data);
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(loop->stream)) {
    pw_stream_queue_buffer(loop->stream, buffer);
    loop->returned.fetch_add(1, std::memory_order_relaxed);
  }
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* loop = static_cast<VideoStream::Loop*>(data);
  if (id == PW_ID_CORE || res == -EPIPE)
    loop->fail(std::string("PipeWire: ") + (message ? message : strerror(-res)));
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

void initialisePipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

std::unique_ptr<VideoStream> VideoStream::connect(const VideoStreamOptions& options,
                                                  std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<VideoStream> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  initialisePipeWire();
  auto loop = std::make_unique<Loop>();
  loop->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->eventFd < 0) return fail(std::string("eventfd: ") + strerror(errno));
  loop->thread = pw_thread_loop_new("vorne-pipewire", nullptr);
  if (!loop->thread) return fail("cannot make the PipeWire loop");
  loop->context = pw_context_new(pw_thread_loop_get_loop(loop->thread), nullptr, 0);
  if (!loop->context) return fail("cannot make the PipeWire context");
  if (pw_thread_loop_start(loop->thread) < 0) return fail("cannot start the PipeWire loop");

  Lock lock(loop->thread);
  pw_properties* coreProperties = nullptr;
  if (!options.remote.empty())
    coreProperties = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote.c_str(), nullptr);
  loop->core = pw_context_connect(loop->context, coreProperties, 0);
  if (!loop->core) return fail(std::string("cannot reach PipeWire: ") + strerror(errno));
  pw_core_add_listener(loop->core, &loop->coreListener, &kCoreEvents, loop.get());

  loop->stream = pw_stream_new(loop->core, "VORNE Clean Feed",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                 "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!loop->stream) return fail(std::string("cannot make the stream: ") + strerror(errno));
  pw_stream_add_listener(loop->stream, &loop->streamListener, &kStreamEvents, loop.get());

  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {buildVideoFormat(&builder, options)};
  const int r = pw_stream_connect(
      loop->stream, PW_DIRECTION_INPUT, options.nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
  if (r < 0) return fail(std::string("cannot connect the stream: ") + strerror(-r));
  return std::unique_ptr<VideoStream>(new VideoStream(std::move(loop)));
}

VideoStream::VideoStream(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
VideoStream::~VideoStream() = default;

void VideoStream::setActive(bool active) {
  Lock lock(loop_->thread);
  pw_stream_set_active(loop_->stream, active);
}

StreamState VideoStream::state() const {
  Lock lock(loop_->thread);
  return loop_->state;
}

std::string VideoStream::failure() const {
  Lock lock(loop_->thread);
  return loop_->failure;
}

std::optional<VideoFormat> VideoStream::format() const {
  Lock lock(loop_->thread);
  return loop_->format;
}

uint64_t VideoStream::buffersReturned() const {
  return loop_->returned.load(std::memory_order_relaxed);
}

std::optional<VideoFormat> VideoStream::waitForFormat(std::chrono::milliseconds timeout) {
  Lock lock(loop_->thread);
  timespec deadline;
  if (pw_thread_loop_get_time(loop_->thread, &deadline,
                              int64_t(timeout.count()) * SPA_NSEC_PER_MSEC) < 0)
    return loop_->format;
  while (!loop_->format && loop_->state != StreamState::failed) {
    if (pw_thread_loop_timed_wait_full(loop_->thread, &deadline) == -ETIMEDOUT) break;
  }
  return loop_->format;
}

int VideoStream::eventFileDescriptor() const { return loop_->eventFd; }

void VideoStream::drainEvents() {
  uint64_t count;
  while (::read(loop_->eventFd, &count, sizeof count) > 0) {
  }
}

}  // namespace vorne::wayland::pipewire
