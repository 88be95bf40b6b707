/*
 * Maps each editor value to its fixed strings and decides whether a bundle identifier belongs to
 * that editor. The lookup from a raw string searches the listed cases through rawValue(), so both
 * directions share one table. The switches have no default; a value outside their cases falls
 * through to an empty string or to false.
 */
#include "model/MonitorEditor.h"

#include <algorithm>
#include <cctype>

namespace vorne {

std::optional<MonitorEditor> MonitorEditor::fromRawValue(std::string_view raw) {
  for (MonitorEditor editor : allCases()) {
    if (editor.rawValue() == raw) return editor;
  }
  return std::nullopt;
}

std::string_view MonitorEditor::rawValue() const {
  switch (value_) {
    case resolve:
      return "resolve";
    case jianying:
      return "jianying";
    case premiere:
      return "premiere";
    case finalCut:
      return "finalCut";
  }
  return "";
}

std::string_view MonitorEditor::title() const {
  switch (value_) {
    case resolve:
      return "达芬奇";
    case jianying:
      return "剪映";
    case premiere:
      return "Premiere Pro";
    case finalCut:
      return "Final Cut Pro";
  }
  return "";
}

std::string_view MonitorEditor::shortName() const {
  switch (value_) {
    case resolve:
      return "Resolve";
    case jianying:
      return "剪映";
    case premiere:
      return "Premiere Pro";
    case finalCut:
      return "Final Cut Pro";
  }
  return "";
}

std::string_view MonitorEditor::hint() const {
  switch (value_) {
    case resolve:
      return "首次使用：在达芬奇「工作区 → 纯净视频信号满屏输出」选择 VORNE Clean Feed。";
    case jianying:
      return "使用剪映独立播放器。切换工程后会自动恢复；缩小播放器会降低源清晰度。";
    case premiere:
      return "首次使用：Premiere「设置 → 播放」启用 Mercury Transmit，选择 VORNE "
             "虚拟显示器对应的 Adobe Monitor，并取消「在后台时禁用视频输出」。";
    case finalCut:
      return "在 Final Cut Pro「窗口 → 在第二显示器上显示 → 检视器」打开副屏检视器。VORNE "
             "自动识别实体副屏或虚拟副屏。";
  }
  return "";
}

bool MonitorEditor::matches(std::string_view bundleIdentifier) const {
  std::string id(bundleIdentifier);
  // The literals below must stay lowercase, because only the incoming identifier is folded. The
  // unsigned char parameter keeps bytes above 127 from reaching tolower as negative values, which
  // is undefined.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const auto startsWith = [&id](std::string_view prefix) { return id.rfind(prefix, 0) == 0; };
  switch (value_) {
    case resolve:
      // A bare prefix, so any suffix is accepted, with or without a dot.
      return startsWith("com.blackmagic-design.davinciresolve");
    case jianying:
      return id == "com.lemon.lvpro";
    case premiere:
      // The dot in the prefix admits "com.adobe.PremierePro.24" but rejects a longer name such as
      // "com.adobe.premiereprobeta".
      return id == "com.adobe.premierepro" || startsWith("com.adobe.premierepro.");
    case finalCut:
      return id == "com.apple.finalcut" || id == "com.apple.finalcutapp";
  }
  return false;
}

}  // namespace vorne
