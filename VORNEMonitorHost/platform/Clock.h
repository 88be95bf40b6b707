// Time as the host reads it: seconds of system uptime (CLOCK_MONOTONIC). Components that
// depend on time take a Clock so that tests move time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace vorne {

double systemUptime();

using Clock = std::function<double()>;

inline Clock systemUptimeClock() { return systemUptime; }

// A clock the test moves; copies of clock() follow it. Safe to read from any thread.
class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(std::make_shared<std::atomic<double>>(start)) {}
  double now() const { return now_->load(); }
  void set(double seconds) { now_->store(seconds); }
  void advance(double seconds) { now_->store(now_->load() + seconds); }
  Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<double>> now_;
};

}  // namespace vorne
