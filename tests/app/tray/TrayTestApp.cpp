// The tray application for the desktop tests, driven over standard input. Its model is
// the real host model on the simulated desktop when VORNE_TRAY_TEST_MODEL=sim, otherwise
// a scripted one whose state the test sets. Commands, one per line; each answer ends with
// a line "END":
//   dump              the panel's window, texts and controls, and the status icon
//   shot PATH         a screenshot of the panel as the X server shows it (PNG)
//   session-quit      a Quit event, as the session manager's "die" sends it
// Scripted model only (its shutdown takes 300 ms, or VORNE_TRAY_TEST_TEARDOWN_SECONDS; it
// writes "TEARDOWN started" when it begins):
//   state NAME        waiting | two-editors | monitoring | permission | preparing
// Simulated desktop only:
//   run EDITOR        starts an editor (raw value); Resolve and Premiere show their
//                     output on the clean-feed display once it exists
//   close EDITOR      the editor quits
//   permission on|off the screen-recording permission
//   report            the server's port and what the desktop was asked to do
// Both write "TEARDOWN finished" before the shutdown reports done; on the simulated
// desktop the line says what the teardown left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAbstractItemView>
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

#include "app/tray/HostModelTrayModel.h"
#include "app/tray/HostPanel.h"
#include "app/tray/QtTrayShell.h"
#include "app/tray/TrayApplication.h"
#include "model/HostModel.h"
#include "platform/Dispatch.h"
#include "platform/sim/SimDesktop.h"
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

// The editors as the simulated desktop runs them, by their bundle identifiers.
std::optional<std::string> bundleOf(MonitorEditor editor) {
  switch (editor.value()) {
    case MonitorEditor::resolve:
      return "com.blackmagic-design.DaVinciResolve";
    case MonitorEditor::jianying:
      return "com.lemon.lvpro";
    case MonitorEditor::premiere:
      return "com.adobe.PremierePro.24";
    case MonitorEditor::finalCut:
      return "com.apple.FinalCut";
  }
  return std::nullopt;
}

// The real host model on a simulated desktop with a server on a free loopback port and
// no mDNS.
class SimHost {
 public:
  SimHost() { desktop.setScreenCaptureAccess(true); }

  std::unique_ptr<TrayModel> makeModel(DispatchQueue& main) {
    HostModelDependencies dependencies;
    dependencies.platform = desktop.platform();
    dependencies.port = 0;
    dependencies.advertisedName = "Tray Test Host";
    dependencies.serverOptions.makeAdvertiser = [] { return nullptr; };
    // A loaded machine may take a while between a client's hello and its first picture.
    dependencies.serverOptions.silenceLimit = 60;
    auto model = HostModel::create(main, std::move(dependencies));
    model_ = model;
    return makeHostModelTrayModel(std::move(model));
  }

  uint16_t port() const {
    auto model = model_.lock();
    return model ? model->listeningPort() : 0;
  }

  bool run(MonitorEditor editor) {
    if (pids_.count(editor)) return false;
    pids_[editor] = desktop.addApplication(bundleOf(editor), std::string(editor.title()));
    return true;
  }
  bool close(MonitorEditor editor) {
    auto found = pids_.find(editor);
    if (found == pids_.end()) return false;
    desktop.removeApplication(found->second);
    outputs_.erase(found->second);
    pids_.erase(found);
    return true;
  }

  // What an editor and the capture service do by themselves on a real desktop: the
  // clean-feed editors put their output on the host's display once it exists, and every
  // running stream delivers frames.
  void tick() {
    std::optional<Screen> cleanFeed;
    for (const Screen& s : desktop.platform().windowServer->screens())
      if (s.isOwnVirtualDisplay) cleanFeed = s;
    for (const auto& [editor, pid] : pids_) {
      if (editor != MonitorEditor::resolve && editor != MonitorEditor::premiere) continue;
      if (!cleanFeed || outputs_.count(pid)) continue;
      const uint32_t window = desktop.addWindow(pid, "Output", cleanFeed->bounds);
      desktop.setWindowPainter(window, sim::solidPainter(40, 120, 200));
      outputs_.insert(pid);
    }
    if (!cleanFeed) outputs_.clear();
    for (const auto& stream : desktop.streams()) {
      if (!stream->isRunning() || !stream->hasOutput() || fed_.count(stream)) continue;
      stream->deliverEvery(1.0 / 30);
      fed_.insert(stream);
    }
  }

  // What the teardown left: the clean-feed display, activities, running streams.
  std::string leftovers() const {
    int cleanFeeds = 0;
    for (const Screen& s : desktop.platform().windowServer->screens())
      cleanFeeds += s.isOwnVirtualDisplay;
    int running = 0;
    for (const auto& stream : desktop.streams()) running += stream->isRunning();
    return "cleanFeeds=" + std::to_string(cleanFeeds) +
           " activities=" + std::to_string(desktop.activeActivities()) +
           " runningStreams=" + std::to_string(running);
  }

  sim::SimDesktop desktop;

 private:
  std::weak_ptr<HostModel> model_;
  std::map<MonitorEditor, int32_t> pids_;
  std::set<int32_t> outputs_;
  std::set<std::weak_ptr<sim::SimStream>, std::owner_less<>> fed_;
};

// Tells the test when the model's teardown has finished, and what it left behind.
class ReportingModel : public TrayModel {
 public:
  ReportingModel(std::unique_ptr<TrayModel> inner, std::function<std::string()> leftovers)
      : inner_(std::move(inner)), leftovers_(std::move(leftovers)) {}

  PanelState state() const override { return inner_->state(); }
  std::unique_ptr<Observation> observe(std::function<void()> willChange,
                                       std::function<void(bool)> needsAttentionWillBe) override {
    return inner_->observe(std::move(willChange), std::move(needsAttentionWillBe));
  }
  void start() override { inner_->start(); }
  void shutdown(std::function<void()> done) override {
    inner_->shutdown([this, done = std::move(done)] {
      say("TEARDOWN finished " + leftovers_());
      done();
    });
  }
  void selectEditor(MonitorEditor editor) override { inner_->selectEditor(editor); }

 private:
  std::unique_ptr<TrayModel> inner_;
  std::function<std::string()> leftovers_;
};

class Commands {
 public:
  Commands(DispatchQueue& main, tray::QtTrayShell& shell, test::ScriptedTrayModel* scripted,
           SimHost* sim)
      : main_(main),
        shell_(shell),
        scripted_(scripted),
        sim_(sim),
        input_(main.context(), dup(STDIN_FILENO)),
        ticker_(main, [this] {
          if (sim_) sim_->tick();
        }) {
    if (sim_) ticker_.schedule(0, 0.05);
  }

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
  void answer(const std::string& line) {
    say(line);
    say("END");
  }

  void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "dump") return dump();
    if (command == "shot") {
      // Give the X server a moment to show what Qt has painted.
      main_.asyncAfter(0.3, [this, argument] { shot(argument); });
      return;
    }
    if (command == "session-quit") {
      QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
      return answer("OK");
    }
    if (scripted_ && command == "state") {
      PanelState state;
      if (!test::panelStateNamed(argument, &state)) return answer("ERROR unknown state");
      scripted_->set(state);
      return answer("OK");
    }
    if (sim_ && (command == "run" || command == "close")) {
      const auto editor = MonitorEditor::fromRawValue(argument);
      if (!editor) return answer("ERROR unknown editor");
      const bool done = command == "run" ? sim_->run(*editor) : sim_->close(*editor);
      return answer(done ? "OK" : "ERROR nothing to do");
    }
    if (sim_ && command == "permission") {
      sim_->desktop.setScreenCaptureAccess(argument == "on");
      return answer("OK");
    }
    if (sim_ && command == "report") {
      const auto counters = sim_->desktop.counters();
      say("PORT " + std::to_string(sim_->port()));
      say("SETTINGS " + std::to_string(counters.settingsOpened));
      say("CLEANFEED " + std::to_string(counters.cleanFeedStarts) + " " +
          std::to_string(counters.cleanFeedCloses));
      return answer("LEFT " + sim_->leftovers());
    }
    answer("ERROR unknown command");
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
      if (panel->picker()->isVisible()) {
        say("PICKER " + rect(globalRect(panel->picker())));
        say(std::string("LIST ") + (panel->picker()->view()->isVisible() ? "shown" : "hidden"));
      }
      if (panel->permissionButton()->isVisible())
        say("PERMISSION " + rect(globalRect(panel->permissionButton())));
    }
    say("END");
  }

  void shot(const std::string& path) {
    QWidget* window = shell_.panelWindow();
    if (!window || !window->isVisible()) return answer("ERROR panel not shown");
    QScreen* screen = window->screen();
    const QRect area = window->frameGeometry();
    const QPixmap pixmap = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (pixmap.isNull() || !pixmap.save(QString::fromStdString(path), "PNG"))
      return answer("ERROR cannot save " + path);
    answer("SHOT " + std::to_string(pixmap.width()) + "x" + std::to_string(pixmap.height()));
  }

  DispatchQueue& main_;
  tray::QtTrayShell& shell_;
  test::ScriptedTrayModel* scripted_;
  SimHost* sim_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  DispatchTimer ticker_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* modelName = std::getenv("VORNE_TRAY_TEST_MODEL");
  std::unique_ptr<SimHost> sim;
  if (modelName && std::string(modelName) == "sim") sim = std::make_unique<SimHost>();
  test::ScriptedTrayModel* scripted = nullptr;

  TrayApplicationOptions options;
  if (const char* version = std::getenv("VORNE_TRAY_TEST_VERSION"); version && *version)
    options.version = version;
  options.makeModel = [&](DispatchQueue& main) -> std::unique_ptr<TrayModel> {
    if (sim)
      return std::make_unique<ReportingModel>(sim->makeModel(main),
                                              [&sim] { return sim->leftovers(); });
    auto model = std::make_unique<test::ScriptedTrayModel>();
    scripted = model.get();
    model->set(test::waitingForEditorState());
    // A teardown that takes a while, as stopping a capture and the server does.
    double teardown = 0.3;
    if (const char* seconds = std::getenv("VORNE_TRAY_TEST_TEARDOWN_SECONDS"))
      teardown = std::atof(seconds);
    model->onShutdown = [&main, model = model.get(), teardown] {
      say("TEARDOWN started");
      main.asyncAfter(teardown, [model] {
        say("TEARDOWN finished");
        model->finishShutdown();
      });
    };
    return model;
  };
  options.openPermissionSettings = [&sim] {
    say("SETTINGS opened");
    return !sim || sim->desktop.platform().systemServices->openScreenRecordingSettings();
  };
  options.onLaunched = [&](DispatchQueue& main, tray::QtTrayShell& shell,
                           TrayModel&) -> std::shared_ptr<void> {
    auto commands = std::make_shared<Commands>(main, shell, scripted, sim.get());
    commands->read();
    return commands;
  };
  const int code = runTrayApplication(argc, argv, std::move(options));
  say("EXIT " + std::to_string(code));
  return code;
}
