/*
 * Loads a file into memory and turns its bytes into a BGRA PixelBuffer, either through libpng or
 * by copying raw rows. PngRead is the state shared with the libpng callbacks: readBytes moves its
 * offset through the input, and onError leaves the message that decodePng returns. decodePng calls
 * readHeader first, checks the size it found, allocates the buffer and only then calls readRows.
 * The failures detected here come back as the string in the result.
 */
#include "tools/vorne-detect/ImageFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>

namespace vorne::detect {
namespace {

// libpng reports errors by longjmp; the two functions that call setjmp create no C++
// objects after it, so nothing is skipped when libpng jumps back.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
  char message[160] = "not a readable PNG file";
  png_uint_32 width = 0, height = 0;
};

// offset never passes size, so the subtraction cannot wrap. png_error does not return, which keeps
// the memcpy inside the input.
void readBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (count > read->size - read->offset) png_error(png, "the PNG file is truncated");
  std::memcpy(out, read->data + read->offset, count);
  read->offset += count;
}

// libpng requires that an error handler does not return. The text is copied into PngRead before
// the jump, cut to fit the array, and the jump lands in whichever of readHeader and readRows
// called setjmp last.
void onError(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(read->message, sizeof read->message, "bad PNG file: %s", message);
  png_longjmp(png, 1);
}

// Without a handler libpng would print its warnings to stderr.
void onWarning(png_structp, png_const_charp) {}

// Reads the header and sets up the conversion to 8-bit BGRA.
bool readHeader(PngRead* read) {
  if (setjmp(png_jmpbuf(read->png))) return false;
  png_set_user_limits(read->png, kMaximumSide, kMaximumSide);
  png_set_read_fn(read->png, read, readBytes);
  png_read_info(read->png, read->info);
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(read->png, read->info, &read->width, &read->height, &bitDepth, &colorType, nullptr,
               nullptr, nullptr);
  png_set_expand(read->png);  // palette and low-depth grey to 8 bits, tRNS to alpha
  png_set_strip_16(read->png);
  png_set_gray_to_rgb(read->png);
  png_set_bgr(read->png);
  // A grey pixel has grown from one byte to three by now, and the filler makes it four, opaque.
  // With a tRNS chunk png_set_expand already supplies the alpha byte.
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(read->png, read->info, PNG_INFO_tRNS))
    png_set_filler(read->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(read->png);
  // Applies the conversions to info, so that png_get_rowbytes reports the converted row: 400 bytes
  // for a picture 100 pixels wide.
  png_read_update_info(read->png, read->info);
  if (png_get_rowbytes(read->png, read->info) != size_t(read->width) * 4) {
    std::snprintf(read->message, sizeof read->message, "unsupported PNG pixel layout");
    return false;
  }
  return true;
}

bool readRows(PngRead* read, png_bytepp rows) {
  if (setjmp(png_jmpbuf(read->png))) return false;
  png_read_image(read->png, rows);
  return true;
}

}  // namespace

ImageResult decodePng(std::span<const uint8_t> bytes, int64_t maximumPixels) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0)
    return std::string("not a PNG file");
  PngRead read;
  read.data = bytes.data();
  read.size = bytes.size();
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, onError, onWarning);
  if (!read.png) return std::string("out of memory");
  read.info = png_create_info_struct(read.png);
  // Frees the libpng structs on each return below, also when info could not be created.
  struct Destroy {
    PngRead& read;
    ~Destroy() { png_destroy_read_struct(&read.png, read.info ? &read.info : nullptr, nullptr); }
  } destroy{read};
  if (!read.info) return std::string("out of memory");

  if (!readHeader(&read)) return std::string(read.message);
  // The product needs 64 bits: 65535 x 65535 is about 4.29 billion. With the default limit 8192 x
  // 8192 passes and 8193 x 8192 does not.
  if (read.width == 0 || read.height == 0 ||
      int64_t(read.width) * int64_t(read.height) > maximumPixels)
    return std::string("the PNG picture is too large");
  PixelBufferRef buffer = PixelBuffer::make(int(read.width), int(read.height));
  if (!buffer) return std::string("out of memory");
  std::vector<png_bytep> rows(read.height);
  for (png_uint_32 y = 0; y < read.height; ++y)
    rows[y] = buffer->mutableBytes() + size_t(y) * buffer->bytesPerRow();
  if (!readRows(&read, rows.data())) return std::string(read.message);
  return buffer;
}

ImageResult decodeBgra(std::span<const uint8_t> bytes, int width, int height,
                       int64_t maximumPixels) {
  if (width < 1 || height < 1 || width > kMaximumSide || height > kMaximumSide ||
      int64_t(width) * height > maximumPixels)
    return std::string("bad picture size");
  const uint64_t expected = uint64_t(width) * uint64_t(height) * 4;
  // A 2560x1600 picture needs 16384000 bytes. The exact match also keeps the row copies below
  // inside the input.
  if (bytes.size() != expected)
    return "the raw file has " + std::to_string(bytes.size()) + " bytes, " + std::to_string(width) +
           "x" + std::to_string(height) + " BGRA needs " + std::to_string(expected);
  PixelBufferRef buffer = PixelBuffer::make(width, height);
  if (!buffer) return std::string("out of memory");
  const size_t rowBytes = size_t(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(buffer->mutableBytes() + size_t(y) * buffer->bytesPerRow(),
                bytes.data() + size_t(y) * rowBytes, rowBytes);
  return buffer;
}

std::variant<std::vector<uint8_t>, std::string> readFileBytes(const std::string& path,
                                                              uint64_t maximumBytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return "cannot open " + path + ": " + std::strerror(errno);
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0) {
      if (bytes.size() + n > maximumBytes) return "the file " + path + " is too large";
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return "cannot read " + path;
  return bytes;
}

}  // namespace vorne::detect
