#include "platform/Dispatch.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <asio/post.hpp>

namespace vorne {
namespace {

thread_local DispatchQueue* currentQueue = nullptr;

int niceFor(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::userInteractive:
    case QualityOfService::userInitiated:
      return 0;
    case QualityOfService::utility:
      return 5;
    case QualityOfService::background:
      return 10;
  }
  return 0;
}

// A negative value becomes zero, so a negative delay fires at once and a negative interval means
// no repeat.
std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, QualityOfService qos, Threading threading)
    : label_(std::move(label)), qos_(qos) {
  // Without this guard the context's run would return as soon as no work was pending, and the
  // thread would end before the first item arrived.
  guard_.emplace(context_.get_executor());
  if (threading == Threading::ownThread) thread_ = std::thread([this] { threadMain(); });
}

DispatchQueue::~DispatchQueue() {
  requireNotCurrent("destroying the queue");
  // The stop must come before the join, as the thread leaves its loop only when the context stops.
  // A queue made with callerRuns has no thread to join.
  stop();
  if (thread_.joinable()) thread_.join();
}

void DispatchQueue::threadMain() {
  const std::string name = label_.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  // Per-thread niceness: Linux applies setpriority to the calling thread's id.
  if (int nice = niceFor(qos_))
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
  run();
}

void DispatchQueue::run() {
  currentQueue = this;
  runningThread_ = std::this_thread::get_id();
  context_.run();
  runningThread_ = std::thread::id();
  currentQueue = nullptr;
}

void DispatchQueue::stop() {
  guard_.reset();
  context_.stop();
}

void DispatchQueue::async(std::function<void()> work) {
  asio::post(context_, [work = std::move(work)] { work(); });
}

void DispatchQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(context_, toDuration(seconds));
  // The handler holds the timer: destroying it at the end of this function would cancel the wait.
  timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
    if (!error) work();
  });
}

bool DispatchQueue::isCurrent() const { return currentQueue == this; }

DispatchQueue* DispatchQueue::current() { return currentQueue; }

void DispatchQueue::requireCurrent(const char* what) const {
  if (!isCurrent()) {
    std::fprintf(stderr, "fatal: %s must run on queue %s\n", what, label_.c_str());
    std::abort();
  }
}

void DispatchQueue::requireNotCurrent(const char* what) const {
  if (isCurrent()) {
    std::fprintf(stderr, "fatal: %s called on queue %s itself\n", what, label_.c_str());
    std::abort();
  }
}

DispatchQueue& processQueue(const std::string& label, QualityOfService qos) {
  // Deliberately leaked, map and queues alike: see the header.
  static std::mutex* mutex = new std::mutex;
  static auto* queues = new std::map<std::string, DispatchQueue*>;
  std::lock_guard lock(*mutex);
  // A reference to the map's slot: a new label starts as null and is filled in on the next line.
  DispatchQueue*& queue = (*queues)[label];
  if (!queue) queue = new DispatchQueue(label, qos);
  return *queue;
}

void releaseQueue(std::shared_ptr<DispatchQueue> queue) {
  if (!queue) return;
  if (queue->isCurrent() && queue.use_count() == 1) {
    // Not stopped here: until the release queue lets go, a thread holding a weak
    // reference may still take hold of it and wait on it (sync), and its work must run.
    processQueue("vorne.queue.release").async([queue = std::move(queue)]() mutable {
      queue.reset();
    });
    return;
  }
  queue.reset();
}

struct DispatchTimer::State : std::enable_shared_from_this<State> {
  State(DispatchQueue& q, std::function<void()> h)
      : queue(q), timer(q.context()), handler(std::move(h)) {}

  DispatchQueue& queue;
  asio::steady_timer timer;  // touched only on the queue
  std::function<void()> handler;
  std::atomic<uint64_t> epoch{0};  // bumped by every schedule and cancel

  void arm(std::chrono::steady_clock::time_point deadline,
           std::chrono::steady_clock::duration interval, uint64_t armedEpoch) {
    timer.expires_at(deadline);
    timer.async_wait(
        [self = shared_from_this(), interval, armedEpoch](const asio::error_code& error) {
          if (error || self->epoch.load() != armedEpoch) return;
          if (interval.count() > 0) {
            auto next = self->timer.expiry() + interval;
            const auto now = std::chrono::steady_clock::now();
            while (next <= now) next += interval;
            self->arm(next, interval, armedEpoch);
          }
          self->handler();
        });
  }
};

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, std::move(handler))) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::schedule(double delay, double interval, double /*leeway*/) {
  const uint64_t epoch = ++state_->epoch;
  // Taken on the calling thread, so time spent waiting in the queue does not postpone the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + toDuration(delay);
  const auto period = toDuration(interval);
  auto apply = [state = state_, deadline, period, epoch] {
    if (state->epoch.load() != epoch) return;
    state->timer.cancel();
    state->arm(deadline, period, epoch);
  };
  if (state_->queue.isCurrent()) {
    apply();
  } else {
    state_->queue.async(apply);
  }
}

void DispatchTimer::cancel() {
  // Raised before the posted step runs, so a wait that completes in between already finds itself
  // outdated.
  ++state_->epoch;
  auto apply = [state = state_] { state->timer.cancel(); };
  if (state_->queue.isCurrent()) {
    apply();
  } else {
    state_->queue.async(apply);
  }
}

}  // namespace vorne
