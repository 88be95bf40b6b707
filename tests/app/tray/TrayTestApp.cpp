// The tray application on a scripted model, driven over standard input by the desktop
// tests. Commands, one per line; each answer ends with a line "END":
//   state NAME        waiting | two-editors | monitoring | permission | preparing
//   dump              the panel's window, texts and controls, and the status icon
//   shot PATH         a screenshot of the panel as the X server shows it (PNG)
//   pick ROW          the user picks a row of the editor picker
//   session-quit      a Quit event, as the session manager's "die" sends it
// The model's shutdown takes 300 ms and writes "TEARDOWN finished" before it reports done.
#include <unistd.h>

#include <cstdio>
#include <istream>
#include <memory>
#include <string>

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include "app/tray/HostPanel.h"
#include "app/tray/QtTrayShell.h"
#include "app/tray/TrayApplication.h"
#include "platform/Dispatch.h"
#include "tests/app/tray/PanelStates.h"
#include "tests/app/tray/ScriptedTrayModel.h"

using namespace vorne;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string rect(const QRect& r) {
  return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) +
         " " + std::to_string(r.height());
}

QRect globalRect(const QWidget* widget) {
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

class Commands {
 public:
  Commands(DispatchQueue& main, tray::QtTrayShell& shell, test::ScriptedTrayModel& model)
      : main_(main), shell_(shell), model_(model), input_(main.context(), dup(STDIN_FILENO)) {}

  void read() {
    asio::async_read_until(input_, buffer_, '\n', [this](const asio::error_code& error, size_t) {
      if (error) return;  // the test has gone; SIGTERM or the quit button end us
      std::istream stream(&buffer_);
      std::string line;
      std::getline(stream, line);
      run(line);
      read();
    });
  }

 private:
  void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "state") {
      PanelState state;
      if (test::panelStateNamed(argument, &state)) model_.set(state);
      say(std::string(test::panelStateNamed(argument, &state) ? "OK" : "ERROR unknown state"));
      return say("END");
    }
    if (command == "dump") return dump();
    if (command == "shot") {
      // Give the X server a moment to show what Qt has painted.
      main_.asyncAfter(0.3, [this, argument] { shot(argument); });
      return;
    }
    if (command == "pick") {
      Q_EMIT shell_.panel()->picker()->activated(std::stoi(argument));
      say("OK");
      return say("END");
    }
    if (command == "session-quit") {
      QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
      say("OK");
      return say("END");
    }
    say("ERROR unknown command");
    say("END");
  }

  void dump() {
    QWidget* window = shell_.panelWindow();
    tray::HostPanel* panel = shell_.panel();
    say(std::string("MODE ") + (shell_.windowMode() ? "window" : "tray"));
    if (window) {
      say(std::string("PANEL ") + (window->isVisible() ? "shown " : "hidden ") +
          rect(window->frameGeometry()));
      say("SCALE " + std::to_string(window->devicePixelRatioF()));
    }
    say("ICON " + rect(shell_.statusItemGeometry()));
    if (const auto& appearance = shell_.appearance()) {
      say("TOOLTIP " + QString::fromStdString(appearance->tooltip)
                           .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
                           .toStdString());
      say("VALUE " + appearance->accessibilityValue);
    }
    if (panel) {
      for (const QString& text : panel->visibleTexts()) say("TEXT " + text.toStdString());
      if (panel->quitButton()->isVisible()) say("QUIT " + rect(globalRect(panel->quitButton())));
      if (panel->picker()->isVisible()) say("PICKER " + rect(globalRect(panel->picker())));
    }
    say("SELECTIONS " + std::to_string(model_.selections.size()));
    say("END");
  }

  void shot(const std::string& path) {
    QWidget* window = shell_.panelWindow();
    if (!window || !window->isVisible()) {
      say("ERROR panel not shown");
      return say("END");
    }
    QScreen* screen = window->screen();
    const QRect area = window->frameGeometry();
    const QPixmap pixmap = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(path), "PNG")) {
      say("ERROR cannot save " + path);
    } else {
      say("SHOT " + std::to_string(pixmap.width()) + "x" + std::to_string(pixmap.height()));
    }
    say("END");
  }

  DispatchQueue& main_;
  tray::QtTrayShell& shell_;
  test::ScriptedTrayModel& model_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  test::ScriptedTrayModel* scripted = nullptr;
  TrayApplicationOptions options;
  if (const char* version = std::getenv("VORNE_TRAY_TEST_VERSION"); version && *version)
    options.version = version;
  options.makeModel = [&](DispatchQueue& main) {
    auto model = std::make_unique<test::ScriptedTrayModel>();
    scripted = model.get();
    model->set(test::waitingForEditorState());
    // A teardown that takes a while, as stopping a capture and the server does.
    model->onShutdown = [&main, model = model.get()] {
      main.asyncAfter(0.3, [model] {
        say("TEARDOWN finished");
        model->finishShutdown();
      });
    };
    return model;
  };
  options.openPermissionSettings = [] {
    say("SETTINGS opened");
    return true;
  };
  options.onLaunched = [&](DispatchQueue& main, tray::QtTrayShell& shell,
                           TrayModel&) -> std::shared_ptr<void> {
    auto commands = std::make_shared<Commands>(main, shell, *scripted);
    commands->read();
    return commands;
  };
  const int code = runTrayApplication(argc, argv, std::move(options));
  say("EXIT " + std::to_string(code));
  return code;
}
