// What the panel and the status item show, derived from the model's state without any
// toolkit, so that the rules are tested by tables and the widgets only draw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray/TrayModel.h"
#include "editors/MonitorEditor.h"

namespace vorne {

namespace panelText {
inline constexpr std::string_view title = "VORNE 监看";
inline constexpr std::string_view pickerTitle = "剪辑软件";
inline constexpr std::string_view pickerNone = "请选择";
inline constexpr std::string_view sizePrefix = "影片源 ";
// The panel's button names the settings of the desktop we run on, not another system's.
inline constexpr std::string_view permissionButton = "打开录屏权限";
inline constexpr std::string_view footer = "iPad 自动发现并连接";
// The footer while no mDNS daemon answers: the status line gives the address to type in.
inline constexpr std::string_view footerWithoutDiscovery = "自动发现不可用 · 在 iPad 输入地址连接";
inline constexpr std::string_view quit = "退出";
inline constexpr std::string_view browserViewerTitle = "在平板浏览器中打开";
inline constexpr std::string_view certificateFingerprint = "证书指纹 ";
inline constexpr std::string_view monitoring = "正在监看";
inline constexpr std::string_view waiting = "等待监看";
inline constexpr std::string_view productName = "VORNE Monitor ";
}  // namespace panelText

// Whether the panel's own texts are shown in English: when the locale (LC_ALL, LC_MESSAGES
// or LANG, such as "de_DE.UTF-8") names a language other than Chinese. The C and POSIX
// locales, and none, keep the Chinese originals.
bool wantsEnglishPanel(std::string_view localeName);

// "v" + the version, or "开发版" for a build that carries none.
std::string versionLabelFor(const std::optional<std::string>& version);

struct PanelContent {
  enum class EditorRow { none, check, picker };
  enum class Action { none, permissionButton, hint };

  std::string version;
  EditorRow editorRow = EditorRow::none;
  std::string checkTitle;                    // EditorRow::check
  std::vector<std::string> pickerRows;       // EditorRow::picker: "请选择", then each title
  std::vector<MonitorEditor> pickerEditors;  // the editor of pickerRows[i + 1]
  int pickerIndex = 0;                       // the row shown; 0 is "请选择"
  std::string status;
  std::optional<std::string> note;
  std::optional<std::string> sizeText;
  Action action = Action::none;
  std::string hint;  // Action::hint
  std::string footer;
  std::optional<BrowserViewerAccess> browserViewer;

  bool operator==(const PanelContent&) const = default;
};

PanelContent panelContent(const PanelState& state, const std::string& versionLabel);

// The editor a picker row stands for; nothing for "请选择" or a row out of range.
std::optional<MonitorEditor> pickerChoice(const PanelContent& content, int row);

// "影片源 W × H", each side cut toward zero.
std::string sourceSizeText(Size size);

enum class StatusTint { white, grey };

struct StatusItemAppearance {
  std::string tooltip;
  StatusTint tint = StatusTint::grey;
  std::string accessibilityValue;

  bool operator==(const StatusItemAppearance&) const = default;
};

StatusItemAppearance statusItemAppearance(const PanelState& state, const std::string& versionLabel);

// The status item's fixed texts.
struct StatusItemButton {
  std::string imageDescription;    // "VORNE 监看"
  std::string accessibilityLabel;  // "VORNE Monitor " + version
};

StatusItemButton statusItemButton(const std::string& versionLabel);

}  // namespace vorne
