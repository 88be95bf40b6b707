/*
 * Converts a BGRA picture to packed RGB in memory and encodes it with libpng's simplified API into
 * a temporary file, which replaces the target only after it has been written and closed without
 * error.
 */
#include "common/PngWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

namespace vorne {
namespace {

bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace

bool writePng(const std::string& path, const PixelBuffer& picture, std::string* error) {
  if (picture.formatCode() != PixelBuffer::kFormatBGRA) {
    return fail(error, "the picture is not BGRA");
  }
  // In the same directory as the target, so the rename does not cross file systems.
  const std::string temporary = path + ".partial";
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width());
  image.height = static_cast<png_uint_32>(picture.height());
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return fail(error, "cannot write " + temporary + ": " + std::strerror(errno));
  std::vector<uint8_t> rgb(std::size_t(picture.width()) * 3 * std::size_t(picture.height()));
  {
    // The lock lasts only for this block and is released before the slower encoding.
    const auto pixels = picture.lockReadOnly();
    for (int y = 0; y < picture.height(); ++y) {
      const uint8_t* row = pixels.row(y);
      uint8_t* out = rgb.data() + std::size_t(y) * picture.width() * 3;
      for (int x = 0; x < picture.width(); ++x) {
        // Swaps blue and red: B, G, R, A of 10, 20, 30, 255 becomes 30, 20, 10.
        out[3 * x] = row[4 * x + 2];
        out[3 * x + 1] = row[4 * x + 1];
        out[3 * x + 2] = row[4 * x];
      }
    }
  }
  image.format = PNG_FORMAT_RGB;
  const int written =
      png_image_write_to_stdio(&image, file, 0, rgb.data(), picture.width() * 3, nullptr);
  // Buffered data may reach the disk only on closing, so a failure here counts as a failed write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    const std::string reason = written ? "cannot finish " + temporary : image.message;
    std::remove(temporary.c_str());
    return fail(error, "cannot write PNG: " + reason);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because std::remove can change errno.
    const std::string reason = std::strerror(errno);
    std::remove(temporary.c_str());
    return fail(error, "cannot rename to " + path + ": " + reason);
  }
  return true;
}

}  // namespace vorne
