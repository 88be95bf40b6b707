// Runs Qt's event processing as work of the main queue, so that the model, its timers
// and Qt's widgets share one thread and one loop.
//
// Qt on Linux dispatches through GLib's default main context. The pump asks that context
// which descriptors and which timeout it waits for, waits for them with Asio on the main
// queue, and lets GLib dispatch when one of them fires. Idle costs no wake-ups: the main
// queue sleeps in epoll until Qt, the model or another queue has something to do. Where Qt
// does not run on GLib the pump falls back to processing Qt's events every 10 ms.
//
// Thread: main only; start() and stop() from work on the main queue or before it runs.
#pragma once

#include <memory>

namespace vorne {

class DispatchQueue;

class QtEventPump {
 public:
  explicit QtEventPump(DispatchQueue& main);
  ~QtEventPump();
  QtEventPump(const QtEventPump&) = delete;
  QtEventPump& operator=(const QtEventPump&) = delete;

  void start();
  // Let Qt look again at what it waits for: call after main-queue work that touched Qt
  // from outside Qt's own dispatch (a timer started there would otherwise wait).
  void kick();
  void stop();

  // False when the fallback poll runs.
  bool drivesGlib() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorne
