// Random sizes, strides, formats and bytes through every detector. The library is built
// with pixel bounds checks in this build, so a read outside the buffer aborts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/JianyingPictureFraming.h"
#include "analysis/PictureFraming.h"
#include "analysis/PremierePictureFraming.h"

using namespace vorne;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  template <class T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof(T), size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const int width = 1 + in.take<uint16_t>() % 1024;
  const int height = 1 + in.take<uint16_t>() % 768;
  const size_t padding = in.take<uint8_t>() % 8;  // odd strides too
  const uint8_t flags = in.take<uint8_t>();
  const float windowWidth = in.take<float>(), windowHeight = in.take<float>();
  const float cx = in.take<float>(), cy = in.take<float>(), cw = in.take<float>(),
              ch = in.take<float>();
  const float finalCutHeight = in.take<float>();

  const size_t bytesPerRow = size_t(width) * 4 + padding;
  const size_t count = bytesPerRow * size_t(height);
  // Exactly the buffer's bytes, so that AddressSanitizer sees any read past its end.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[count]);
  // The rest of the input tiles the pixels; patterns repeat like real frames do.
  if (in.size == 0) {
    std::memset(bytes.get(), 0x80, count);
  } else {
    const size_t first = std::min(in.size, count);
    std::memcpy(bytes.get(), in.data, first);
    for (size_t done = first; done < count;) {
      const size_t n = std::min(done, count - done);
      std::memcpy(bytes.get() + done, bytes.get(), n);
      done += n;
    }
  }
  const uint32_t format = flags & 1 ? fourCharCode('4', '2', '0', 'v') : PixelBuffer::kFormatBGRA;
  auto buffer = PixelBuffer::wrap(width, height, bytesPerRow, bytes.get(), nullptr, format);
  if (!buffer) return 0;

  std::optional<Rect> contentRect;
  if (flags & 2) contentRect = Rect(cx, cy, cw, ch);
  // Plausible windows most of the time, raw floats (NaN, huge, negative) otherwise.
  Size window{windowWidth, windowHeight};
  if (flags & 4)
    window = Size{220 + std::fabs(std::fmod(windowWidth, 2000.0f)),
                  180 + std::fabs(std::fmod(windowHeight, 2000.0f))};
  double viewerHeight = finalCutHeight;
  if (flags & 8) viewerHeight = 240 + std::fabs(std::fmod(finalCutHeight, 2000.0f));

  JianyingPictureFraming jianying;
  jianying.observe(JianyingPictureFraming::guess(*buffer, contentRect, window));
  PremierePictureFraming premiere;
  const auto p = PremierePictureFraming::guess(*buffer);
  if (p) premiere.differsFromConfirmed(*p);
  premiere.observe(p);
  premiere.observe(FinalCutPictureFraming::guess(*buffer, viewerHeight));
  hasVisibleContent(*buffer);
  if (buffer->activeReadLocks() != 0) __builtin_trap();
  return 0;
}
