// A failure of the clean-feed display, described for the user (the host shows it after its
// retry prefix). The helper process writes the same text as its one line.
#pragma once

#include <string>

namespace vorne {

struct DisplayError {
  std::string errorDescription;
  bool operator==(const DisplayError&) const = default;
};

// The user-facing texts, verbatim.
namespace DisplayErrorText {
inline constexpr const char* unsupported = "系统不支持创建测试副屏";
inline constexpr const char* cannotConfigure = "无法配置 1080p 测试副屏";
inline constexpr const char* refused = "系统无法启动测试副屏";
inline constexpr const char* incompatible = "当前系统版本不兼容测试副屏";
inline constexpr const char* executableMissing = "找不到测试副屏程序";
inline constexpr const char* didNotStart = "测试副屏未能启动";
}  // namespace DisplayErrorText

}  // namespace vorne
