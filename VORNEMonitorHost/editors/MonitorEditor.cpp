/*
 * Finds an editor by raw value, supplies its fixed texts and recognises it by bundle identifier.
 * The texts sit in one table indexed by the enum value, and fromRawValue() searches it through
 * rawValue(). matches() bypasses the table: its identifiers stand in its own switch.
 */
#include "editors/MonitorEditor.h"

#include <algorithm>
#include <cctype>

namespace vorne {

std::optional<MonitorEditor> MonitorEditor::fromRawValue(std::string_view raw) {
  for (MonitorEditor editor : allCases()) {
    if (editor.rawValue() == raw) return editor;
  }
  return std::nullopt;
}

namespace {

// The fixed texts of each editor, in declaration order.
struct EditorTexts {
  std::string_view rawValue;
  std::string_view title;
  std::string_view shortName;
  std::string_view hint;
};

// Row n belongs to the case with value n: premiere is 2 and reads the third row. Reordering the
// cases without the rows would silently swap the texts.
constexpr EditorTexts kTexts[] = {
    {"resolve", "达芬奇", "Resolve",
     "首次使用：在达芬奇「工作区 → 纯净视频信号满屏输出」选择 VORNE Clean Feed。"},
    {"jianying", "剪映", "剪映",
     "使用剪映独立播放器。切换工程后会自动恢复；缩小播放器会降低源清晰度。"},
    {"premiere", "Premiere Pro", "Premiere Pro",
     "首次使用：Premiere「设置 → 播放」启用 Mercury Transmit，选择 VORNE "
     "虚拟显示器对应的 Adobe Monitor，并取消「在后台时禁用视频输出」。"},
    {"finalCut", "Final Cut Pro", "Final Cut Pro",
     "在 Final Cut Pro「窗口 → 在第二显示器上显示 → 检视器」打开副屏检视器。VORNE "
     "自动识别实体副屏或虚拟副屏。"},
};

}  // namespace

std::string_view MonitorEditor::rawValue() const { return kTexts[value_].rawValue; }
std::string_view MonitorEditor::title() const { return kTexts[value_].title; }
std::string_view MonitorEditor::shortName() const { return kTexts[value_].shortName; }
std::string_view MonitorEditor::hint() const { return kTexts[value_].hint; }

bool MonitorEditor::matches(std::string_view bundleIdentifier) const {
  std::string id(bundleIdentifier);
  // The identifiers compared below must be written in lower case, or they can never match.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const auto startsWith = [&id](std::string_view prefix) { return id.rfind(prefix, 0) == 0; };
  switch (value_) {
    case resolve:
      return startsWith("com.blackmagic-design.davinciresolve");
    case jianying:
      return id == "com.lemon.lvpro";
    case premiere:
      // The final dot limits the prefix to whole components: com.adobe.premierepro.24 matches,
      // com.adobe.premiereprox does not.
      return id == "com.adobe.premierepro" || startsWith("com.adobe.premierepro.");
    case finalCut:
      return id == "com.apple.finalcut" || id == "com.apple.finalcutapp";
  }
  return false;
}

}  // namespace vorne
