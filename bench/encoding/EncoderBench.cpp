// Encode latency per picture, submission to completion (crop, scale, convert and encode),
// one picture in flight at a time. Reports the median and the 99th percentile.
//
//   build/<dir>/bench/encoding/encoder_bench
//   build/<dir>/bench/encoding/encoder_bench --benchmark_filter=Presets
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;

namespace {

// A moving gradient with bars and a scrolling band of noise: motion everywhere and more
// detail than a monitor picture usually has.
std::vector<PixelBufferRef> sourceFrames(int width, int height) {
  std::vector<PixelBufferRef> frames;
  auto grain = pictures::noise(width, height / 4, 3);
  for (int i = 0; i < 30; ++i) {
    auto frame = pictures::movingGradient(width, height, i * 9);
    auto bars = pictures::colourBars(i * 40);
    for (int y = 0; y < std::min(height, 790); ++y) {
      for (int x = 0; x < std::min(width, 1920) * 4; ++x) {
        if ((x / 4 / 240 + i / 10) % 3 == 0)
          frame->mutableBytes()[y * frame->bytesPerRow() + x] =
              bars->mutableBytes()[y * bars->bytesPerRow() + x];
      }
    }
    for (int y = 0; y < grain->height(); ++y) {
      const int shift = (i * 13) % width;
      uint8_t* row = frame->mutableBytes() + (height - grain->height() + y) * frame->bytesPerRow();
      const uint8_t* from = grain->mutableBytes() + y * grain->bytesPerRow();
      std::copy(from + shift * 4, from + width * 4, row);
      std::copy(from, from + shift * 4, row + (width - shift) * 4);
    }
    frames.push_back(frame);
  }
  return frames;
}

// The host's test pattern with its moving block: what a monitor picture mostly looks like.
std::vector<PixelBufferRef> patternFrames() {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(pictures::colourBars(i * 14));
  return frames;
}

void runLatency(benchmark::State& state, int sourceWidth, int sourceHeight, int width, int height,
                StreamQuality quality, SessionConfig config, bool pattern = false) {
  const auto frames = pattern ? patternFrames() : sourceFrames(sourceWidth, sourceHeight);
  EncoderError error;
  auto encoder = VideoEncoder::create(width, height, quality, makeX264Session, config, &error);
  if (!encoder) {
    state.SkipWithError(error.errorDescription().c_str());
    return;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> latencies;
  std::size_t bytes = 0;
  int index = 0;
  for (auto _ : state) {
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    auto status = encoder->encode(
        frames[index % frames.size()], index / 30.0, false, Rect(0, 0, sourceWidth, sourceHeight),
        [&](VideoEncoder::Outcome outcome) {
          const auto end = std::chrono::steady_clock::now();
          std::lock_guard lock(mutex);
          latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
          if (auto* frame = std::get_if<EncodedFrame>(&outcome)) bytes += frame->data.size();
          done = true;
          changed.notify_all();
        });
    if (status) {
      state.SkipWithError(status->errorDescription().c_str());
      return;
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
    ++index;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::size_t(q * double(latencies.size() - 1))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["kbit_per_s"] = double(bytes) * 8 / 1000 / (double(latencies.size()) / 30);
}

void Latency(benchmark::State& state) {
  const int source = int(state.range(0));
  const auto quality = StreamQuality(state.range(1));
  const auto box = boundingBox(quality);
  runLatency(state, source == 1440 ? 2560 : 1920, source, box.width, box.height, quality, {});
}

// The test pattern, 1920 × 1080 to 1920 × 1080 balanced.
void LatencyPattern(benchmark::State& state) {
  runLatency(state, 1920, 1080, 1920, 1080, StreamQuality::balanced, {}, true);
}

// 1920 × 1080 balanced from 2560 × 1440 by conversion bands (scaling included).
void Bands(benchmark::State& state) {
  SessionConfig config;
  config.conversionBands = int(state.range(0));
  state.SetLabel("bands=" + std::to_string(config.conversionBands));
  runLatency(state, 2560, 1440, 1920, 1080, StreamQuality::balanced, config);
}

// 1920 × 1080 balanced from a 1920 × 1080 source, by preset (0 ultrafast, 1 superfast,
// 2 veryfast) and slice threads.
void Presets(benchmark::State& state) {
  static const char* presets[] = {"ultrafast", "superfast", "veryfast"};
  SessionConfig config;
  config.preset = presets[state.range(0)];
  config.threads = int(state.range(1));
  state.SetLabel(config.preset + " threads=" + std::to_string(config.threads));
  runLatency(state, 1920, 1080, 1920, 1080, StreamQuality::balanced, config);
}

}  // namespace

BENCHMARK(Latency)
    ->ArgsProduct({{1080, 1440},
                   {int(StreamQuality::light), int(StreamQuality::balanced),
                    int(StreamQuality::ultra)}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Bands)->DenseRange(1, 4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LatencyPattern)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Presets)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
