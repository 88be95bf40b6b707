// Serial queues and timers on standalone Asio.
//
// A DispatchQueue runs its work one item at a time, in submission order, on one thread:
// its own, or for the "main" executor the thread that calls run(). Sockets and timers
// that belong to a component use the queue's io_context, so their handlers run there too.
// Destroying a queue drops work not yet started; it must not be destroyed from its own
// thread, and must outlive the timers and sockets made on it.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace vorne {

enum class QualityOfService { userInteractive, userInitiated, utility, background };

class DispatchQueue {
 public:
  enum class Threading { ownThread, callerRuns };

  explicit DispatchQueue(std::string label, QualityOfService qos = QualityOfService::userInitiated,
                         Threading threading = Threading::ownThread);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  asio::io_context& context() { return context_; }

  void async(std::function<void()> work);
  void asyncAfter(double seconds, std::function<void()> work);

  // Runs `work` on the queue and waits for its result. Calling it from the queue itself
  // would deadlock, so that aborts with a message: it is always a bug.
  template <class F>
  std::invoke_result_t<F> sync(F&& work) {
    requireNotCurrent("sync");
    using Result = std::invoke_result_t<F>;
    std::packaged_task<Result()> task(std::forward<F>(work));
    auto future = task.get_future();
    async([&task] { task(); });
    return future.get();
  }

  bool isCurrent() const;
  static DispatchQueue* current();
  // Aborts unless called on this queue; documents and checks a method's thread.
  void requireCurrent(const char* what) const;
  void requireNotCurrent(const char* what) const;

  // Threading::callerRuns only: runs the queue on the calling thread until stop().
  void run();
  void stop();

 private:
  void threadMain();

  std::string label_;
  QualityOfService qos_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> runningThread_{};
};

// The one way to run work that belongs to no component: reaping a child, joining a
// thread, waiting on a server that may never answer. A process queue is made on first
// use and lives until the process ends; it is never destroyed, so static destruction
// cannot stop a queue that other threads still post to, and no detached thread is needed
// for work that must outlive its starter. The same label always gives the same queue (the
// first caller's qos holds). One label, one thread: work that may block for long (a read,
// an X connect) gets a label of its own, so that it holds up only work of its kind.
DispatchQueue& processQueue(const std::string& label,
                            QualityOfService qos = QualityOfService::utility);

// Destroys a queue from any thread, its own included: from its own thread the queue is
// handed to a process queue that destroys it (stopping and joining it once the running
// work returns); until then it runs what is posted to it, as a queue that someone else
// still holds does. For owners whose last reference may be dropped by work running on
// their queue.
void releaseQueue(std::shared_ptr<DispatchQueue> queue);

// A timer whose handler runs on a queue. Repeating timers keep their phase (each deadline
// is the previous one plus the interval) and skip deadlines missed while the queue was
// busy. Asio has no leeway; the value is kept as the caller's statement of tolerance.
// cancel() and the destructor may be called from any thread; once either has returned on
// the timer's queue, the handler is not called again.
class DispatchTimer {
 public:
  DispatchTimer(DispatchQueue& queue, std::function<void()> handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // First call after `delay` seconds, then every `interval` seconds (0: once).
  void schedule(double delay, double interval, double leeway = 0);
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorne
