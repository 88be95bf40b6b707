/*
 * Reads the monotonic clock as seconds with a nanosecond fraction in one double.
 */
#include "platform/Clock.h"

#include <time.h>

namespace vorne {

double systemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace vorne
