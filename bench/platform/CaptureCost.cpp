// Capture cost per picture on a real X server: paces grabs of one window or one monitor at
// a frame rate and reports the median and 99th percentile time per picture and the CPU
// time per picture of the calling thread (the capture thread's share) and of the process.
// Ticks on which the window did not change are counted as idle (nothing is read then).
//
//   platform_capture_cost --display :N --window 0xID [--mode window|display]
//                         [--seconds 10] [--fps 30] [--size 1920x1080]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/X11FrameGrabber.h"

namespace {

// Runs a paced loop around X11FrameGrabber::grab and reduces the samples it collects to one
// printed line. main parses the options, opens the X connection and builds a filter and a
// configuration, and that same pair serves both the warm-up grab and the timed ones. The clock
// helpers return running totals, so a cost is the difference between two readings taken around the
// work. Sorting for the percentiles waits until the loop and the last process reading are done, so
// it adds nothing to the figures.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Sums user and system time over all threads of the process, so work done by other threads shows
// up here but not in threadCpuSeconds.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Takes the list by value because sorting reorders it.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the truncation rounds to the nearest rank: 300 values at p = 0.99 give
  // 296.01 + 0.5, so index 296.
  const std::size_t index =
      std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: platform_capture_cost --display :N --window 0xID [--mode window|display] "
               "[--seconds S]\n"
               "       [--fps F] [--size WxH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, mode = "window";
  uint32_t windowID = 0;
  double seconds = 10, fps = 30;
  int width = 1920, height = 1080;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option needs a value, so a trailing option without one ends here and the ++i below
    // stays inside argv.
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--display")
      display = value;
    else if (arg == "--window")
      windowID = uint32_t(std::strtoul(value, nullptr, 0));
    else if (arg == "--mode")
      mode = value;
    else if (arg == "--seconds")
      seconds = std::atof(value);
    else if (arg == "--fps")
      fps = std::atof(value);
    else if (arg == "--size" && std::sscanf(value, "%dx%d", &width, &height) == 2) {
    } else
      usage();
  }
  // A windowID of 0 means that --window was absent or held no number. Refusing a zero rate
  // protects the division 1.0 / fps below.
  if (windowID == 0 || (mode != "window" && mode != "display") || fps <= 0) usage();

  std::string error;
  auto connection = vorne::x11::XcbConnection::open(display, &error);
  if (!connection) {
    std::fprintf(stderr, "platform_capture_cost: %s\n", error.c_str());
    return 1;
  }
  vorne::x11::X11Desktop desktop(connection);
  auto window = desktop.window(windowID);
  if (!window || !window->pid) {
    std::fprintf(stderr, "platform_capture_cost: no window 0x%x with a process id\n", windowID);
    return 1;
  }
  const auto shareableWindow = std::make_shared<const vorne::ShareableWindow>(
      vorne::ShareableWindow{windowID, window->title, {}, true, nullptr});
  const auto monitor = desktop.monitors().front();
  // In display mode the window supplies just its process id; the filter is built from the first
  // monitor and that process.
  const auto filter =
      mode == "window"
          ? vorne::ContentFilter::desktopIndependentWindow(shareableWindow)
          : vorne::ContentFilter::display(std::make_shared<const vorne::ShareableDisplay>(
                                              vorne::ShareableDisplay{monitor.id, {}, 0, 0}),
                                          {std::make_shared<const vorne::ShareableApplication>(
                                              vorne::ShareableApplication{*window->pid, {}, {}})});
  vorne::StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.backgroundColor = mode == "display" ? vorne::CaptureBackground::transparent
                                                    : vorne::CaptureBackground::opaqueBlack;

  vorne::x11::X11FrameGrabber grabber(connection);
  grabber.grab(filter, configuration);  // warm-up: redirection, shared memory

  std::vector<double> wall, cpu;
  // At least one picture, so the averages at the end never divide by zero. 10 seconds at 30 fps
  // give 300.
  const int pictures = std::max(1, int(seconds * fps));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / fps));
  // Read after the warm-up, so that its setup cost stays out of the process figure.
  const double processStart = processCpuSeconds();
  auto deadline = std::chrono::steady_clock::now();
  int failed = 0, idle = 0;
  for (int i = 0; i < pictures; ++i) {
    std::this_thread::sleep_until(deadline);
    // Advances from the previous deadline, not from the current time, so late wake-ups do not add
    // up. After a slow grab, sleep_until returns at once until the schedule is caught up.
    deadline += interval;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuSeconds();
    const auto result = grabber.grab(filter, configuration);
    const double c1 = threadCpuSeconds();
    const auto t1 = std::chrono::steady_clock::now();
    using Kind = vorne::x11::X11FrameGrabber::Result::Kind;
    if (result.kind == Kind::status && result.sample.status == vorne::FrameStatus::idle) {
      ++idle;  // the window did not change: nothing was read
    } else if (result.kind != Kind::picture) {
      ++failed;
    }
    // Idle and failed ticks are recorded too, so the percentiles and averages cover every tick and
    // many idle ones pull them towards the idle cost.
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back((c1 - c0) * 1000);
  }
  const double processMs = (processCpuSeconds() - processStart) * 1000;
  double cpuTotal = 0;
  for (double c : cpu) cpuTotal += c;
  std::printf(
      "mode=%s pictures=%d idle=%d failed=%d median_ms=%.3f p99_ms=%.3f cpu_ms_per_picture=%.3f "
      "process_cpu_ms_per_picture=%.3f\n",
      mode.c_str(), pictures, idle, failed, percentile(wall, 0.5), percentile(wall, 0.99),
      cpuTotal / pictures, processMs / pictures);
  // Idle ticks do not affect the exit status; a single failed one does.
  return failed == 0 ? 0 : 1;
}
