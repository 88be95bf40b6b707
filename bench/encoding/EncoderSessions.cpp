// Resident memory across encoder sessions: creates an encoder, encodes FRAMES pictures,
// releases it, and prints the process's RSS after each of SESSIONS sessions, the way the
// host makes one encoder per client session. For bench/encoding/sessions_rss.sh.
//
//   encoder_sessions MODE [SESSIONS FRAMES SOURCE_WIDTH SOURCE_HEIGHT]
//
// MODE: "keep" leaves the freed memory with the allocator (as the encoder did before);
// "trim" returns it when an encoder is freed (the encoder's default). "+threshold" adds the
// host's start-up setting, a fixed mmap threshold; "+arenas" caps malloc's arenas at 2.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;

namespace {

double rssMegabytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kilobytes = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return double(kilobytes) / 1024;
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s keep|trim[+threshold][+arenas] [SESSIONS FRAMES WIDTH HEIGHT]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 20;
  const int count = argc > 3 ? std::atoi(argv[3]) : 60;
  const int width = argc > 4 ? std::atoi(argv[4]) : 1920;
  const int height = argc > 5 ? std::atoi(argv[5]) : 1080;
  const bool trim = mode.starts_with("trim");
  if (mode.find("threshold") != std::string::npos) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (mode.find("arenas") != std::string::npos) mallopt(M_ARENA_MAX, 2);

  // A moving picture with detail; when larger than 1080p it is scaled, as a window read
  // at twice its size is.
  std::vector<PixelBufferRef> frames;
  auto grain = pictures::noise(width, height / 4, 5);
  for (int i = 0; i < 4; ++i) {
    auto frame = pictures::movingGradient(width, height, i * 9);
    for (int y = 0; y < grain->height(); ++y) {
      std::memcpy(frame->mutableBytes() + (y + height / 2) * frame->bytesPerRow(),
                  grain->mutableBytes() + y * grain->bytesPerRow(), std::size_t(width) * 4);
    }
    frames.push_back(frame);
  }
  const auto size = fittedSize(1920, 1080, width, height);
  std::printf("mode=%s sessions=%d frames=%d source=%dx%d encoder=%dx%d\n", mode.c_str(), sessions,
              count, width, height, size.width, size.height);
  std::printf("before rss_mb=%.1f\n", rssMegabytes());
  const int baseThreads = threadCount() + 1;  // and the session thread below

  // Sessions run on one long-lived thread, as they do on the capture queue.
  std::thread worker([&] {
    for (int session = 1; session <= sessions; ++session) {
      SessionConfig config;
      config.returnMemoryOnRelease = trim;
      EncoderError error;
      auto encoder = VideoEncoder::create(size.width, size.height, StreamQuality::balanced,
                                          makeX264Session, config, &error);
      if (!encoder) {
        std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
        std::exit(1);
      }
      std::mutex mutex;
      std::condition_variable changed;
      int done = 0;
      for (int i = 0; i < count; ++i) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return i - done < 3; });  // three in flight, as the capture
        }
        auto status = encoder->encode(frames[std::size_t(i) % frames.size()], i / 30.0, false,
                                      Rect(0, 0, width, height), [&](VideoEncoder::Outcome) {
                                        std::lock_guard lock(mutex);
                                        ++done;
                                        changed.notify_all();
                                      });
        if (status) std::exit(1);
      }
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == count; });
      }
      const double peak = rssMegabytes();
      encoder.reset();
      // Release returns at once; the output thread frees the codec and exits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (threadCount() > baseThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::printf("session %2d in_session_rss_mb=%.1f after_release_rss_mb=%.1f\n", session, peak,
                  rssMegabytes());
      std::fflush(stdout);
    }
  });
  worker.join();
  return 0;
}
