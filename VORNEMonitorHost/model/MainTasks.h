// The host model's asynchronous steps: C++20 coroutines (asio::awaitable) on the main
// executor. Every wait suspends the coroutine and lets other main work run; the step
// after it resumes on main again.
//
// Thread: everything here is created, awaited and cancelled on the main executor; only
// the resume function of awaitCallback may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vorne::model {

// Starts a callback-style operation and suspends until its completion. `start` receives
// a resume function to call exactly once, from any thread; the coroutine continues on
// the executor it was awaited on (a completion never runs model code on a foreign thread).
//
// Pass a named value, never a temporary: GCC 12 destroys temporaries of a co_await
// expression twice, which a lambda holding a shared_ptr does not survive.
template <class T>
using StartFunction = std::function<void(std::function<void(T)>)>;

template <class T>
asio::awaitable<T> awaitCallback(StartFunction<T> start) {
  using Start = StartFunction<T>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        start(std::function<void(T)>([slot, executor](T value) {
          asio::post(executor, [slot, value = std::move(value)]() mutable {
            if (!*slot) return;
            Handler resume = std::move(**slot);
            slot->reset();
            std::move(resume)(std::move(value));
          });
        }));
      },
      asio::use_awaitable, std::move(start));
}

// The control loop's wake signal: empty events, at most one pending (a send while one is
// pending changes nothing, so any number of sends between two waits make one pass).
class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  void send() {
    if (finished_) return;
    pending_ = true;
    timer_.cancel();
  }
  // The waiting receiver ends; later sends do nothing.
  void finish() {
    finished_ = true;
    timer_.cancel();
  }
  bool isPending() const { return pending_; }

  // True for an event, false once the signal is finished.
  asio::awaitable<bool> next() {
    while (!pending_ && !finished_) {
      asio::error_code ignored;
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (finished_) co_return false;
    pending_ = false;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
  bool finished_ = false;
};

// A task handle: cancellation is a flag the task reads at its checks, plus an interrupted
// sleep; the task says when it has ended.
class TaskHandle {
 public:
  explicit TaskHandle(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  bool isCancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    timer_.cancel();
  }

  // Sleeps on the task's timer; a cancel interrupts it (an interrupted sleep counts as
  // finished).
  asio::awaitable<void> sleep(double seconds) {
    asio::error_code ignored;
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  bool hasEnded() const { return ended_; }
  void markEnded() {
    ended_ = true;
    for (auto& waiter : std::exchange(waiters_, {})) waiter();
  }
  // Runs `waiter` (on main) once the task has ended; at once when it already has.
  void whenEnded(std::function<void()> waiter) {
    if (ended_) return waiter();
    waiters_.push_back(std::move(waiter));
  }

 private:
  asio::steady_timer timer_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace vorne::model
