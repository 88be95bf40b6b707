// PNG and raw BGRA fixtures written at test time.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <png.h>

namespace vorne::testing {

// Pixels in the PNG's own channel order (RGB or RGBA), rows packed.
inline std::vector<uint8_t> encodePng(int width, int height, bool alpha,
                                      const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr))
    return {};
  bytes.resize(size);
  return bytes;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace vorne::testing
