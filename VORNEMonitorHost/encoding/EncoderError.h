// A failure of the H.264 encoder, described for the user. `setup` means the encoder could
// not be created (the stage names the step), `frame` that a picture could not be encoded.
// Codes are the media library's status codes (negative AVERROR values).
#pragma once

#include <cstdint>
#include <string>

namespace vorne {

namespace EncoderStage {
inline constexpr const char* createEncoder = "创建编码器";
inline constexpr const char* allocateBuffers = "分配缓冲区";
inline constexpr const char* configure = "设置码率和编码格式";
inline constexpr const char* prepare = "准备编码";
}  // namespace EncoderStage

struct EncoderError {
  enum class Kind { setup, frame };

  Kind kind = Kind::frame;
  std::string stage;  // setup only
  int32_t code = 0;

  static EncoderError setup(std::string stage, int32_t code) {
    return EncoderError{Kind::setup, std::move(stage), code};
  }
  static EncoderError frame(int32_t code) { return EncoderError{Kind::frame, {}, code}; }

  // "无法启动 H.264 编码 · 创建编码器（-12902）" or "H.264 编码中断（-12911）".
  std::string errorDescription() const;

  bool operator==(const EncoderError&) const = default;
};

}  // namespace vorne
