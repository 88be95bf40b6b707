// CPU time per picture of VideoEncoder, for bench/encoding/cpu_vs_ffmpeg.sh, which runs
// ffmpeg on the same pictures. Writes the pictures as raw BGRA to FILE, then encodes them
// (width × height, no scaling) and prints "cpu_ms_per_frame=<value>", counting every thread
// of the process (user + system).
//
//   encoder_cpu FILE WIDTH HEIGHT QUALITY FRAMES [PRESET THREADS]
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;

static double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FILE WIDTH HEIGHT QUALITY FRAMES [PRESET THREADS]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const auto quality = streamQualityFromRaw(uint8_t(std::atoi(argv[4])));
  const int count = std::atoi(argv[5]);
  if (!quality || width < 16 || height < 16 || count < 1) return 2;
  SessionConfig config;
  if (argc >= 8) {
    config.preset = argv[6];
    config.threads = std::atoi(argv[7]);
  }

  // Thirty distinct pictures, cycled: moving gradient with noise over a quarter.
  std::vector<PixelBufferRef> frames;
  auto grain = pictures::noise(width, height / 4, 5);
  for (int i = 0; i < 30; ++i) {
    auto frame = pictures::movingGradient(width, height, i * 9);
    for (int y = 0; y < grain->height(); ++y) {
      std::copy(grain->mutableBytes() + y * grain->bytesPerRow() + (i % 8) * 4,
                grain->mutableBytes() + y * grain->bytesPerRow() + width * 4,
                frame->mutableBytes() + (y + height / 2) * frame->bytesPerRow());
    }
    frames.push_back(frame);
  }
  std::FILE* raw = std::fopen(argv[1], "wb");
  if (!raw) return 1;
  for (int i = 0; i < 30; ++i) {
    for (int y = 0; y < height; ++y) {
      std::fwrite(frames[i]->mutableBytes() + y * frames[i]->bytesPerRow(), 1, width * 4, raw);
    }
  }
  std::fclose(raw);

  EncoderError error;
  auto encoder = VideoEncoder::create(width, height, *quality, makeX264Session, config, &error);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
    return 1;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  const double start = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    {
      // At most three in flight, as the capture does.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return i - done < 3; });
    }
    auto status = encoder->encode(frames[i % 30], i / 30.0, false, Rect(0, 0, width, height),
                                  [&](VideoEncoder::Outcome) {
                                    std::lock_guard lock(mutex);
                                    ++done;
                                    changed.notify_all();
                                  });
    if (status) return 1;
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return done == count; });
  std::printf("cpu_ms_per_frame=%.3f\n", (cpuSeconds() - start) * 1000 / count);
  return 0;
}
