// The panel's widgets: header, editor row or picker, status, source note and size, the
// permission button or the editor's hint, and the footer with the quit button. It draws a
// PanelContent and reports the user's actions; it keeps no state of the model's.
#pragma once

#include <functional>

#include <QWidget>

#include "app/tray/HostApplicationDelegate.h"
#include "app/tray/PanelContent.h"

class QApplication;
class QComboBox;
class QLabel;
class QPushButton;

namespace vorne {
class WebAccessView;
}

namespace vorne::tray {

// The dark palette with the yellow accent, on the whole application (the panel is its
// only window, and the picker's list is a window of its own).
void applyTrayStyle(QApplication& application);

class HostPanel : public QWidget {
 public:
  explicit HostPanel(QWidget* parent = nullptr);

  void setActions(PanelActions actions);
  // A one-pixel edge around the panel.
  void setFramed(bool framed);
  void render(const PanelContent& content);
  const PanelContent& content() const { return content_; }

  // The height the content needs at the panel's fixed width.
  int contentHeight() const;

  // The texts of the visible controls, top to bottom (for checks and diagnostics).
  QStringList visibleTexts() const;
  QPushButton* quitButton() const { return quit_; }
  QPushButton* permissionButton() const { return permission_; }
  QComboBox* picker() const { return picker_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void drawSymbols();

  PanelActions actions_;
  bool framed_ = false;
  PanelContent content_;
  QLabel* title_;
  QLabel* version_;
  QWidget* checkRow_;
  QLabel* checkIcon_;
  QLabel* checkTitle_;
  QWidget* pickerRow_;
  QLabel* pickerTitle_;
  QComboBox* picker_;
  QLabel* status_;
  QWidget* noteRow_;
  QLabel* noteIcon_;
  QLabel* note_;
  QLabel* size_;
  QPushButton* permission_;
  QLabel* hint_;
  WebAccessView* browserViewer_;
  QLabel* footer_;
  QPushButton* quit_;
};

}  // namespace vorne::tray
