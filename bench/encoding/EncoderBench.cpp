// Encode latency per picture, submission to completion (crop, scale, convert and encode),
// one picture in flight at a time. Reports the median and the 99th percentile.
//
//   build/<dir>/bench/encoding/encoder_bench
//   build/<dir>/bench/encoding/encoder_bench --benchmark_filter=Presets
//   build/<dir>/bench/encoding/encoder_bench --benchmark_filter='Threads|Tools'
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "encoding/PictureConverter.h"
#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;

namespace {

double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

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

enum class Source { detailed, pattern, redrawnPattern };

// The host's test pattern with its moving block: what a monitor picture mostly looks like.
std::vector<PixelBufferRef> patternFrames() {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(pictures::colourBars(i * 14));
  return frames;
}

void runLatency(benchmark::State& state, int sourceWidth, int sourceHeight, int width, int height,
                StreamQuality quality, SessionConfig config, Source source = Source::detailed) {
  const auto frames =
      source == Source::detailed ? sourceFrames(sourceWidth, sourceHeight) : patternFrames();
  // The capture's way with the pattern: one buffer, only the block's rows redrawn.
  constexpr int kBlockFirst = 1080 - 190, kBlockEnd = 1080 - 95;
  PixelBufferRef redrawn;
  if (source == Source::redrawnPattern) redrawn = pictures::colourBars(0);
  EncoderError error;
  auto encoder = VideoEncoder::create(width, height, quality, makeX264Session, config, &error);
  if (!encoder) {
    state.SkipWithError(error.errorDescription().c_str());
    return;
  }
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<double> latencies;
  std::size_t bytes = 0;
  int index = 0;
  const double cpuStart = processCpuMs();
  for (auto _ : state) {
    bool done = false;
    PixelBufferRef image = frames[index % frames.size()];
    std::optional<VideoEncoder::RowRange> changed;
    if (redrawn) {
      const std::size_t stride = redrawn->bytesPerRow();
      std::copy(image->mutableBytes() + kBlockFirst * stride,
                image->mutableBytes() + kBlockEnd * stride,
                redrawn->mutableBytes() + kBlockFirst * stride);
      image = redrawn;
      changed = VideoEncoder::RowRange{kBlockFirst, kBlockEnd};
    }
    const auto start = std::chrono::steady_clock::now();
    auto status = encoder->encode(
        image, index / 30.0, false, Rect(0, 0, sourceWidth, sourceHeight),
        [&](VideoEncoder::Outcome outcome) {
          const auto end = std::chrono::steady_clock::now();
          std::lock_guard lock(mutex);
          latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
          if (auto* frame = std::get_if<EncodedFrame>(&outcome)) bytes += frame->data.size();
          done = true;
          wake.notify_all();
        },
        changed);
    if (status) {
      state.SkipWithError(status->errorDescription().c_str());
      return;
    }
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return done; });
    ++index;
  }
  const double cpu = processCpuMs() - cpuStart;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::size_t(q * double(latencies.size() - 1))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  // Every thread of the process: conversion bands, the output thread, libx264's slices.
  state.counters["cpu_ms"] = cpu / double(latencies.size());
  state.counters["kbit_per_s"] = double(bytes) * 8 / 1000 / (double(latencies.size()) / 30);
}

void Latency(benchmark::State& state) {
  const int source = int(state.range(0));
  const auto quality = StreamQuality(state.range(1));
  const auto box = boundingBox(quality);
  runLatency(state, source == 1440 ? 2560 : 1920, source, box.width, box.height, quality, {});
}

// The test pattern, 1920 × 1080 to 1920 × 1080 balanced and 1280 × 720 light: a fresh
// buffer for every picture, or one buffer whose block rows are redrawn (changed rows given).
void LatencyPattern(benchmark::State& state) {
  const auto quality = StreamQuality(state.range(0));
  const auto box = boundingBox(quality);
  const bool redrawn = state.range(1) != 0;
  state.SetLabel(std::string(redrawn ? "redrawn, changed rows" : "fresh buffers"));
  runLatency(state, 1920, 1080, box.width, box.height, quality, {},
             redrawn ? Source::redrawnPattern : Source::pattern);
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

// Slice threads by encoder size (720: 1280 × 720 light from 1280 × 720; 1080: 1920 × 1080
// balanced from 1920 × 1080).
void Threads(benchmark::State& state) {
  const bool hd = state.range(0) == 1080;
  SessionConfig config;
  config.threads = int(state.range(1));
  state.SetLabel(std::string(hd ? "1080p" : "720p") + " threads=" + std::to_string(config.threads));
  const int width = hd ? 1920 : 1280, height = hd ? 1080 : 720;
  runLatency(state, width, height, width, height,
             hd ? StreamQuality::balanced : StreamQuality::light, config);
}

// What Main profile's tools cost: CABAC and the deblocking filter each on or off, 1920 × 1080
// balanced, same pictures.
void Tools(benchmark::State& state) {
  SessionConfig config;
  config.cabac = state.range(0) != 0;
  config.deblocking = state.range(1) != 0;
  state.SetLabel(std::string(config.cabac ? "cabac" : "cavlc") +
                 (config.deblocking ? " deblock" : " no-deblock"));
  runLatency(state, 1920, 1080, 1920, 1080, StreamQuality::balanced, config);
}

// A 4:2:0 picture of its own memory for the converter to write.
struct PlanarOutput {
  PlanarOutput(int width, int height) : planes(std::size_t(width) * height * 3 / 2) {
    picture.planes[0] = planes.data();
    picture.planes[1] = picture.planes[0] + width * height;
    picture.planes[2] = picture.planes[1] + width * height / 4;
    picture.strides[0] = width, picture.strides[1] = picture.strides[2] = width / 2;
    picture.width = width, picture.height = height;
  }
  std::vector<uint8_t> planes;
  PlanarPicture picture;
};

// The conversion alone, one band, 1920 × 1080 test pattern to 1920 × 1080 or 1280 × 720:
// the whole picture, or only the rows the moving block reaches.
void Conversion(benchmark::State& state) {
  const bool hd = state.range(0) == 1080;
  const bool rowsOnly = state.range(1) != 0;
  const int width = hd ? 1920 : 1280, height = hd ? 1080 : 720;
  state.SetLabel(std::string(hd ? "1080p" : "720p") + (rowsOnly ? " changed rows" : " whole"));
  auto image = pictures::colourBars(0);
  PictureConverter converter(width, height, 1);
  PlanarOutput out(width, height);
  const PixelRect region{0, 0, 1920, 1080};
  const auto rows = rowsOnly ? *converter.outputRowsFor(region, 1080 - 190, 1080 - 95)
                             : PictureConverter::Rows{0, height};
  state.counters["rows"] = rows.end - rows.first;
  for (auto _ : state) {
    const auto pixels = image->lockReadOnly();
    converter.convert(pixels.bytes(), image->bytesPerRow(), region, out.picture, rows.first,
                      rows.end);
    benchmark::DoNotOptimize(out.planes.data());
  }
}

// The whole 1080p conversion from pictures that are not in the cache, as in the host, where
// the X server has just written them: eight 1920 × 1080 pictures (64 MB, more than the last
// level cache) taken in turn, one band.
void ConversionCold(benchmark::State& state) {
  constexpr int kWidth = 1920, kHeight = 1080, kPictures = 8;
  std::vector<PixelBufferRef> images;
  for (int i = 0; i < kPictures; ++i) images.push_back(pictures::colourBars(i * 14));
  PictureConverter converter(kWidth, kHeight, 1);
  PlanarOutput out(kWidth, kHeight);
  int index = 0;
  for (auto _ : state) {
    const auto& image = images[std::size_t(index++ % kPictures)];
    const auto pixels = image->lockReadOnly();
    converter.convert(pixels.bytes(), image->bytesPerRow(), PixelRect{0, 0, kWidth, kHeight},
                      out.picture);
    benchmark::DoNotOptimize(out.planes.data());
  }
}

}  // namespace

BENCHMARK(Conversion)->ArgsProduct({{720, 1080}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(ConversionCold)->Unit(benchmark::kMillisecond);
BENCHMARK(Threads)
    ->ArgsProduct({{720, 1080}, {1, 2, 3, 4, 6, 8}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Tools)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Latency)
    ->ArgsProduct({{1080, 1440},
                   {int(StreamQuality::light), int(StreamQuality::balanced),
                    int(StreamQuality::ultra)}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Bands)->DenseRange(1, 4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LatencyPattern)
    ->ArgsProduct({{int(StreamQuality::light), int(StreamQuality::balanced)}, {0, 1}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Presets)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
