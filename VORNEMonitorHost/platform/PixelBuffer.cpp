/*
 * Creates picture buffers over their own or foreign memory, and gives that memory back through one
 * release callback run by the destructor. Both factories check the shape before constructing, so
 * the byte count of an existing buffer cannot overflow.
 */
#include "platform/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorne {
namespace {

bool validShape(int width, int height, std::size_t bytesPerRow) {
  if (width < 1 || height < 1) return false;
  if (bytesPerRow < std::size_t(width) * 4) return false;
  // Divides instead of multiplying, since the product itself could wrap around.
  return bytesPerRow <= std::numeric_limits<std::size_t>::max() / std::size_t(height);
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, std::size_t bytesPerRow,
                                               uint32_t format) {
  if (width < 1 || height < 1) return nullptr;
  // Width 100 needs 400 bytes, which becomes 448; width 1920 needs 7680, already a multiple of 64.
  if (bytesPerRow == 0) bytesPerRow = (std::size_t(width) * 4 + 63) / 64 * 64;
  if (!validShape(width, height, bytesPerRow)) return nullptr;
  const std::size_t count = bytesPerRow * std::size_t(height);
  // The size is rounded up because aligned_alloc expects a multiple of the alignment.
  void* storage = std::aligned_alloc(64, (count + 63) / 64 * 64);
  if (!storage) return nullptr;
  std::memset(storage, 0, count);
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, bytesPerRow, format,
                                                      static_cast<uint8_t*>(storage),
                                                      [storage] { std::free(storage); }));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(int width, int height, std::size_t bytesPerRow,
                                               uint8_t* bytes, std::function<void()> release,
                                               uint32_t format) {
  if (!bytes || !validShape(width, height, bytesPerRow)) {
    // The callback runs on refusal too, so the caller hands over the memory whatever the result. A
    // row length of 0 is refused here, not computed.
    if (release) release();
    return nullptr;
  }
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, bytesPerRow, format, bytes, std::move(release)));
}

PixelBuffer::PixelBuffer(int width, int height, std::size_t bytesPerRow, uint32_t format,
                         uint8_t* bytes, std::function<void()> release)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      format_(format),
      bytes_(bytes),
      release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

PixelBuffer::ReadLock::ReadLock(const PixelBuffer& buffer) : buffer_(buffer) {
  // Only counts readers; it neither waits nor keeps a producer from writing.
  buffer_.readLocks_.fetch_add(1);
}

PixelBuffer::ReadLock::~ReadLock() { buffer_.readLocks_.fetch_sub(1); }

}  // namespace vorne
