// The host model's fixed status and message texts. Texts that name an editor are built by
// joining these phrases with the editor's title (or short name) without spaces; the
// phrases that carry " · " or spaces carry them here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorne::texts {

inline constexpr std::string_view preparing = "正在准备自动监看";
// The one text that names the desktop's permission.
inline constexpr std::string_view permissionMissing = "请允许录屏权限，授权后自动连接";
inline constexpr std::string_view chooseEditor = "检测到多个剪辑软件，请选择监看来源";
inline constexpr std::string_view waitingForEditor = "等待剪辑软件打开";
inline constexpr std::string_view switchingToPrefix = "正在切换到";
inline constexpr std::string_view switchingSource = "正在切换监看来源";
inline constexpr std::string_view preparingEditorPrefix = "正在准备";
inline constexpr std::string_view preparingEditorSuffix = "监看";
inline constexpr std::string_view retryingPrefix = "正在重试监看 · ";
inline constexpr std::string_view waitingForShortNamePrefix = "等待 ";
inline constexpr std::string_view waitingForShortNameSuffix = " 就绪";
inline constexpr std::string_view severalJianyingPlayers =
    "检测到多个剪映播放器，请保留一个独立播放器";
inline constexpr std::string_view waitingForJianyingPlayer = "等待剪映独立播放器，拖出后自动监看";
inline constexpr std::string_view waitingForFinalCutViewer =
    "等待 FCP 副屏检视器 · 在 FCP「窗口 → 在第二显示器上显示 → 检视器」开启";
inline constexpr std::string_view waitingForOutputPrefix = "正在等待";
inline constexpr std::string_view waitingForOutputSuffix = "监看输出";
inline constexpr std::string_view identifyingFinalCut = "正在识别 Final Cut Pro 检视器画幅";
inline constexpr std::string_view identifyingJianying = "正在识别剪映影片画幅";
// "等待" + title + "成片输出"
inline constexpr std::string_view waitingPrefix = "等待";
inline constexpr std::string_view outputSuffix = "成片输出";
inline constexpr std::string_view waitingForPicture = "等待监看画面";
inline constexpr std::string_view monitoringPrefix = "正在监看 · ";
inline constexpr std::string_view readyWaitingForClient = "已就绪 · 等待 iPad 自动连接";
// Ready, but no mDNS daemon answers: the client cannot find the host on its own, so the
// user is given what to type in.
inline constexpr std::string_view readyWithoutDiscovery = "已就绪 · 自动发现不可用 · ";
inline std::string readyWithoutDiscoveryText(const std::vector<std::string>& addresses,
                                             uint16_t port) {
  std::string text(readyWithoutDiscovery);
  if (addresses.empty()) {
    text += "本机没有局域网地址";
  } else {
    text += "在 iPad 输入地址 ";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) text += " 或 ";
      text += addresses[i];
    }
  }
  return text + "，端口 " + std::to_string(port);
}
// "已连接 · 等待" + title + "成片输出"
inline constexpr std::string_view connectedWaitingPrefix = "已连接 · 等待";
inline constexpr std::string_view serverRetryPrefix = "连接重试中 · ";

inline constexpr std::string_view activityReason = "VORNE 自动监看";
inline constexpr std::string_view fallbackHostName = "VORNE Mac";
// The clean-feed display service is missing on this desktop.
inline constexpr std::string_view displayUnsupported = "系统不支持创建测试副屏";

}  // namespace vorne::texts
