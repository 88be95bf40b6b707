#include "encoding/EncoderError.h"

namespace vorne {

std::string EncoderError::errorDescription() const {
  // The brackets are the full-width （ and ）.
  if (kind == Kind::setup) {
    return "无法启动 H.264 编码 · " + stage + "（" + std::to_string(code) + "）";
  }
  return "H.264 编码中断（" + std::to_string(code) + "）";
}

}  // namespace vorne
