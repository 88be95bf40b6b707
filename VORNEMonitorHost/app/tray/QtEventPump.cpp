/*
 * Runs GLib's main-context cycle of prepare, query, poll, check and dispatch from Asio handlers
 * instead of a blocking loop. iterate() finishes the round left open by its last run, opens the
 * next, and then either posts itself again or arms descriptor waits and a timer that will post it.
 * Where Qt's dispatcher is not GLib's, pollQt() reschedules itself on the same timer instead.
 * start() takes the context before the first round, and stop() closes an open round before giving
 * it back.
 */
#include "app/tray/QtEventPump.h"

#include <glib.h>

#include <chrono>
#include <map>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/Dispatch.h"

namespace vorne {

struct QtEventPump::State : std::enable_shared_from_this<State> {
  explicit State(DispatchQueue& q) : main(q), timer(q.context()) {}

  // Must outlive the pump: the timer and the watches are bound to its context.
  DispatchQueue& main;
  asio::steady_timer timer;
  GMainContext* context = nullptr;
  bool glib = false;
  bool running = false;
  bool prepared = false;
  bool iterationPosted = false;
  gint priority = 0;
  std::vector<GPollFD> fds;
  // One descriptor per watched fd; recreated every round because GLib's sources may
  // close an fd and reuse its number between rounds.
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watches;
  uint64_t round = 0;

  void dropWatches() {
    for (auto& watch : watches) {
      asio::error_code ignored;
      watch->cancel(ignored);
      // Hands the fd back unclosed; it belongs to a GLib source, and the descriptor's destructor
      // would close it.
      watch->release();
    }
    watches.clear();
    timer.cancel();
  }

  void postIteration() {
    // Several wake-ups, say a readable fd and a kick(), collapse into one posted round.
    if (iterationPosted || !running) return;
    iterationPosted = true;
    // Handlers hold the state weakly: it must go with the pump, before the queue.
    asio::post(main.context(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared first, so that iterate() and whatever it dispatches can post the next round.
        self->iterationPosted = false;
        self->iterate();
      }
    });
  }

  void iterate() {
    if (!running) return;
    // Cancelling cannot recall a handler already queued with success. One armed in round 5 now
    // finds 6 and does nothing.
    ++round;
    dropWatches();
    if (prepared) {
      // Asio only told that it is time to look; this poll, which does not wait, fills in the
      // revents that GLib checks.
      g_poll(fds.data(), static_cast<guint>(fds.size()), 0);
      if (g_main_context_check(context, priority, fds.data(), static_cast<gint>(fds.size())))
        g_main_context_dispatch(context);
      prepared = false;
      if (!running) return;  // Qt's dispatch may have stopped us
    }
    gint timeout = -1;
    const bool ready = g_main_context_prepare(context, &priority);
    if (fds.size() < 8) fds.resize(8);
    gint count;
    // The query returns how many entries it needs: 12 against room for 8 grows the vector to 12
    // and asks again.
    while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                         static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size()))
      fds.resize(static_cast<size_t>(count));
    fds.resize(static_cast<size_t>(count));
    prepared = true;
    if (ready) timeout = 0;
    // Posting instead of looping lets other main-queue work run between rounds.
    if (timeout == 0) return postIteration();
    arm(timeout);
  }

  // A negative timeout arms no timer, leaving the descriptors and kick() to start the next round.
  void arm(gint timeout) {
    const uint64_t armed = round;
    auto fire = [weak = weak_from_this(), armed](const asio::error_code& error) {
      auto self = weak.lock();
      if (error || !self || self->round != armed) return;
      self->postIteration();
    };
    // GLib may list one fd twice (two sources); epoll takes each fd once.
    std::map<int, gushort> wanted;
    // Reading on fd 5 for one source and writing for another merge into a single entry with both
    // bits.
    for (const GPollFD& fd : fds) {
      wanted[fd.fd] |= fd.events;
    }
    for (const auto& [fd, events] : wanted) {
      auto watch = std::make_unique<asio::posix::stream_descriptor>(main.context());
      asio::error_code error;
      watch->assign(fd, error);
      if (error) {
        // Not pollable through epoll: look again soon instead of never.
        if (timeout < 0 || timeout > 10) timeout = 10;
        continue;
      }
      if (events & (G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_PRI))
        watch->async_wait(asio::posix::stream_descriptor::wait_read, fire);
      if (events & G_IO_OUT) watch->async_wait(asio::posix::stream_descriptor::wait_write, fire);
      watches.push_back(std::move(watch));
    }
    if (timeout >= 0) {
      timer.expires_after(std::chrono::milliseconds(timeout));
      timer.async_wait(fire);
    }
  }

  // Without GLib: Qt's own dispatcher, asked every 10 ms.
  void pollQt() {
    if (!running) return;
    QCoreApplication::processEvents();
    // The events just processed may have called stop(); rearming the timer would undo its cancel.
    if (!running) return;
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (auto self = weak.lock(); self && !error) self->pollQt();
    });
  }
};

// Qt's application object creates the dispatcher, so it must exist before the pump; with no
// dispatcher the fallback poll is chosen.
QtEventPump::QtEventPump(DispatchQueue& main) : state_(std::make_shared<State>(main)) {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  state_->glib = dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

QtEventPump::~QtEventPump() { stop(); }

bool QtEventPump::drivesGlib() const { return state_->glib; }

void QtEventPump::start() {
  if (state_->running) return;
  state_->running = true;
  if (state_->glib) {
    state_->context = g_main_context_default();
    // GLib expects the thread that runs the cycle to own the context.
    g_main_context_acquire(state_->context);
    state_->postIteration();
  } else {
    asio::post(state_->main.context(), [weak = std::weak_ptr<State>(state_)] {
      if (auto self = weak.lock()) self->pollQt();
    });
  }
}

// The fallback needs no kick, as it looks again every 10 ms anyway.
void QtEventPump::kick() {
  if (state_->glib) state_->postIteration();
}

void QtEventPump::stop() {
  // Makes a repeated stop harmless, such as the destructor's after an explicit one, so the context
  // is released once per start.
  if (!state_->running) return;
  state_->running = false;
  state_->dropWatches();
  if (state_->glib) {
    if (state_->prepared) {
      // Close the round GLib expects; nothing is dispatched.
      g_main_context_check(state_->context, state_->priority, state_->fds.data(), 0);
      state_->prepared = false;
    }
    g_main_context_release(state_->context);
  }
}

}  // namespace vorne
