// The panel's main states, as the host model publishes them.
#pragma once

#include <string>
#include <string_view>

#include "app/tray/TrayModel.h"

namespace vorne::test {

inline PanelState waitingForEditorState() {
  PanelState state;
  state.permissionGranted = true;
  state.status = "等待剪辑软件打开";
  return state;
}

inline PanelState twoEditorsState() {
  PanelState state;
  state.permissionGranted = true;
  state.runningEditors = {MonitorEditor::resolve, MonitorEditor::jianying};
  state.status = "检测到多个剪辑软件，请选择监看来源";
  state.needsAttention = true;
  return state;
}

inline PanelState monitoringState() {
  PanelState state;
  state.permissionGranted = true;
  state.runningEditors = {MonitorEditor::resolve};
  state.selectedEditor = MonitorEditor::resolve;
  state.editorHint = std::string(MonitorEditor(MonitorEditor::resolve).hint());
  state.status = "正在监看 · Studio iPad";
  state.sourceResolution = Size{1920.7, 1080.2};
  state.sharing = true;
  state.isMonitoring = true;
  return state;
}

inline PanelState permissionMissingState() {
  PanelState state;
  state.permissionGranted = false;
  state.needsAttention = true;
  state.status = "请允许录屏权限，授权后自动连接";
  return state;
}

// One editor chosen, its source not bound yet: the note and the editor's hint show.
inline PanelState preparingState() {
  PanelState state;
  state.permissionGranted = true;
  state.runningEditors = {MonitorEditor::jianying};
  state.selectedEditor = MonitorEditor::jianying;
  state.editorHint = std::string(MonitorEditor(MonitorEditor::jianying).hint());
  state.status = "正在识别剪映影片画幅";
  state.sourceMessage = "正在切换监看来源";
  return state;
}

// By name, for the test application's command line: waiting, two-editors, monitoring,
// permission, preparing. False for another name.
inline bool panelStateNamed(std::string_view name, PanelState* state) {
  if (name == "waiting") return *state = waitingForEditorState(), true;
  if (name == "two-editors") return *state = twoEditorsState(), true;
  if (name == "monitoring") return *state = monitoringState(), true;
  if (name == "permission") return *state = permissionMissingState(), true;
  if (name == "preparing") return *state = preparingState(), true;
  return false;
}

}  // namespace vorne::test
