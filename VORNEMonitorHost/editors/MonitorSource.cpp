/*
 * Builds sources by joining a captured window or display to an identifier, a name and an editor.
 * The identifier is a prefix plus the window or display number, so the same input yields the same
 * one again.
 */
#include "editors/MonitorSource.h"

namespace vorne {

MonitorSource MonitorSource::jianyingPlayer(ShareableWindowRef window) {
  std::string id = "window-" + std::to_string(window->windowID);
  return MonitorSource{std::move(id), "剪映影片", Input::jianyingPlayer(std::move(window)),
                       MonitorEditor::jianying};
}

MonitorSource MonitorSource::finalCutViewer(ShareableWindowRef window,
                                            FinalCutRoute::Display display) {
  std::string id = "fcp-" + std::to_string(window->windowID);
  return MonitorSource{std::move(id), "Final Cut Pro 成片",
                       Input::finalCutViewer(std::move(window), display), MonitorEditor::finalCut};
}

MonitorSource MonitorSource::cleanFeed(MonitorEditor editor, ShareableDisplayRef display,
                                       std::vector<ShareableApplicationRef> applications) {
  // Built before display is moved into the input below. Resolve on display 3 gives
  // clean-resolve-3; the editor part keeps two editors on one display distinct.
  std::string id =
      "clean-" + std::string(editor.rawValue()) + "-" + std::to_string(display->displayID);
  std::string name = std::string(editor.title()) + "成片";
  return MonitorSource{std::move(id), std::move(name),
                       Input::cleanFeed(std::move(display), std::move(applications)), editor};
}

}  // namespace vorne
