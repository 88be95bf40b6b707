// The status lines the end-to-end tests wait for, written out as the user reads them
// rather than taken from the host's own constants, so that a changed text fails here.
#pragma once

namespace vorne::test {

inline constexpr const char* kWaitingForEditor = "等待剪辑软件打开";
inline constexpr const char* kChooseEditor = "检测到多个剪辑软件，请选择监看来源";
inline constexpr const char* kReady = "已就绪 · 等待 iPad 自动连接";
inline constexpr const char* kPermission = "请允许录屏权限，授权后自动连接";
inline constexpr const char* kPlayerGone = "剪映独立播放器暂不可用 · 重新分离后自动恢复";
inline constexpr const char* kRecovering = "正在恢复剪映监看信号";

}  // namespace vorne::test
