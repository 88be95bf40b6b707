// Writes a BGRA picture as an 8-bit RGB PNG (alpha dropped: captured pictures are opaque).
// The file is written beside its final name and renamed into place, so a reader never
// sees half a picture and a failed write leaves an older snapshot as it was.
#pragma once

#include <string>

#include "platform/PixelBuffer.h"

namespace vorne {

// False, with a reason in `error`, when the picture is not BGRA or the file cannot be
// written.
bool writePng(const std::string& path, const PixelBuffer& picture, std::string* error = nullptr);

}  // namespace vorne
