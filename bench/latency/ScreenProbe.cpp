// The floor under both pipelines of the latency benchmark: how old a clock stamp is when
// it can first be read back from the X server. Polls the stamp's band (and only that) with
// GetImage every millisecond and measures each new stamp once, when it first appears.
//
//   vorne-screen-probe X Y WIDTH HEIGHT SECONDS CSV   (the picture rectangle, root pixels)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "LatencyMeter.h"
#include "common/ClockBarcode.h"

using namespace vorne;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: vorne-screen-probe X Y WIDTH HEIGHT SECONDS CSV\n";
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  std::string error;
  auto meter = view::LatencyMeter::create(argv[6], &error);
  if (!meter || width <= 0 || height <= 0) {
    std::cerr << "vorne-screen-probe: " << (meter ? "bad rectangle" : error) << "\n";
    return 2;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::cerr << "vorne-screen-probe: cannot open display\n";
    return 4;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const int band = clockstamp::bandHeight(height);

  std::vector<uint8_t> luma(std::size_t(width) * std::size_t(band));
  std::optional<uint64_t> last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto* reply =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x),
                                          int16_t(y), uint16_t(width), uint16_t(band), ~0u),
                            nullptr);
    const double now = clockstamp::nowMs();
    if (!reply) break;
    const uint8_t* bgra = xcb_get_image_data(reply);
    if (xcb_get_image_data_length(reply) >= width * band * 4) {
      for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = uint8_t((bgra[4 * i] * 18 + bgra[4 * i + 1] * 183 + bgra[4 * i + 2] * 54) >> 8);
      const auto stamp = clockstamp::read(luma.data(), width, width, band);
      if (stamp && stamp != last) meter->record(stamp, now);
      if (stamp) last = stamp;
    }
    std::free(reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  xcb_disconnect(c);
  std::cout << view::formatSummary(meter->summary()) << std::endl;
  if (auto problem = meter->finish()) {
    std::cerr << "vorne-screen-probe: " << *problem << "\n";
    return 4;
  }
  return 0;
}
