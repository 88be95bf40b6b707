/*
 * Turns a PanelState into the texts and choices that the panel and the status item show.
 * panelContent fills the rows, and pickerChoice maps a picked row back to its editor, so both must
 * agree that row 0 is "none". The functions keep no state and work only from their arguments.
 */
#include "app/tray/PanelContent.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorne {

std::string versionLabelFor(const std::optional<std::string>& version) {
  if (!version || version->empty()) return "开发版";
  return "v" + *version;
}

namespace {

std::string wholeNumber(double value) {
  // A size that is not a finite number has no meaningful whole part; show 0 rather
  // than an undefined conversion.
  if (!std::isfinite(value)) return "0";
  const double cut = std::trunc(value);
  constexpr double limit = static_cast<double>(std::numeric_limits<int64_t>::max());
  // As a double the int64 maximum rounds up to 2^63, which no longer fits, so the limit itself is
  // excluded too.
  if (cut >= limit || cut <= -limit) return "0";
  return std::to_string(static_cast<int64_t>(cut));
}

}  // namespace

// Cuts at the first separator: "en_US.UTF-8" gives "en" and true, "zh_CN" gives "zh" and false,
// "C.UTF-8" gives "C" and false.
bool wantsEnglishPanel(std::string_view localeName) {
  const std::string_view language = localeName.substr(0, localeName.find_first_of("_.@"));
  return !language.empty() && language != "C" && language != "POSIX" && language != "zh";
}

std::string sourceSizeText(Size size) {
  return std::string(panelText::sizePrefix) + wholeNumber(size.width) + " × " +
         wholeNumber(size.height);
}

PanelContent panelContent(const PanelState& state, const std::string& versionLabel) {
  PanelContent content;
  content.version = versionLabel;
  content.browserViewer = state.browserViewer;
  // A picker needs at least two running editors; with fewer, the selected one, if set, gets a
  // plain check row.
  if (state.runningEditors.size() >= 2) {
    content.editorRow = PanelContent::EditorRow::picker;
    content.pickerRows.emplace_back(panelText::pickerNone);
    for (MonitorEditor editor : state.runningEditors) {
      content.pickerRows.emplace_back(editor.title());
      content.pickerEditors.push_back(editor);
      // Taken after the push, so it counts from 1: the first editor is row 1, behind the "none"
      // row.
      if (state.selectedEditor == editor)
        content.pickerIndex = static_cast<int>(content.pickerEditors.size());
    }
  } else if (state.selectedEditor) {
    content.editorRow = PanelContent::EditorRow::check;
    content.checkTitle = std::string(state.selectedEditor->title());
  }
  content.status = state.status;
  content.footer =
      std::string(state.discoveryAvailable ? panelText::footer : panelText::footerWithoutDiscovery);
  content.note = state.sourceMessage;
  if (state.sourceResolution) content.sizeText = sourceSizeText(*state.sourceResolution);
  // A missing permission outranks the hint, which appears only when permission is granted and
  // nothing is being shared.
  if (!state.permissionGranted) {
    content.action = PanelContent::Action::permissionButton;
  } else if (!state.sharing && state.editorHint) {
    content.action = PanelContent::Action::hint;
    content.hint = *state.editorHint;
  }
  return content;
}

std::optional<MonitorEditor> pickerChoice(const PanelContent& content, int row) {
  if (content.editorRow != PanelContent::EditorRow::picker) return std::nullopt;
  // Row 1 is pickerEditors[0]; row 0 ("none") and -1, a combo box's "no selection", give nothing.
  if (row < 1 || row > static_cast<int>(content.pickerEditors.size())) return std::nullopt;
  return content.pickerEditors[static_cast<size_t>(row - 1)];
}

StatusItemAppearance statusItemAppearance(const PanelState& state,
                                          const std::string& versionLabel) {
  StatusItemAppearance appearance;
  // The second line prefers the source's message and falls back to the status.
  appearance.tooltip = std::string(panelText::productName) + versionLabel + "\n" +
                       (state.sourceMessage ? *state.sourceMessage : state.status);
  appearance.tint = state.isMonitoring ? StatusTint::white : StatusTint::grey;
  appearance.accessibilityValue =
      std::string(state.isMonitoring ? panelText::monitoring : panelText::waiting);
  return appearance;
}

StatusItemButton statusItemButton(const std::string& versionLabel) {
  return {std::string(panelText::title), std::string(panelText::productName) + versionLabel};
}

}  // namespace vorne
