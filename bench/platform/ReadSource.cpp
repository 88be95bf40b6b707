// One way of reading a window's area, paced at a frame rate, in plain xcb: what the X server
// spends on it is measured from outside (root_vs_composite.py reads the server's CPU).
//
//   root       the area read from the root window with MIT-SHM, the window left as it is
//   composite  the window redirected (Composite, automatic) and its pixmap read with MIT-SHM
//   redirect   the window redirected, nothing read: what the redirection alone costs
//   none       nothing: the connection sits idle for the same time
//
//   platform_read_source --display :N --window 0xID --mode root|composite|redirect|none
//                        [--seconds 10] [--fps 30]
//
// Prints one line: mode=... reads=N failed=N median_ms=... p99_ms=... cpu_ms_per_read=...
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: platform_read_source --display :N --window 0xID "
               "--mode root|composite|redirect|none [--seconds S] [--fps F]\n");
  std::exit(2);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "platform_read_source: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, mode;
  uint32_t windowID = 0;
  double seconds = 10, fps = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
    else
      usage();
  }
  if (windowID == 0 || fps <= 0 ||
      (mode != "root" && mode != "composite" && mode != "redirect" && mode != "none"))
    usage();

  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) fail("cannot connect");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

  // Where the window is on the root, and its size.
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, windowID), nullptr);
  auto* position = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, windowID, root, 0, 0), nullptr);
  if (!geometry || !position) fail("no such window");
  const int width = geometry->width, height = geometry->height;
  const int x = position->dst_x, y = position->dst_y;
  std::free(geometry);
  std::free(position);

  const bool redirects = mode == "composite" || mode == "redirect";
  const bool reads = mode == "root" || mode == "composite";
  if (redirects) {
    auto* version =
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    if (!version) fail("no Composite");
    std::free(version);
    xcb_composite_redirect_window(c, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }

  // One System V segment of the area's size, as x11grab and the host use.
  const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
  const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) fail("shmget");
  void* memory = shmat(shmid, nullptr, 0);
  shmctl(shmid, IPC_RMID, nullptr);
  if (memory == reinterpret_cast<void*>(-1)) fail("shmat");
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_void_cookie_t attached = xcb_shm_attach_checked(c, segment, uint32_t(shmid), 0);
  if (xcb_generic_error_t* error = xcb_request_check(c, attached)) {
    std::free(error);
    fail("MIT-SHM attach");
  }

  const xcb_drawable_t source = mode == "root" ? root : windowID;
  const int16_t sx = int16_t(mode == "root" ? x : 0), sy = int16_t(mode == "root" ? y : 0);
  const auto readOnce = [&] {
    auto* reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, source, sx, sy, uint16_t(width), uint16_t(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        nullptr);
    std::free(reply);
    return reply != nullptr;
  };
  if (reads) readOnce();  // warm-up

  std::vector<double> wall, cpu;
  int failed = 0;
  const int ticks = std::max(1, int(seconds * fps));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / fps));
  auto deadline = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) {
    std::this_thread::sleep_until(deadline);
    deadline += interval;
    if (!reads) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuSeconds();
    if (!readOnce()) ++failed;
    const double c1 = threadCpuSeconds();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back((c1 - c0) * 1000);
  }
  double cpuTotal = 0;
  for (double v : cpu) cpuTotal += v;
  std::printf("mode=%s reads=%zu failed=%d median_ms=%.3f p99_ms=%.3f cpu_ms_per_read=%.3f\n",
              mode.c_str(), wall.size(), failed, percentile(wall, 0.5), percentile(wall, 0.99),
              wall.empty() ? 0.0 : cpuTotal / double(wall.size()));

  xcb_shm_detach(c, segment);
  if (redirects) xcb_composite_unredirect_window(c, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_disconnect(c);
  shmdt(memory);
  return failed == 0 ? 0 : 1;
}
