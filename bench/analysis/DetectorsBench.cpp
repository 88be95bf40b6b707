// Each detector on 2560 × 1600 frames, one where it finds the picture and one where it
// finds nothing, against the time to read the whole frame once (a memcpy of the buffer).
// bench/analysis/ratios.py runs this and prints the medians as ratios to that read.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/JianyingPictureFraming.h"
#include "analysis/PictureFraming.h"
#include "analysis/PremierePictureFraming.h"
#include "tests/analysis/FrameDrawing.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

constexpr int W = 2560, H = 1600;

// A 1280 × 800-point player at scale 2 with a 16:9 picture as high as the scan area.
PixelBufferRef jianyingPicture() {
  auto f = makeFrame(W, H, kPlayerGrey);
  fillRect(*f, 114, 144, 2332, 1312, kPicture);
  return f;
}
// 9:16 clean feed: a 900-pixel picture between black bars.
PixelBufferRef premierePicture() {
  auto f = makeFrame(W, H, kBlack);
  fillRect(*f, 830, 0, 900, H, kPicture);
  return f;
}
// An 800-point-high viewer at scale 2 with a 16:9 picture centred on grey 22.
PixelBufferRef finalCutPicture() {
  auto f = makeFrame(W, H, grey(22));
  fillRect(*f, 0, 80, 2560, 1440, kPicture);
  return f;
}

void checkFound(benchmark::State& state, bool expected, bool found) {
  if (found != expected) state.SkipWithError("the frame did not give the expected answer");
}

void BM_FullFrameRead(benchmark::State& state) {
  auto f = makeFrame(W, H, kPicture);
  std::vector<uint8_t> copy(f->byteCount());
  for (auto _ : state) {
    const auto lock = f->lockReadOnly();
    std::memcpy(copy.data(), lock.bytes(), f->byteCount());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f->byteCount()));
}

void BM_JianyingGuess(benchmark::State& state) {
  const bool picture = state.range(0);
  auto f = picture ? jianyingPicture() : makeFrame(W, H, kPlayerGrey);
  std::optional<Rect> r;
  for (auto _ : state)
    benchmark::DoNotOptimize(r = JianyingPictureFraming::guess(*f, std::nullopt, {1280, 800}));
  checkFound(state, picture, r.has_value());
}

// A full-height picture of ratio 0.9: every bar pixel of the grid is read, then rejected.
PixelBufferRef premiereRejected() {
  auto f = makeFrame(W, H, kBlack);
  fillRect(*f, 560, 0, 1440, H, kPicture);
  return f;
}

// Arg 1: pillarboxed 9:16 picture; 0: black feed; 2: a picture of no Premiere ratio.
void BM_PremiereGuess(benchmark::State& state) {
  const bool picture = state.range(0) == 1;
  auto f = state.range(0) == 1   ? premierePicture()
           : state.range(0) == 2 ? premiereRejected()
                                 : makeFrame(W, H, kBlack);
  std::optional<Rect> r;
  for (auto _ : state) benchmark::DoNotOptimize(r = PremierePictureFraming::guess(*f));
  checkFound(state, picture, r.has_value());
}

void BM_FinalCutGuess(benchmark::State& state) {
  const bool picture = state.range(0);
  auto f = picture ? finalCutPicture() : makeFrame(W, H, grey(22));
  std::optional<Rect> r;
  for (auto _ : state) benchmark::DoNotOptimize(r = FinalCutPictureFraming::guess(*f, 800));
  checkFound(state, picture, r.has_value());
}

void BM_HasVisibleContent(benchmark::State& state) {
  auto f = makeFrame(W, H, kTransparent);
  bool visible = true;
  for (auto _ : state) benchmark::DoNotOptimize(visible = hasVisibleContent(*f));
  checkFound(state, false, visible);
}

}  // namespace

BENCHMARK(BM_FullFrameRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JianyingGuess)->ArgName("picture")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PremiereGuess)
    ->ArgName("picture")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinalCutGuess)->ArgName("picture")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HasVisibleContent)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
