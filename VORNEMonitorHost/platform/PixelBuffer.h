// A picture in memory: BGRA bytes (or another four-character format), width, height and
// bytes per row. Buffers are shared, never copied on the way from capture to encoder;
// readers hold a read-only lock exactly as long as they look at the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorne {

constexpr uint32_t fourCharCode(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

class PixelBuffer {
 public:
  static constexpr uint32_t kFormatBGRA = fourCharCode('B', 'G', 'R', 'A');

  // A zero-filled buffer with its own storage; bytesPerRow 0 picks width × 4 rounded up
  // to 64. Nothing for a size below 1 × 1, a row shorter than width × 4, or a size whose
  // byte count overflows.
  static std::shared_ptr<PixelBuffer> make(int width, int height, std::size_t bytesPerRow = 0,
                                           uint32_t format = kFormatBGRA);

  // Wraps memory owned elsewhere (a shared-memory segment, a decoder's frame); `release`
  // runs once when the last reference goes. Same refusals as make(), and for a null pointer.
  static std::shared_ptr<PixelBuffer> wrap(int width, int height, std::size_t bytesPerRow,
                                           uint8_t* bytes, std::function<void()> release,
                                           uint32_t format = kFormatBGRA);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  uint32_t formatCode() const { return format_; }
  std::size_t byteCount() const { return bytesPerRow_ * std::size_t(height_); }

  // Read-only access for the lifetime of the lock; the lock is counted so that tests can
  // check that every path unlocks.
  class ReadLock {
   public:
    explicit ReadLock(const PixelBuffer& buffer);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    const uint8_t* bytes() const { return buffer_.bytes_; }
    const uint8_t* row(int y) const { return buffer_.bytes_ + std::size_t(y) * buffer_.bytesPerRow_; }

   private:
    const PixelBuffer& buffer_;
  };
  ReadLock lockReadOnly() const { return ReadLock(*this); }
  int activeReadLocks() const { return readLocks_.load(); }

  // For the producer that fills the buffer before handing it on.
  uint8_t* mutableBytes() { return bytes_; }

 private:
  PixelBuffer(int width, int height, std::size_t bytesPerRow, uint32_t format, uint8_t* bytes,
              std::function<void()> release);

  int width_;
  int height_;
  std::size_t bytesPerRow_;
  uint32_t format_;
  uint8_t* bytes_;
  std::function<void()> release_;
  mutable std::atomic<int> readLocks_{0};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace vorne
